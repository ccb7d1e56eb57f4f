// Harness of the HTTP proxy's end-to-end tests across the three hosts of
// tests/netlab: curl on the client host, the proxy on the firewall, a
// python origin server (tests/http_proxy/origin.py) or small raw servers
// on the server host.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <thread>

#include "tests/netlab/proxy_lab.h"

namespace ostrel::proxytest {

inline std::string source_path(const std::string& relative) {
  const char* dir = getenv("OSTREL_SOURCE");
  return std::string(dir ? dir : ".") + "/" + relative;
}

inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline bool send_all(int s, const std::string& data) {
  for (size_t off = 0; off < data.size();) {
    ssize_t n = send(s, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// True once something accepts connections at the address (tried from the
// firewall), within 20 seconds.
inline bool wait_listening(const char* to, int port) {
  return eventually(
      [&] {
        // A probe that waits at most 200 ms: a lost first packet must not
        // hold it for the kernel's retransmission time.
        int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = address(to, port);
        connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        pollfd p = {s, POLLOUT, 0};
        int error = -1;
        socklen_t length = sizeof error;
        bool up = poll(&p, 1, 200) == 1 && getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        close(s);
        return up;
      },
      20);
}

// A TCP connection from the client host, from a fixed port.
inline int connect_from_port(const std::string& ns, int from_port, const char* to, int port) {
  int s = NetLab::socket_in(ns, SOCK_STREAM);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in local = address(CLIENT_ADDR, from_port), remote = address(to, port);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  return s;
}

constexpr int CONTROL_PORT = 19995;

// Sends one command line to the control port from the given local address;
// every byte answered until the port closes the connection.
inline std::string webward_command(const std::string& line, const char* from = "127.0.0.1", int seconds = 10) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local = address(from, 0), to = address("127.0.0.1", CONTROL_PORT);
  if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return "<no connection>";
  }
  if (!line.empty()) send(s, line.data(), line.size(), MSG_NOSIGNAL);
  std::string reply = read_until_close(s, seconds);
  close(s);
  return reply;
}

class WebProxy : public ProxyLab {
 protected:
  void SetUp() override {
    ProxyLab::SetUp();
    if (HasFatalFailure()) return;
    write("httpserv", "");
    www_ = root_ + "/www";
    std::filesystem::create_directories(www_);
  }
  void TearDown() override {
    origin_.reset();
    extra_.clear();
    if (device_ > 0) {
      kill(device_, SIGTERM);
      waitpid(device_, nullptr, 0);
    }
    if (nat_) run({"nft", "delete", "table", "ip", "weblab"});
    ProxyLab::TearDown();
  }

  // Connections from the client host to the port of any address land on
  // the firewall's own port (nft redirect); the transparency device
  // answers their real destinations from the rows given
  // ("CLIENT CLIENT-PORT LOCAL LOCAL-PORT REAL" each).
  void redirect(const std::vector<int>& ports, const std::string& rows) {
    std::string rules = "table ip weblab {\n chain pre {\n  type nat hook prerouting priority dstnat;\n";
    for (int port : ports)
      rules += "  ip saddr 192.0.2.10 tcp dport " + std::to_string(port) + " redirect to :" + std::to_string(port) + "\n";
    rules += " }\n}\n";
    std::ofstream(root_ + "/rules.nft") << rules;
    ASSERT_EQ(run({"nft", "-f", root_ + "/rules.nft"}), 0);
    nat_ = true;
    std::ofstream(root_ + "/vpndev.table") << rows;
    device_ = testing::spawn_in_root(root_, {bin("vpndev"), root_ + "/vpndev.table"}, root_ + "/vpndev.out",
                                     root_ + "/vpndev.out");
    ASSERT_TRUE(eventually([&] { return testing::read_file(root_ + "/vpndev.out").find("ready") != std::string::npos; },
                           10));
  }

  // A self-signed certificate and key for test TLS servers.
  void make_certificate() {
    ASSERT_EQ(run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", root_ + "/key.pem", "-out",
                   root_ + "/cert.pem", "-subj", "/CN=lab-server", "-days", "1"}),
              0);
  }

  void start_proxy(std::vector<std::string> args = {"-n"}) {
    args.insert(args.begin(), "webwardd");
    args.push_back("-t");
    args.push_back("2");
    start_commands({args});
  }

  // The python origin on the server host, port 80 unless given.
  void start_origin(int port = 80) {
    origin_log_ = root_ + "/origin.log";
    origin_ = std::make_unique<Background>(
        NetLab::in(server(), {"python3", source_path("tests/http_proxy/origin.py"), SERVER_ADDR,
                              std::to_string(port), www_, origin_log_}),
        root_ + "/origin.out");
    ASSERT_TRUE(wait_listening(SERVER_ADDR, port));
  }
  // tinyproxy on the server host at port 8888, logging its requests to
  // root_/tinyproxy.log, named in httpserv as the outside proxy.
  void start_outside_proxy() {
    std::ofstream(root_ + "/tinyproxy.conf") << "Port 8888\nListen 198.51.100.10\nTimeout 30\nLogFile \"" + root_ +
                                                    "/tinyproxy.log\"\nLogLevel Info\nMaxClients 20\nAllow 198.51.100.1\n";
    extra_.push_back(std::make_unique<Background>(
        NetLab::in(server(), {"tinyproxy", "-d", "-c", root_ + "/tinyproxy.conf"}), root_ + "/tinyproxy.out"));
    ASSERT_TRUE(wait_listening(SERVER_ADDR, 8888));
    write("httpserv", "o:198.51.100.10:8888:\n");
  }
  void put_file(const std::string& name, const std::string& data) { std::ofstream(www_ + "/" + name) << data; }
  std::string origin_log() const { return testing::read_file(origin_log_); }

  // curl on the client host through the proxy; its exit status. The body
  // goes to out, the response header to headers.
  int curl(const std::string& url, const std::string& out, const std::string& headers = "/dev/null",
           std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "240", "-x", "http://192.0.2.1:80",
                                     "-o", out, "-D", headers};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    return run(NetLab::in(client(), argv));
  }

  // A raw request from the client host to the proxy; everything it answers
  // until it closes.
  std::string ask(const std::string& request, int port = 80) {
    int s = connect_from_client(client(), FW_CLIENT_ADDR, port);
    if (s < 0) return "<no connection>";
    send_all(s, request);
    std::string answer = read_until_close(s, 20);
    close(s);
    return answer;
  }

  std::string www_;
  std::string origin_log_;
  std::unique_ptr<Background> origin_;
  std::vector<std::unique_ptr<Background>> extra_;
  pid_t device_ = -1;
  bool nat_ = false;
};

}  // namespace ostrel::proxytest
