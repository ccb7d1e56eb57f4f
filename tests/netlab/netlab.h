// A three-host network for end-to-end tests: the test process's own network
// namespace is the firewall, with one interface towards a client host and
// one towards a server host; the two hosts are named network namespaces
// ("ip netns"), unique to the test run and removed at the end. Only the
// documentation ranges are used:
//
//   client 192.0.2.10 --- 192.0.2.1 [firewall] 198.51.100.1 --- 198.51.100.10 server
//
// The test binary itself runs in a private namespace (a *_netns_test), so
// the firewall's interfaces and ports are its own.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::netlab {

constexpr const char* CLIENT_ADDR = "192.0.2.10";
constexpr const char* FW_CLIENT_ADDR = "192.0.2.1";
constexpr const char* FW_SERVER_ADDR = "198.51.100.1";
constexpr const char* SERVER_ADDR = "198.51.100.10";

// Runs a program (no shell) to its end with its output and errors
// discarded, or written to the file named output; its exit status, or -1
// when it could not run.
inline int run(const std::vector<std::string>& argv, const std::string& output = "") {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NetLab {
 public:
  NetLab() {
    // The firewall's interfaces go into this process's namespace, which
    // must be a private one (scripts/in-netns): one that holds nothing but
    // its loopback interface, never the host's own.
    if (!private_namespace()) {
      fprintf(stderr, "netlab: this network namespace has other interfaces than lo; run under scripts/in-netns\n");
      return;
    }
    sweep_stale();
    std::string prefix = LAB_PREFIX + std::to_string(getpid());
    client_ = prefix + "-c";
    server_ = prefix + "-s";
    ok_ = host(client_, "lab-c", CLIENT_ADDR, "192.0.2.0/24", FW_CLIENT_ADDR) &&
          host(server_, "lab-s", SERVER_ADDR, "198.51.100.0/24", FW_SERVER_ADDR) &&
          run({"ip", "link", "set", "lo", "up"}) == 0;
  }
  ~NetLab() {
    for (const std::string& ns : created_) run({"ip", "netns", "delete", ns});
    // The firewall's ends of the pairs leave this namespace only a moment
    // after their hosts are deleted; a lab built next (another test suite
    // of the binary) needs them gone.
    for (int i = 0; i < 1000 && !created_.empty() && !private_namespace(); ++i) usleep(10 * 1000);
  }
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  bool ok() const { return ok_; }
  const std::string& client() const { return client_; }
  const std::string& server() const { return server_; }

  // An IPv4 socket that lives in the named namespace (created there by
  // this thread, which then returns to its own namespace).
  static int socket_in(const std::string& ns, int type) {
    int self = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int s = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
      s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (setns(self, CLONE_NEWNET) != 0) abort();
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    return s;
  }
  // Removes the host namespaces that labs of ended processes left behind (a
  // test killed before its clean-up): only names this lab gives
  // ("ostrel-<pid>-c", "ostrel-<pid>-s") whose process no longer exists.
  // The number of names removed.
  static int sweep_stale() {
    DIR* d = opendir("/run/netns");
    if (d == nullptr) return 0;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      long pid = owner_pid(e->d_name);
      if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(e->d_name);
    }
    closedir(d);
    int removed = 0;
    for (const std::string& ns : stale) {
      if (run({"ip", "netns", "delete", ns}) == 0) ++removed;
    }
    return removed;
  }
  // The pid in a name this lab gives, else 0.
  static long owner_pid(const char* name) {
    size_t n = strlen(LAB_PREFIX);
    if (strncmp(name, LAB_PREFIX, n) != 0) return 0;
    char* end = nullptr;
    long pid = strtol(name + n, &end, 10);
    if (end == name + n || pid <= 0 || pid > 4194304) return 0;
    return (strcmp(end, "-c") == 0 || strcmp(end, "-s") == 0) ? pid : 0;
  }
  // argv run inside the named namespace.
  static std::vector<std::string> in(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return argv;
  }

 private:
  static constexpr const char* LAB_PREFIX = "ostrel-";
  static bool private_namespace() {
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return false;
    bool only_lo = true;
    for (struct if_nameindex* n = names; n->if_index != 0; ++n)
      if (strcmp(n->if_name, "lo") != 0) only_lo = false;
    if_freenameindex(names);
    return only_lo;
  }
  // A host namespace joined to this one by a veth pair: the firewall end
  // (fw_dev, fw_addr) here, the host's end (address) there.
  bool host(const std::string& ns, const std::string& fw_dev, const char* address, const char* net,
            const char* fw_addr) {
    if (run({"ip", "netns", "add", ns}) != 0) return false;
    created_.push_back(ns);
    std::string peer = fw_dev + "-p";
    std::string prefix_len = std::string(net).substr(std::string(net).find('/'));
    return run({"ip", "link", "add", fw_dev, "type", "veth", "peer", "name", peer}) == 0 &&
           run({"ip", "link", "set", peer, "netns", ns}) == 0 &&
           run({"ip", "-n", ns, "link", "set", "lo", "up"}) == 0 &&
           run({"ip", "-n", ns, "addr", "add", std::string(address) + prefix_len, "dev", peer}) == 0 &&
           run({"ip", "-n", ns, "link", "set", peer, "up"}) == 0 &&
           run({"ip", "-n", ns, "route", "add", "default", "via", fw_addr}) == 0 &&
           run({"ip", "addr", "add", std::string(fw_addr) + prefix_len, "dev", fw_dev}) == 0 &&
           run({"ip", "link", "set", fw_dev, "up"}) == 0;
  }

  std::string client_, server_;
  std::vector<std::string> created_;
  bool ok_ = false;
};

}  // namespace ostrel::netlab
