// The client module against a fake server on the loopback: greetings and
// replies of wrong sizes, wrong challenges, error codes outside the table,
// and operations that must send nothing.
#include "remote/writeskerrow.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/md5.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/daemon/log.h"
#include "remote/record.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/net.h"

namespace ostrel {
namespace {

constexpr int kPort = 4418;
constexpr const char* kPhrase = "fake server phrase";

// Serves one connection from a child process of its own (the stream's
// leftover buffer is per process): a greeting of greeting_size bytes, then
// for each request the reply that answer builds (none when it returns "").
// The letters of the requests it saw come back through a pipe.
class FakeServer {
 public:
  using Answer = std::function<std::string(char letter, const char challenge[4])>;
  FakeServer(size_t greeting_size, Answer answer, int greeting_result = 0, int greeting_error = 0) {
    listener_ = testing::listen_loopback(kPort, 1);
    int fds[2];
    if (listener_ < 0 || pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      serve(fds[1], greeting_size, answer, greeting_result, greeting_error);
      _exit(0);
    }
    close(fds[1]);
    letters_pipe_ = fds[0];
    close(listener_);
    listener_ = -1;
  }
  ~FakeServer() {
    if (letters_pipe_ >= 0) close(letters_pipe_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (listener_ >= 0) close(listener_);
  }
  // The letters seen, once the client has closed its connection.
  std::string letters() {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(letters_pipe_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

  static std::string reply(const char* challenge, int result, int error, const std::string& data = "") {
    std::vector<unsigned char> rec(44 + data.size());
    rm_build_reply(rec.data(), rec.size(), challenge, result, error, data.data(), data.size());
    return std::string(reinterpret_cast<char*>(rec.data()), rec.size());
  }
  // The digest made again over a record cut short.
  static void redigest(std::string* rec) {
    unsigned char* r = reinterpret_cast<unsigned char*>(rec->data());
    MD5(r + 16, rec->size() - 16, r);
  }

 private:
  void serve(int letters, size_t greeting_size, const Answer& answer, int greeting_result, int greeting_error) {
    if (rm_wait(listener_, POLLIN, rm_deadline(10000)) != 1) return;
    int s = accept(listener_, nullptr, nullptr);
    if (s < 0) return;
    RM_SESSION keys;
    rm_session_clear(&keys);
    char phrase[65] = {0};
    strcpy(phrase, kPhrase);
    rm_session_keys(&keys, phrase, sizeof phrase);
    memcpy(keys.challenge, "1234", 4);
    std::string greeting = reply(keys.challenge, greeting_result, greeting_error,
                                 std::string(greeting_size > 44 ? greeting_size - 44 : 0, 'g'));
    greeting.resize(greeting_size);
    if (greeting_size < 44) redigest(&greeting);
    enc_write(s, greeting.data(), static_cast<int>(greeting.size()), &keys.write_schedule, &keys.write_iv);
    unsigned char buf[8192];
    for (;;) {
      int n = enc_read(s, buf, sizeof buf, &keys.read_schedule, &keys.read_iv, 10000);
      if (n < 21) break;
      char letter = static_cast<char>(buf[20]);
      if (write(letters, &letter, 1) != 1) break;
      std::string r = answer(letter, keys.challenge);
      if (!r.empty()) enc_write(s, r.data(), static_cast<int>(r.size()), &keys.write_schedule, &keys.write_iv);
    }
    close(s);
  }

  int listener_ = -1;
  pid_t pid_ = -1;
  int letters_pipe_ = -1;
};

class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_TRUE(root_.make("writeskerrow"));
    openlog("rmtest", 0, LOG_LOCAL0);
  }
  std::string log() { return testing::read_file(root_.path() + "/Velmor/Ostrel/sg/logfile"); }
  bool log_has(const std::string& piece) { return log().find(piece) != std::string::npos; }
  int open_session() {
    char phrase[65] = {0};
    strcpy(phrase, kPhrase);
    errno = 0;
    return rm_open_session("127.0.0.1", kPort, phrase, sizeof phrase);
  }
  testing::DriveRoot root_;
};

TEST_F(Client, GreetingsOfWrongSizeGiveNoSession) {
  for (size_t size : {43u, 45u}) {
    FakeServer server(size, [](char, const char*) { return std::string(); });
    EXPECT_EQ(open_session(), -1) << size;
    EXPECT_EQ(errno, EBADMSG);
    EXPECT_TRUE(log_has("401 Internal error: short packet - " + std::to_string(size) + " bytes (rx_rem_challenge)"))
        << log();
  }
  // A greeting with a negative result: the error comes back, no session.
  FakeServer refused(44, [](char, const char*) { return std::string(); }, -1, 7);
  EXPECT_EQ(open_session(), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(Client, ShortReplyDropsTheSession) {
  FakeServer server(44, [](char, const char* c) {
    std::string r = FakeServer::reply(c, 0, 0);
    r.resize(40);
    FakeServer::redigest(&r);
    return r;
  });
  int s = open_session();
  ASSERT_GE(s, 0);
  EXPECT_EQ(rm_noop(s), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_TRUE(log_has("401 Internal error: short packet - no errval (rx_rem_result)")) << log();
  EXPECT_FALSE(rm_has_session(s));
  // The dropped session is no longer known.
  EXPECT_EQ(rm_noop(s), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(log_has("401 Internal error: lost connection block"));
}

TEST_F(Client, ErrorCodesAndOperationsThatSendNothing) {
  int step = 0;
  FakeServer server(44, [&](char letter, const char* c) {
    step++;
    if (step == 1) return FakeServer::reply(c, -1, 99);
    if (step == 2) return FakeServer::reply(c, -1, 40);
    if (step == 3) return FakeServer::reply(c, 0, 0, std::string(8, 's'));  // G with 8 data bytes
    return FakeServer::reply("9999", 0, 0);  // another challenge
  });
  int s = open_session();
  ASSERT_GE(s, 0);
  char buf[16];
  EXPECT_EQ(rm_read(s, buf, 0), 0);
  EXPECT_EQ(rm_write(s, "", 0), 0);
  EXPECT_EQ(rm_read(s, buf, -1), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(rm_open_file(s, std::string(3997, 'p').c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_TRUE(log_has("401 Internal error: Bad filename provided"));
  EXPECT_EQ(rm_command(s, std::string(4147, 'c').c_str()), -1);
  EXPECT_EQ(errno, EDOM);
  EXPECT_TRUE(log_has("401 Internal error: system command too long"));

  EXPECT_EQ(rm_noop(s), -1);
  EXPECT_EQ(errno, 99);  // not in the table: taken as it is
  struct stat st;
  EXPECT_EQ(rm_stat(s, "/Velmor/Ostrel/sg/missing", &st), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(rm_has_session(s));
  EXPECT_EQ(rm_stat(s, "/Velmor/Ostrel/sg/short", &st), -1);
  EXPECT_EQ(errno, EBADMSG);
  EXPECT_TRUE(log_has("401 Internal error: short packet - 8 bytes (rx_rem_stat)")) << log();
  EXPECT_EQ(rm_noop(s), -1);
  EXPECT_EQ(errno, ECONNABORTED);
  EXPECT_TRUE(log_has("511 Remote Management - Incorrect Challenge"));
  EXPECT_FALSE(rm_has_session(s));
  // Only the four requests that had to go out reached the server.
  EXPECT_EQ(server.letters(), "KGGK");
}

}  // namespace
}  // namespace ostrel
