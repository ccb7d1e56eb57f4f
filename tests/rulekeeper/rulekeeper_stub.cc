// Test stand-in for the configuration server's port 414: listens on
// 127.0.0.1 port 414 and, for every connection from 127.0.0.1, re-reads its
// copy of the rules file, writes the whole text and closes. When the
// re-read fails the copy it had is kept (message 405 on standard error).
// Connections from any other address are closed without a word.
//
//   ostrel_rulekeeper_stub [-silent] FILE
//
// -silent accepts connections and never writes (a server that hangs).
// "listening" on standard output tells the caller that the port is open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/net.h"

namespace {

bool reread(const char* path, std::string* copy) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *copy = text.str();
  return true;
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool silent = argc > 2 && strcmp(argv[1], "-silent") == 0;
  if (argc != (silent ? 3 : 2)) {
    fprintf(stderr, "usage: ostrel_rulekeeper_stub [-silent] FILE\n");
    return 2;
  }
  const char* path = argv[silent ? 2 : 1];
  signal(SIGPIPE, SIG_IGN);
  std::string copy;
  reread(path, &copy);

  int listener = ostrel::testing::listen_loopback(414, 8);
  if (listener < 0) {
    fprintf(stderr, "ostrel_rulekeeper_stub: cannot listen on port 414: %s\n", strerror(errno));
    return 1;
  }
  printf("listening\n");
  fflush(stdout);

  std::vector<int> held;  // silent mode keeps its connections open
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int c = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (c < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (silent) {
      held.push_back(c);
      continue;
    }
    if (peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      if (!reread(path, &copy)) fprintf(stderr, "405 re-read of %s failed; using previous config file\n", path);
      if (!write_all(c, copy)) fprintf(stderr, "401 Internal error: write failed (%s)\n", strerror(errno));
    }
    close(c);
  }
}
