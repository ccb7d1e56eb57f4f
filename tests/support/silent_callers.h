// Test support: a process of another user that holds connections to a
// local sequenced-packet socket (an RPC endpoint) without ever sending a
// request, as a user who wants to take every call of a server would.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace ostrel::testing {

class SilentCallers {
 public:
  SilentCallers() = default;
  SilentCallers(const SilentCallers&) = delete;
  SilentCallers& operator=(const SilentCallers&) = delete;
  ~SilentCallers() { end(); }

  // Connects count times to the socket at path as uid; the number of
  // connections made (-1 when the holder could not start).
  int start(const std::string& path, uid_t uid, int count) {
    int up[2], down[2];
    if (pipe(up) != 0) return -1;
    if (pipe(down) != 0) {
      close(up[0]);
      close(up[1]);
      return -1;
    }
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return -1;
    memcpy(a.sun_path, path.c_str(), path.size());
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      holder(a, uid, count, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    from_ = up[0];
    to_ = down[1];
    if (pid_ < 0) return -1;
    unsigned char made = 0;
    return read(from_, &made, 1) == 1 ? made : -1;
  }

  // How many of the connections the server has closed, once all are or
  // after ms milliseconds.
  int closed_within(int ms) {
    if (to_ < 0) return -1;
    int ask = ms / 100;
    if (write(to_, &ask, sizeof ask) != static_cast<ssize_t>(sizeof ask)) return -1;
    unsigned char closed = 0;
    return read(from_, &closed, 1) == 1 ? closed : -1;
  }

  // Ends the holder and its connections.
  void end() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    to_ = from_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

 private:
  [[noreturn]] static void holder(const struct sockaddr_un& a, uid_t uid, int count, int up, int down) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
    // No allocation after the fork of a process with threads.
    int fds[255];
    int made_count = 0;
    for (int i = 0; i < count && i < 255; ++i) {
      int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const struct sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        break;
      }
      fds[made_count++] = fd;
    }
    unsigned char made = static_cast<unsigned char>(made_count);
    if (write(up, &made, 1) != 1) _exit(1);
    int steps = 0;
    while (read(down, &steps, sizeof steps) == static_cast<ssize_t>(sizeof steps)) {
      int closed = 0;
      for (int step = 0; step <= steps; ++step) {
        closed = 0;
        for (int i = 0; i < made_count; ++i) {
          struct pollfd p = {fds[i], POLLIN, 0};
          char byte;
          if (poll(&p, 1, 0) == 1 && recv(fds[i], &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) closed++;
        }
        if (closed == made_count) break;
        usleep(100000);
      }
      unsigned char answer = static_cast<unsigned char>(closed);
      if (write(up, &answer, 1) != 1) break;
    }
    _exit(0);
  }

  pid_t pid_ = -1;
  int from_ = -1;
  int to_ = -1;
};

}  // namespace ostrel::testing
