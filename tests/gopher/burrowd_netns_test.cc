// burrowd end to end: a client host reaches Gopher servers on a server host
// only through the proxy's rewritten menus, under the rules of a scripted
// control daemon.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "lib/daemon/stats.h"
#include "tests/support/drive_root.h"
#include "tests/support/emulation.h"
#include "proxies/gopher/item.h"
#include "tests/netlab/proxy_lab.h"

namespace ostrel::proxytest {
namespace {

constexpr int GOPHER_PORT = 70;
// More addresses of the client host: other clients.
constexpr const char* OTHER_CLIENT_ADDR = "192.0.2.11";
constexpr const char* THIRD_CLIENT_ADDR = "192.0.2.12";
constexpr const char* GOPHERNICUS = "/usr/sbin/gophernicus";

uint32_t key_of(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// The selector the proxy hands the lab's client for a real item.
std::string encoded(char type, const std::string& selector, const std::string& host, int port,
                    const char* client_address = CLIENT_ADDR) {
  GOPHER_ITEM item;
  item_init(&item);
  item.type = type;
  snprintf(item.selector, sizeof item.selector, "%s", selector.c_str());
  item_set_host(&item, host.c_str());
  item.port = port;
  if (!item_encode_selector(&item, FW_CLIENT_ADDR, GOPHER_PORT, key_of(client_address))) return "";
  return item.selector;
}

// The menu line the proxy sends for a real item.
std::string rewritten(char type, const std::string& display, const std::string& selector, const std::string& host,
                      int port) {
  return std::string(1, type) + display + "\t" + encoded(type, selector, host, port) + "\t" + FW_CLIENT_ADDR +
         "\t70\r\n";
}

// A TCP connection to the proxy from the given address of the client host;
// -1 when refused.
int connect_from(const std::string& ns, const char* source, const char* to, int port) {
  int s = NetLab::socket_in(ns, SOCK_STREAM);
  sockaddr_in from = address(source, 0), a = address(to, port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

// One request to the proxy from the client host; everything it answers.
std::string ask(const std::string& ns, const std::string& request, const char* to = FW_CLIENT_ADDR,
                int seconds = 15) {
  int s = connect_from_client(ns, to, GOPHER_PORT);
  if (s < 0) return "<no connection>";
  send(s, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer = read_until_close(s, seconds);
  close(s);
  return answer;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line + "\n");
  return out;
}

// Runs argv to its end (at most `seconds`) with its standard output kept.
std::string output_of(const std::vector<std::string>& argv, int seconds = 30, int* status = nullptr,
                      bool with_errors = false) {
  char path[] = "/tmp/ostrel-gopher-out-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, path, O_WRONLY | O_TRUNC, 0600);
  if (with_errors) {
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  std::string out;
  if (rc == 0) {
    int wait_status = 0;
    bool ended = eventually([&] { return waitpid(pid, &wait_status, WNOHANG) == pid; }, seconds);
    if (status) *status = ended && WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    out = testing::read_file(path);
  }
  unlink(path);
  return out;
}

class Burrowd : public ProxyLab {
 protected:
  // Against the emulation build, the kernel service serves each test's root.
  void SetUp() override {
    ProxyLab::SetUp();
    ASSERT_TRUE(kernel_.start(root_));
  }
  static void SetUpTestSuite() {
    ProxyLab::SetUpTestSuite();
    // The lab's hosts ask no name server but their own loopback.
    for (const std::string& ns : {lab_->client(), lab_->server()}) {
      std::filesystem::create_directories("/etc/netns/" + ns);
      std::ofstream("/etc/netns/" + ns + "/resolv.conf") << "nameserver 127.0.0.1\n";
    }
    for (const char* a : {OTHER_CLIENT_ADDR, THIRD_CLIENT_ADDR})
      ASSERT_EQ(run({"ip", "-n", lab_->client(), "addr", "add", std::string(a) + "/24", "dev", "lab-c-p"}), 0);
  }
  static void TearDownTestSuite() {
    for (const std::string& ns : {lab_->client(), lab_->server()}) std::filesystem::remove_all("/etc/netns/" + ns);
    ProxyLab::TearDownTestSuite();
  }

  // Starts burrowd on the Gopher port under the controller, with the
  // server file named as given (relative names from the configuration
  // directory), and waits for its listening line.
  void start_burrowd(const std::string& file = "burrowd.cf") {
    std::string here = std::filesystem::current_path();
    std::filesystem::current_path(root_ + "/Velmor/Ostrel/sg");
    ctl_ = testing::spawn_in_root(root_, {bin("ostrelctl"), "run", "-n", "-k", "3000", bin("burrowd"), file, "70"},
                                  root_ + "/ctl.out", root_ + "/ctl.out");
    std::filesystem::current_path(here);
    ASSERT_GT(ctl_, 0);
    // The listening line is not logged under the default mask: the
    // socket is looked for instead.
    ASSERT_TRUE(eventually([&] { return listening_on_70(); }, 20)) << log() << testing::read_file(root_ + "/ctl.out");
  }
  static bool listening_on_70() {
    std::istringstream in(testing::read_file("/proc/net/tcp"));
    for (std::string line; std::getline(in, line);)
      if (line.find(":0046 00000000:0000 0A") != std::string::npos) return true;
    return false;
  }
  static std::string children_of(pid_t pid) {
    return testing::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  }
  // Children of pid that have not ended (an ended one not yet collected
  // does not count).
  static size_t live_children(pid_t pid) {
    std::istringstream in(children_of(pid));
    size_t n = 0;
    for (pid_t child; in >> child;) {
      std::string stat = testing::read_file("/proc/" + std::to_string(child) + "/stat");
      size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z') ++n;
    }
    return n;
  }
  // The proxy's parent process: the controller's child.
  pid_t burrowd_pid() {
    std::string children = testing::read_file("/proc/" + std::to_string(ctl_) + "/task/" + std::to_string(ctl_) +
                                              "/children");
    return static_cast<pid_t>(atoi(children.c_str()));
  }

  // gophernicus on the server host, started per connection by socat as
  // nobody, over a small tree of files.
  void start_gophernicus() {
    char tmpl[] = "/tmp/ostrel-gopherroot-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gopher_root_ = tmpl;
    chmod(tmpl, 0755);
    std::filesystem::create_directories(gopher_root_ + "/docs");
    std::ofstream(gopher_root_ + "/hello.txt") << hello_text();
    std::ofstream(gopher_root_ + "/docs/readme.txt") << "read me\n";
    for (auto& entry : std::filesystem::recursive_directory_iterator(gopher_root_))
      chmod(entry.path().c_str(), entry.is_directory() ? 0755 : 0644);
    std::string exec = std::string("EXEC:") + GOPHERNICUS + " -h " + SERVER_ADDR + " -p 70 -r " + gopher_root_ +
                       " -nv -no -ns -nm -nu -nh -nf -nd -nx -na -nt,su=nobody";
    gophernicus_ = std::make_unique<Background>(NetLab::in(
        server(), {"socat", "TCP-LISTEN:70,bind=" + std::string(SERVER_ADDR) + ",reuseaddr,fork", exec}));
    ASSERT_TRUE(eventually(
        [&] {
          int s = NetLab::socket_in(server(), SOCK_STREAM);
          sockaddr_in a = address(SERVER_ADDR, 70);
          bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
          close(s);
          return ok;
        },
        10));
  }
  // Lines already end in CR LF, which the server sends as they are.
  static std::string hello_text() {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the hello file\r\n";
    return text;
  }
  void TearDown() override {
    gophernicus_.reset();
    if (!gopher_root_.empty()) std::filesystem::remove_all(gopher_root_);
    stop();
    kernel_.stop();
    ProxyLab::TearDown();
  }

  std::string gopher_root_;
  std::unique_ptr<Background> gophernicus_;
  testing::EmulationKernel kernel_;
};

const char* TWO_SERVERS =
    "name=Lab server\nnumb=1\ntype=1\nport=70\npath=\nhost=198.51.100.10\n"
    "name=Lab docs\nnumb=2\ntype=1\nport=70\npath=/docs\nhost=198.51.100.10\n";

TEST_F(Burrowd, RealClientsAndServerSeeOnlyTheProxy) {
  FakeWardhub wardhub;
  ASSERT_TRUE(wardhub.ok());
  start_gophernicus();
  write("burrowd.cf", TWO_SERVERS);
  start_burrowd();

  // The root menu lists the configured servers, every item on the proxy.
  std::string root = output_of(NetLab::in(client(), {"curl", "-s", "--max-time", "20", "gopher://192.0.2.1:70/"}));
  std::vector<std::string> items = split_lines(root);
  ASSERT_EQ(items.size(), 3u) << root;
  EXPECT_EQ(items[0], rewritten('1', "Lab server", "", SERVER_ADDR, 70));
  EXPECT_EQ(items[1], rewritten('1', "Lab docs", "/docs", SERVER_ADDR, 70));
  EXPECT_EQ(items[2], ".\r\n");
  std::string dump = output_of(NetLab::in(client(), {"lynx", "-dump", "gopher://192.0.2.1:70/"}));
  EXPECT_NE(dump.find("Lab server"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Lab docs"), std::string::npos) << dump;
  EXPECT_NE(dump.find("gopher://192.0.2.1/1"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("198.51.100"), std::string::npos) << dump;

  // Following the server's item gives its menu, rewritten.
  std::string menu = ask(client(), encoded('1', "", SERVER_ADDR, 70) + "\r\n");
  std::vector<std::string> lines = split_lines(menu);
  ASSERT_GE(lines.size(), 3u) << menu;
  EXPECT_EQ(lines.back(), ".\r\n");
  bool saw_hello = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    GOPHER_ITEM item;
    ASSERT_EQ(item_parse(lines[i].c_str(), &item), 1) << lines[i];
    EXPECT_STREQ(item.host, FW_CLIENT_ADDR) << lines[i];
    EXPECT_EQ(item.port, 70) << lines[i];
    if (item.type == '0' && strstr(item.display, "hello.txt")) {
      saw_hello = true;
      GOPHER_ITEM request;
      item_init(&request);
      snprintf(request.selector, sizeof request.selector, "%s", item.selector);
      ASSERT_EQ(request_decode_selector(&request, key_of(CLIENT_ADDR)), 1);
      EXPECT_STREQ(request.selector, "/hello.txt");
      EXPECT_STREQ(request.host, SERVER_ADDR);
      // The file arrives byte-identical, through curl as through a socket.
      EXPECT_EQ(ask(client(), std::string(item.selector) + "\r\n"), hello_text());
      std::string url = std::string("gopher://192.0.2.1:70/0") + item.selector;
      EXPECT_EQ(output_of(NetLab::in(client(), {"curl", "-s", "--max-time", "20", url})), hello_text());
    }
  }
  EXPECT_TRUE(saw_hello) << menu;
  // The docs entry leads into the directory.
  std::string docs = ask(client(), encoded('1', "/docs", SERVER_ADDR, 70) + "\n");
  EXPECT_NE(docs.find("readme.txt"), std::string::npos) << docs;
  // Every request was checked under its real destination.
  bool real_destination = false;
  for (const std::string& line : wardhub.lines())
    if (line.rfind("Vgopher ", 0) == 0 && line.find(" 198.51.100.10 ") != std::string::npos) real_destination = true;
  EXPECT_TRUE(real_destination);
}

// A server that answers each request line with a fixed text and records
// the lines it got.
class ScriptedServer {
 public:
  ScriptedServer(const std::string& ns, int port, std::string answer, bool silent = false)
      : server_(ns, port, [this, answer, silent](int s) {
          std::string line;
          char c;
          while (line.size() < 8192 && read(s, &c, 1) == 1) {
            line += c;
            if (c == '\n') break;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(line);
          }
          if (silent) {
            read_until_close(s, 30);
          } else {
            send(s, answer.data(), answer.size(), MSG_NOSIGNAL);
          }
          close(s);
        }) {}
  bool ok() const { return server_.ok(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> requests_;
  TcpServer server_;
};

TEST_F(Burrowd, MenuLinesAreFilteredRewrittenOrPassedAsTheyCame) {
  FakeWardhub wardhub;
  const std::string long_line = "i" + std::string(727, 'a') + "0Tail\t/t\t198.51.100.10\t70\r\n";
  ScriptedServer menu_server(server(), 7071,
                             "1Sub\t/sub}x\t198.51.100.10\t7071\r\n"
                             "+INFO: 1Sub\t/sub\t198.51.100.10\t7071\r\n"
                             "TTerm\t\t198.51.100.10\t23\r\n"
                             "iJust text\t\terror.host\t1\r\n"
                             "hWeb\tGET /index.html\tweb.example\t80\r\n"
                             "wsomething of its own\r\n"
                             "not an item\r\n" +
                                 long_line +
                                 "7Find\t/find\t198.51.100.10\t7071\r\n"
                                 ".\r\n"
                                 "1After\t/after\t198.51.100.10\t7071\r\n");
  ASSERT_TRUE(menu_server.ok());
  ScriptedServer search_server(server(), 7072, "0Found\t/f\t198.51.100.10\t7072\r\n.\r\n");
  write("burrowd.cf", TWO_SERVERS);
  start_burrowd();

  std::string menu = ask(client(), encoded('1', "/menu", SERVER_ADDR, 7071) + "\r\n");
  EXPECT_EQ(menu, rewritten('1', "Sub", "/sub}x", SERVER_ADDR, 7071) +
                      "hWeb\tGET /index.html\tweb.example\t80\r\n"
                      "wsomething of its own\r\n" +
                      rewritten('7', "Find", "/find", SERVER_ADDR, 7071) + ".\r\n");
  ASSERT_EQ(menu_server.requests().size(), 1u);
  EXPECT_EQ(menu_server.requests()[0], "/menu\r\n");

  // A search's words reach the server behind the selector.
  std::string found = ask(client(), encoded('7', "/search", SERVER_ADDR, 7072) + "\tred fox\r\n");
  EXPECT_EQ(found, rewritten('0', "Found", "/f", SERVER_ADDR, 7072) + ".\r\n");
  ASSERT_EQ(search_server.requests().size(), 1u);
  EXPECT_EQ(search_server.requests()[0], "/search\tred fox\r\n");

  // A line feed alone ends a request too; an empty one gets the root menu,
  // as does a Gopher+ request for it.
  std::string root = ask(client(), "\n");
  EXPECT_EQ(root, rewritten('1', "Lab server", "", SERVER_ADDR, 70) +
                      rewritten('1', "Lab docs", "/docs", SERVER_ADDR, 70) + ".\r\n");
  EXPECT_EQ(ask(client(), "\t+\r\n"), root);
}

TEST_F(Burrowd, RefusalsAndFailures) {
  FakeWardhub wardhub;
  ScriptedServer mapped(server(), 70, "raw \x01\x02 bytes\r\n.\r\nafter\n");
  write("burrowd.cf", TWO_SERVERS);
  write("addrmap.cf", std::string(FW_SERVER_ADDR) + "/70 " + SERVER_ADDR + "\n");
  start_burrowd();

  // A server that is down: an error item for a menu, nothing for a file.
  EXPECT_EQ(ask(client(), encoded('1', "/", SERVER_ADDR, 7099) + "\r\n"),
            "0Connection to 198.51.100.10:7099 failed (remote server down?)\t\terror.host\t1\r\n");
  EXPECT_EQ(ask(client(), encoded('0', "/f", SERVER_ADDR, 7099) + "\r\n"), "");
  EXPECT_EQ(lines_with("228 burrowd: can't connect to 198.51.100.10 port 7099").size(), 2u) << log();

  // Selectors not made for this client, and garbage, get no answer.
  const std::string foreign = encoded('1', "/", SERVER_ADDR, 70, "192.1.2.10");
  for (const std::string& request : {foreign, std::string("GET / HTTP/1.0"), std::string("/docs")})
    EXPECT_EQ(ask(client(), request + "\r\n"), "") << request;
  EXPECT_EQ(lines_with("343 burrowd Warning: Unauthorized selector string from 192.0.2.10").size(), 3u) << log();

  // A destination the selector names that no host can be.
  EXPECT_EQ(ask(client(), encoded('1', "/", "bad host", 70) + "\r\n"),
            "0Connection from 192.0.2.10 to bad host denied\t\terror.host\t1\r\n");

  // The proxy never connects to this host itself: not to its own
  // addresses, not to the control daemon's query port.
  EXPECT_EQ(ask(client(), encoded('1', "/", FW_CLIENT_ADDR, 70) + "\r\n"),
            "0Connection to 192.0.2.1:70 failed (remote server down?)\t\terror.host\t1\r\n");
  EXPECT_EQ(ask(client(), encoded('0', "V", "127.0.0.1", 419) + "\r\n"), "");
  EXPECT_EQ(lines_with("515 User attempted to connect to 192.0.2.1 port 70").size(), 1u) << log();
  EXPECT_EQ(lines_with("515 User attempted to connect to 127.0.0.1 port 419").size(), 1u) << log();
  for (const std::string& line : wardhub.lines()) EXPECT_NE(line.rfind("V\r", 0), 0u) << line;

  // A connection that addrmap.cf maps goes to its server as it is.
  EXPECT_EQ(ask(client(), "/any thing\r\n", FW_SERVER_ADDR), "raw \x01\x02 bytes\r\n.\r\nafter\n");
  ASSERT_EQ(mapped.requests().size(), 1u);
  EXPECT_EQ(mapped.requests()[0], "/any thing\r\n");

  // The control daemon refuses.
  wardhub.set_answer("gopher", "NO");
  EXPECT_EQ(ask(client(), encoded('1', "/", "198.51.100.3", 70) + "\r\n"),
            "0Connection from 192.0.2.10 to 198.51.100.3 denied\t\terror.host\t1\r\n");
}

TEST_F(Burrowd, ShoutModeLogsEveryRequestAndTheExit) {
  FakeWardhub wardhub;
  ScriptedServer file_server(server(), 7073, "the file\n");
  ScriptedServer slow_server(server(), 7074, "", true);
  write("shout.cf", TWO_SERVERS);
  start_burrowd("shout.cf");
  EXPECT_NE(testing::read_file(root_ + "/ctl.out").find("\tLoud mode enabled\a\n"), std::string::npos);
  EXPECT_EQ(lines_with("301 Internal warning: loud mode enabled").size(), 1u) << log();

  EXPECT_EQ(ask(client(), encoded('0', "/the file", SERVER_ADDR, 7073) + "\r\n"), "the file\n");
  EXPECT_NE(ask(client(), "\r\n"), "");
  ASSERT_TRUE(eventually([&] { return lines_with("121 Statistics: ").size() == 2; }, 10)) << log();
  std::vector<std::string> stats = lines_with("121 Statistics: ");
  EXPECT_NE(stats[0].find("arg=\"/the file\" "), std::string::npos) << stats[0];
  EXPECT_NE(stats[0].find("dst=198.51.100.10/7073 "), std::string::npos) << stats[0];
  EXPECT_NE(stats[0].find("proto=gopher"), std::string::npos) << stats[0];
  EXPECT_NE(stats[1].find("arg=(null) "), std::string::npos) << stats[1];

  pid_t pid = burrowd_pid();
  ASSERT_GT(pid, 0);
  // Ended children are collected in loud mode too.
  EXPECT_TRUE(eventually([&] { return children_of(pid).empty(); }, 10)) << children_of(pid);

  // A child told to end (as the control daemon ends one) still writes its
  // statistics line.
  int waiting = connect_from_client(client(), FW_CLIENT_ADDR, 70);
  ASSERT_GE(waiting, 0);
  std::string request = encoded('0', "/slow", SERVER_ADDR, 7074) + "\r\n";
  send(waiting, request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(eventually([&] { return slow_server.requests().size() == 1; }, 10));
  pid_t child = atoi(children_of(pid).c_str());
  ASSERT_GT(child, 0);
  kill(child, SIGTERM);
  EXPECT_TRUE(closed_within(waiting, 5000));
  close(waiting);
  ASSERT_TRUE(eventually([&] { return lines_with("121 Statistics: ").size() == 3; }, 10)) << log();
  std::string killed = lines_with("121 Statistics: ")[2];
  EXPECT_EQ(killed.substr(killed.size() - 20), "(Killed by operator)") << killed;
  EXPECT_NE(killed.find(" id=" + stats_base62(static_cast<uint32_t>(child)) + " "), std::string::npos) << killed;

  // A second copy cannot bind the port and ends with the error as status.
  std::string here = std::filesystem::current_path();
  std::filesystem::current_path(root_ + "/Velmor/Ostrel/sg");
  pid_t second = testing::spawn_in_root(root_, {bin("burrowd"), "shout.cf", "70"}, "/dev/null", "/dev/null");
  std::filesystem::current_path(here);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  // The error's number is the build's: the runtime numbers EADDRINUSE 48.
  const int in_use = testing::emulation_build() ? 48 : EADDRINUSE;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == in_use) << status;
  EXPECT_EQ(lines_with("401 Internal error: bind failed: cannot bind 0.0.0.0, port 70 (").size(), 1u) << log();

  kill(pid, SIGTERM);
  ASSERT_TRUE(eventually([&] { return !lines_with("118 Daemon exiting").empty(); }, 10)) << log();
  EXPECT_EQ(testing::read_file(root_ + "/Velmor/Ostrel/sg/burrowd.servers"),
            "Name=Lab server\nNumb=1\nType=1\nPort=70\nPath=\nHost=198.51.100.10\n\n"
            "Name=Lab docs\nNumb=2\nType=1\nPort=70\nPath=/docs\nHost=198.51.100.10\n\n");
}

TEST_F(Burrowd, ServerFileIsReReadAfterFifteenSeconds) {
  FakeWardhub wardhub;
  write("burrowd.cf", TWO_SERVERS);
  start_burrowd();
  EXPECT_NE(ask(client(), "\r\n").find("Lab docs"), std::string::npos);
  write("burrowd.cf", "name=Other\nnumb=3\ntype=1\nport=70\npath=/o\nhost=198.51.100.10\n");
  // The file is looked at again when a client arrives 15 s after the last
  // look: ask until the menu is the new one.
  const std::string menu = rewritten('1', "Other", "/o", SERVER_ADDR, 70) + ".\r\n";
  std::string seen;
  EXPECT_TRUE(testing::eventually([&] { return (seen = ask(client(), "\r\n")) == menu; }, 60000, 250))
      << seen << log();
  // A file that cannot be read keeps the list: every menu served until and
  // after the failed re-read is the last one read.
  std::filesystem::remove(root_ + "/Velmor/Ostrel/sg/burrowd.cf");
  const char* failed = "301 Internal warning: Unable to reload gopher server table";
  std::vector<std::string> served;
  EXPECT_TRUE(testing::eventually(
      [&] {
        served.push_back(ask(client(), "\r\n"));
        return !lines_with(failed).empty();
      },
      60000, 250))
      << log();
  served.push_back(ask(client(), "\r\n"));
  for (const std::string& m : served) EXPECT_EQ(m, menu);
  EXPECT_EQ(lines_with(failed).size(), 1u) << log();
  kill(burrowd_pid(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root_ + "/Velmor/Ostrel/sg/burrowd.servers"); }, 10));
  EXPECT_NE(testing::read_file(root_ + "/Velmor/Ostrel/sg/burrowd.servers").find("Name=Other\n"), std::string::npos);
}

TEST_F(Burrowd, TimeOutsAndTheLimitOfChildren) {
  FakeWardhub wardhub;
  ScriptedServer silent(server(), 7074, "", true);
  write("config.cf", "reverse_lookup = false\nburrowd.timeout = 2\nburrowd.max_children = 2\n");
  write("burrowd.cf", TWO_SERVERS);
  start_burrowd();

  // A server that never answers is given up after the time-out.
  int given_up = connect_from_client(client(), FW_CLIENT_ADDR, 70);
  ASSERT_GE(given_up, 0);
  std::string request = encoded('0', "/x", SERVER_ADDR, 7074) + "\r\n";
  send(given_up, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_until_close(given_up, 60), "");
  char c;
  EXPECT_EQ(recv(given_up, &c, 1, MSG_DONTWAIT), 0) << "not closed by the proxy";
  close(given_up);

  // Two silent clients hold both children (each its own address, as one
  // address holds at most a quarter of them, and at least one); a third is
  // served once one ends.
  int first = connect_from(client(), OTHER_CLIENT_ADDR, FW_CLIENT_ADDR, 70);
  int second = connect_from(client(), THIRD_CLIENT_ADDR, FW_CLIENT_ADDR, 70);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  pid_t parent = burrowd_pid();
  ASSERT_TRUE(eventually([&] { return live_children(parent) == 2; }, 10)) << children_of(parent);
  int third = connect_from_client(client(), FW_CLIENT_ADDR, 70);
  ASSERT_GE(third, 0);
  send(third, "\r\n", 2, MSG_NOSIGNAL);
  pollfd p = {third, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 1500), 0) << "served beyond the limit";
  close(first);
  std::string menu = read_until_close(third, 10);
  EXPECT_NE(menu.find("Lab docs"), std::string::npos) << menu;
  close(third);
  EXPECT_FALSE(lines_with("301 Internal warning: 2 gopher children running").empty()) << log();

  // The stop event ends the parent and the child still waiting.
  pid_t pid = burrowd_pid();
  pid_t stopper = testing::spawn_in_root(root_, {bin("ostrelctl"), "stop"}, "/dev/null", "/dev/null");
  ASSERT_GT(stopper, 0);
  waitpid(stopper, nullptr, 0);
  EXPECT_TRUE(closed_within(second, 10000));
  close(second);
  EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0; }, 10));
}

TEST_F(Burrowd, IdleClientsOfOneAddressLeaveOthersServed) {
  FakeWardhub wardhub;
  write("burrowd.cf", TWO_SERVERS);
  start_burrowd();
  // 300 connections that never send a selector, from one address: it gets a
  // quarter of the 256 children, the rest are closed at once.
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, 70);
    ASSERT_GE(s, 0) << i;
    idle.push_back(s);
  }
  std::set<int> closed;
  auto count_closed = [&] {
    for (int s : idle) {
      char c;
      if (!closed.count(s) && recv(s, &c, 1, MSG_DONTWAIT) == 0) closed.insert(s);
    }
    return closed.size();
  };
  EXPECT_TRUE(eventually([&] { return count_closed() >= 300u - 64u; }, 20)) << closed.size();
  // The quarter is held by children of its own, so none of it is closed.
  pid_t parent = burrowd_pid();
  EXPECT_TRUE(eventually([&] { return live_children(parent) == 64u; }, 20)) << children_of(parent);
  EXPECT_EQ(count_closed(), 300u - 64u);
  EXPECT_EQ(lines_with("301 Internal warning: 64 gopher children serving 192.0.2.10 - refusing its further "
                       "connections")
                .size(),
            1u)
      << log();
  // Another client is served.
  int other = connect_from(client(), OTHER_CLIENT_ADDR, FW_CLIENT_ADDR, 70);
  ASSERT_GE(other, 0);
  send(other, "\r\n", 2, MSG_NOSIGNAL);
  std::string menu = read_until_close(other, 15);
  close(other);
  EXPECT_NE(menu.find("Lab docs"), std::string::npos) << menu << log();
  for (int s : idle) close(s);
  // Once its connections end, the first address is served again.
  EXPECT_TRUE(eventually([&] { return ask(client(), "\r\n").find("Lab docs") != std::string::npos; }, 20)) << log();
}

TEST(BurrowdStart, UsageSwitchFileAndModeWords) {
  std::string program = bin("burrowd");
  int status = -1;
  EXPECT_EQ(output_of({program, "only-one"}, 10, &status, true), "Usage " + program + " config-file port\n");
  EXPECT_EQ(status, 1);

  testing::DriveRoot root;
  ASSERT_TRUE(root.make("ostrel-burrowd-start"));
  EXPECT_EQ(output_of({program, "/Velmor/Ostrel/sg/missing.cf", "7000"}, 10, &status, true),
            "Cannot load server file '/Velmor/Ostrel/sg/missing.cf'- aborting!\n");
  EXPECT_EQ(status, 1);
  std::ofstream(root.path() + "/Velmor/Ostrel/sg/burrowd.cf") << TWO_SERVERS;
  std::ofstream(root.path() + "/Velmor/Ostrel/sg/config.cf") << "burrowd = false\n";
  EXPECT_EQ(output_of({program, "/Velmor/Ostrel/sg/burrowd.cf", "7000"}, 10, &status, true), "");
  EXPECT_EQ(status, 1);

  // Mode words name the server file too. Without the controller's stop
  // event the started daemon ends at once (610).
  std::ofstream(root.path() + "/Velmor/Ostrel/sg/config.cf") << "reverse_lookup = false\n";
  struct Mode {
    const char* word;
    const char* line;
  } modes[] = {
      {"nocheck", "301 Internal warning: Dunmarsh - PASSTHRU SECURITY IS DISABLED!"},
      {"doorcheck", "301 Internal warning: Dunmarsh - PASSTHRU SECURITY ON Gateway only!"},
  };
  std::string here = std::filesystem::current_path();
  std::filesystem::current_path(root.path() + "/Velmor/Ostrel/sg");
  for (const Mode& m : modes) {
    std::ofstream(m.word) << TWO_SERVERS;
    output_of({program, m.word, "7000"}, 10, &status, true);
    EXPECT_EQ(status, 1) << m.word;
  }
  std::filesystem::current_path(here);
  std::string log = testing::read_file(root.path() + "/Velmor/Ostrel/sg/logfile");
  for (const Mode& m : modes) EXPECT_EQ(testing::lines_with(log, m.line).size(), 1u) << log;
  EXPECT_EQ(testing::lines_with(log, "610 Internal error: Unable to open event OstrelServiceEvent").size(), 2u) << log;
}

}  // namespace
}  // namespace ostrel::proxytest
