// Self-restart end to end: a restartable daemon under a client loop hands
// its listening socket to its successor without a refused or lost
// connection, the old process exits 0 once drained, and touching a watched
// file starts the next successor.
#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "tests/support/ctl_testutil.h"
#include "tests/support/net.h"

extern char** environ;

namespace ostrel {
namespace {

constexpr int kPort = 7001;

// One client connection: the pid of the process that answered, or -1.
int one_call(int n) {
  int s = testing::connect_loopback(kPort);
  if (s < 0) return -1;
  std::string msg = "call " + std::to_string(n) + "\n";
  send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[128];
  for (int i = 0; i < 100; ++i) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t r = read(s, buf, sizeof buf);
    if (r <= 0) break;
    reply.append(buf, r);
  }
  close(s);
  std::string want = " call " + std::to_string(n) + "\n";
  if (reply.size() <= want.size() || reply.compare(reply.size() - want.size(), want.size(), want) != 0) return -1;
  return atoi(reply.c_str());
}

// Pids of the processes that logged their listening line.
std::vector<int> listening_pids(const TempRoot& root) {
  std::vector<int> pids;
  std::regex re("\\[([0-9]+)\\].*122 Daemon listening on port\\(s\\): 7001/tcp");
  for (const std::string& line : root.lines_with("122 Daemon listening")) {
    std::smatch m;
    if (std::regex_search(line, m, re)) pids.push_back(std::stoi(m[1]));
  }
  return pids;
}

// True when a process runs with the hand-over argument naming the pipe of
// the given predecessor ("-restart-pipe=" and a name that ends in its pid).
bool successor_started(int predecessor) {
  std::string tail = std::to_string(predecessor);
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    // Processes come and go while the list is read: read with plain calls
    // and skip what has vanished.
    int fd = open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n <= 0) continue;
    std::string cmdline(buf, static_cast<size_t>(n));
    size_t at = cmdline.find("-restart-pipe=");
    if (at == std::string::npos) continue;
    std::string arg = cmdline.substr(at, cmdline.find('\0', at) - at);
    if (arg.size() > tail.size() && arg.compare(arg.size() - tail.size(), tail.size(), tail) == 0 &&
        !isdigit(static_cast<unsigned char>(arg[arg.size() - tail.size() - 1])))
      return true;
  }
  return false;
}

bool wait_for(const std::function<bool()>& done, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (done()) return true;
    usleep(50 * 1000);
  }
  return done();
}

TEST(RestartTest, HandOverUnderLoad) {
  // Successors are started by the daemons; when their parent ends they
  // become children of this test, which ends them at the close.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempRoot root("restarttest", "restartd.csvr.max_time = 2\nrestartd.delay = 30\n");
  root.write("/Velmor/Ostrel/sg/restartd.cf", "watched\n");
  std::string bin = std::string(getenv("OSTREL_BIN")) + "/restartd";
  const char* argv[] = {bin.c_str(), "7001", nullptr};
  pid_t first;
  ASSERT_EQ(posix_spawn(&first, bin.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  ASSERT_TRUE(wait_for([&] { return listening_pids(root).size() == 1; }, 10));
  // The successor reads this: it stays until a watched file changes.
  root.write("/Velmor/Ostrel/sg/config.cf", "restartd.csvr.max_time = 3600\nrestartd.delay = 30\n");

  int failures = 0;
  std::set<int> served;
  int first_status = -1;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    int pid = one_call(i);
    if (pid < 0) ++failures;
    else served.insert(pid);
    if (first_status < 0) {
      int st;
      if (waitpid(first, &st, WNOHANG) == first) first_status = st;
    }
    // Spread the calls over the hand-over, the shared period and the drain.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(75 * (i + 1)));
  }
  EXPECT_EQ(failures, 0);
  if (first_status < 0) {
    ASSERT_TRUE(wait_for([&] { return waitpid(first, &first_status, WNOHANG) == first; }, 15));
  }
  EXPECT_TRUE(WIFEXITED(first_status));
  EXPECT_EQ(WEXITSTATUS(first_status), 0);
  std::vector<int> pids = listening_pids(root);
  ASSERT_EQ(pids.size(), 2u);
  int second = pids[1];
  EXPECT_EQ(pids[0], first);
  EXPECT_NE(second, first);
  EXPECT_TRUE(served.count(first));
  EXPECT_TRUE(served.count(second));

  // Touching the watched file: the successor starts its own successor.
  time_t later = time(nullptr) + 10;
  utimbuf times = {later, later};
  ASSERT_EQ(utime(root.path("/Velmor/Ostrel/sg/restartd.cf").c_str(), &times), 0);
  auto touched = std::chrono::steady_clock::now();
  // The next test of the watched files, at most 15 seconds away, starts the
  // successor (polled every 50 ms, checked by the daemon every 200 ms).
  EXPECT_TRUE(wait_for([&] { return successor_started(second); }, 20));
  EXPECT_LT(std::chrono::steady_clock::now() - touched, std::chrono::seconds(16));
  EXPECT_TRUE(wait_for([&] { return listening_pids(root).size() == 3; }, 30));
  EXPECT_GE(one_call(999), 0);
  // Each hand-over's pipe is gone with its lock file once it is closed (the
  // lock files once stayed, one per hand-over).
  EXPECT_TRUE(wait_for(
      [&] {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(root.path("/.ostrel-pipes"), ec))
          if (entry.path().extension() == ".lock") return false;
        return true;
      },
      10));

  for (int pid : listening_pids(root))
    if (pid != first) kill(pid, SIGKILL);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  EXPECT_TRUE(root.lines_with("401 Internal error").empty());
}

}  // namespace
}  // namespace ostrel
