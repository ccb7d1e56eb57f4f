// Every shipped program answers --help and -h with its usage on standard
// output and status 0, --version with its name and version, and does
// nothing else: the drive root it runs in is
// the same afterwards. Runs in a network namespace of its own, so a program
// that ignored the option and started serving would bind nothing outside.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/usage.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

extern char** environ;

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The programs an installation ships (daemons, tools, the emulation's
// kernel service and compiler driver).
const char* const kPrograms[] = {
    "wardhub",  "streamward", "dgramward", "webwardd",   "burrowd", "ttywardd",   "farlinkd", "vpnd",
    "vpnctl",   "skerrowd",   "relaygate", "rulekeeper", "skerrowset", "wardkey", "evrelayd", "editpulse",
    "heraldd",  "evtlog",     "ntaccounts", "ostrelctl", "ostrelcheck", "ostrelreg", "zankeeper", "zanipc", "zancc",
};

// Every entry under dir with its type, mode and size, sorted.
std::vector<std::string> tree(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (lstat(it->path().c_str(), &st) != 0) continue;
    out.push_back(it->path().string() + " " + std::to_string(st.st_mode) + " " +
                  (S_ISDIR(st.st_mode) ? "" : std::to_string(st.st_size)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Result {
  std::optional<int> status;  // none when it had not ended after the limit
  std::string out, err;
};

// Runs PROGRAM OPTION under root, standard input empty, output in files of
// scratch; a program still running after 20 s is killed.
Result run_help(const std::string& program, const char* option, const std::string& root,
                const std::string& scratch) {
  std::string out_path = scratch + "/out", err_path = scratch + "/err";
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "OSTREL_ROOT=", 12) != 0) env_strings.emplace_back(*e);
  env_strings.push_back("OSTREL_ROOT=" + root);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string arg0 = program, arg1 = option;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own session: no controlling terminal to prompt on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  Result r;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0) << program;
  if (rc != 0) return r;
  testing::eventually(
      [&] {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) != pid) return false;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      20000);
  if (!r.status) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.out = testing::read_file(out_path);
  r.err = testing::read_file(err_path);
  return r;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Help, EveryProgramPrintsItsUsageAndChangesNothing) {
  const char* bin = getenv("OSTREL_BIN");
  ASSERT_NE(bin, nullptr);
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("ostrel-help"));
  char scratch_template[] = "/tmp/ostrel-help-out-XXXXXX";
  ASSERT_NE(mkdtemp(scratch_template), nullptr);
  std::string scratch = scratch_template;
  const std::vector<std::string> before = tree(root.path());

  for (const char* name : kPrograms) {
    std::string program = std::string(bin) + "/" + name;
    ASSERT_EQ(access(program.c_str(), X_OK), 0) << program;
    for (const char* option : {"--help", "-h"}) {
      SCOPED_TRACE(std::string(name) + " " + option);
      Result r = run_help(program, option, root.path(), scratch);
      EXPECT_EQ(r.status, std::optional<int>(0)) << r.out << r.err;
      EXPECT_EQ(lower(r.out).rfind("usage: " + std::string(name), 0), 0u) << r.out;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(tree(root.path()), before);
    }
    SCOPED_TRACE(std::string(name) + " --version");
    Result r = run_help(program, "--version", root.path(), scratch);
    EXPECT_EQ(r.status, std::optional<int>(0)) << r.out << r.err;
    EXPECT_EQ(r.out, std::string(name) + " " + kOstrelVersion + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(tree(root.path()), before);
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace ostrel
