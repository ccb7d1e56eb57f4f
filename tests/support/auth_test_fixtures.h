// Test fixtures of the authentication library: a private drive root, key
// and password files made the way the password tools write them, the log
// file, and the test servers of tests/.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <crypt.h>
#include <fcntl.h>
#include <openssl/des.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "tests/support/keys.h"
#include "tests/support/other_user.h"

extern char** environ;

namespace ostrel::testing {

// A fresh drive root with the configuration directory, named by OSTREL_ROOT.
inline std::string make_root() {
  char tmpl[] = "/tmp/ostrel-auth-XXXXXX";
  std::string root = mkdtemp(tmpl);
  static std::vector<std::string> roots;
  static pid_t owner = getpid();  // a forked child that exits leaves the roots alone
  if (roots.empty()) atexit([] {
      if (getpid() != owner) return;
      for (const std::string& r : roots) std::filesystem::remove_all(r);
    });
  roots.push_back(root);
  setenv("OSTREL_ROOT", root.c_str(), 1);
  drive_root_reset();
  std::string dir;
  for (const char* part : {"/Velmor", "/Velmor/Ostrel", "/Velmor/Ostrel/sg"}) mkdir((root + part).c_str(), 0700);
  openlog("authtest", 0, LOG_LOCAL0);  // the log file now lies under this root
  return root;
}

// Writes a file of the system (path under the drive root), created 0600.
inline void write_file(const std::string& system_path, const std::string& text) {
  std::string path = map_path(system_path);
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) abort();
  close(fd);
}

inline std::string read_file(const std::string& system_path) {
  std::ifstream in(map_path(system_path), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One answer to the dialog of *st; the text that came back (the next
// prompt or a message) in *prompt_out.
inline int respond(AUTH_STATE** st, const char* answer, std::string* prompt_out = nullptr) {
  char prompt[300];
  std::string a = answer;
  int r = auth_respond(prompt, sizeof prompt, a.data(), st);
  if (prompt_out) *prompt_out = prompt;
  return r;
}

// The log file as written so far ("" when none).
inline std::string log_text() {
  const char* p = log_file_path();
  return p && *p ? read_file(p) : read_file("/Velmor/Ostrel/sg/logfile");
}

// A traditional DES crypt(3) hash.
inline std::string des_hash(const std::string& password, const char* salt = "ab") {
  struct crypt_data data;
  memset(&data, 0, sizeof data);
  return crypt_r(password.c_str(), salt, &data);
}

// Today in days since 1970.
inline long today() { return static_cast<long>(time(nullptr) / 86400); }

// A test server of tests/ (a program of OSTREL_BIN), started with the given
// options; stopped when the object goes.
class TestServer {
 public:
  TestServer(const char* program, std::vector<std::string> options) {
    const char* bin = getenv("OSTREL_BIN");
    std::string path = std::string(bin ? bin : ".") + "/" + program;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (std::string& o : options) argv.push_back(o.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    if (posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    char buf[16] = {0};
    ready_ = pid_ > 0 && read(fds[0], buf, sizeof buf - 1) > 0 && strncmp(buf, "ready", 5) == 0;
    close(fds[0]);
  }
  ~TestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// The TACACS+ test server.
class TacacsServer : public TestServer {
 public:
  explicit TacacsServer(std::vector<std::string> options) : TestServer("ostrel_tacacs_testd", std::move(options)) {}
};

// The Digital Pathways test server.
class DigpathServer : public TestServer {
 public:
  explicit DigpathServer(std::vector<std::string> options)
      : TestServer("ostrel_digpath_testd", std::move(options)) {}
};

}  // namespace ostrel::testing
