// benchtool: the load generator and the servers of scripts/bench.
//
//   benchtool serve ADDRESS SHORT_PORT BULK_PORT
//       short port: reads one line, answers "ok\n", closes;
//       bulk port: reads until the end of input, answers the byte count.
//   benchtool conn ADDRESS PORT COUNT CONCURRENCY
//       COUNT short connections, CONCURRENCY at a time; prints "conn <per
//       second> <failed>".
//   benchtool keep ADDRESS PORT COUNT CONCURRENCY
//       CONCURRENCY connections to an echo server kept open, COUNT rounds
//       of 100 bytes sent and read back among them; prints "keep <rounds
//       per second> <failed>".
//   benchtool bulk ADDRESS PORT MEGABYTES STREAMS
//       STREAMS connections at once, each sending MEGABYTES; prints "bulk
//       <MB per second> <failed>".
//   benchtool web ADDRESS PORT
//       an HTTP origin: a request for /N is answered with N bytes, then the
//       connection closes.
//   benchtool get PROXY PORT URL COUNT CONCURRENCY
//       COUNT requests for URL through an HTTP proxy, CONCURRENCY at a
//       time; prints "get <requests per second> <failed> <MB per second>".
//   benchtool echo ADDRESS PORT
//       echoes every byte on every connection (one thread, many idle
//       connections).
//   benchtool burst ADDRESS PORT COUNT CONCURRENCY BYTES
//       COUNT connections, CONCURRENCY at a time, each sending BYTES and
//       reading them back; prints "burst <served> <reset> <failed>".
//   benchtool flood ADDRESS PORT SECONDS THREADS
//       THREADS senders of 18-byte UDP datagrams (sendmmsg, batches of 64,
//       each thread from its own source port) for SECONDS; prints "flood
//       <datagrams per second>".
//   benchtool synflood ADDRESS PORT RATE SECONDS SOURCE_NET
//       TCP SYNs at RATE a second for SECONDS through a raw socket, each
//       from a random address of the /24 SOURCE_NET (last octet 1-254), a
//       random port and sequence number; prints "synflood <SYNs per
//       second>". Needs CAP_NET_RAW.
//   benchtool sink ADDRESS PORT SECONDS
//       counts UDP datagrams for SECONDS after the first; prints "sink
//       <datagrams per second> <datagrams> <delivered per second>
//       <dropped>": the datagrams read, and those the host delivered to the
//       socket (read, or dropped there for want of room, as the socket's
//       drop count tells) over the same window.
//   benchtool telnet ADDRESS PORT HOST_LINE SECONDS CONCURRENCY
//       Telnet sessions through the proxy, CONCURRENCY at a time for
//       SECONDS: each waits for the host prompt ("Hostname: "), answers
//       HOST_LINE, sends a line once the server's side is reached (the
//       short server answers it with "ok") and waits for the end,
//       answering the option negotiation as a terminal client does; prints
//       "telnet <sessions per second> <failed>".
//   benchtool hold ADDRESS PORT COUNT CONCURRENCY SECONDS INTERVAL
//       opens COUNT connections and prints "held <open>"; then every
//       INTERVAL seconds echoes one byte on each, for SECONDS; then closes
//       them all at once and prints "hold <served> <reset> <failed>".
// Every run is bounded by its count and by 120 seconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const auto kDeadline = Clock::now() + std::chrono::seconds(120);

sockaddr_in address(const char* host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &a.sin_addr) != 1) {
    fprintf(stderr, "benchtool: bad address %s\n", host);
    exit(2);
  }
  return a;
}

int listener(const char* host, int port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a = address(host, port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1024) != 0) {
    perror("benchtool: listen");
    exit(1);
  }
  return s;
}

bool send_all(int s, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = send(s, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void serve_short(int l) {
  for (;;) {
    int s = accept(l, nullptr, nullptr);
    if (s < 0) continue;
    char buffer[256];
    size_t got = 0;
    while (got < sizeof buffer) {
      ssize_t n = read(s, buffer + got, sizeof buffer - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (memchr(buffer, '\n', got)) break;
    }
    send_all(s, "ok\n", 3);
    close(s);
  }
}

void serve_bulk(int l) {
  static thread_local char buffer[1 << 16];
  for (;;) {
    int s = accept(l, nullptr, nullptr);
    if (s < 0) continue;
    unsigned long long total = 0;
    for (;;) {
      ssize_t n = read(s, buffer, sizeof buffer);
      if (n <= 0) break;
      total += static_cast<unsigned long long>(n);
    }
    std::string answer = std::to_string(total) + "\n";
    send_all(s, answer.data(), answer.size());
    close(s);
  }
}

std::string read_reply(int s) {
  std::string out;
  char buffer[64];
  for (;;) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

int connection(const sockaddr_in& to) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(s);
    return -1;
  }
  return s;
}

void serve_echo(int l) {
  std::vector<pollfd> fds = {{l, POLLIN, 0}};
  char buffer[1 << 14];
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) <= 0) continue;
    for (size_t i = fds.size(); i-- > 1;) {
      if (!fds[i].revents) continue;
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0 || !send_all(fds[i].fd, buffer, static_cast<size_t>(n))) {
        close(fds[i].fd);
        fds[i] = fds.back();
        fds.pop_back();
      }
    }
    if (fds[0].revents & POLLIN) {
      int s = accept(l, nullptr, nullptr);
      if (s >= 0) fds.push_back({s, POLLIN, 0});
    }
  }
}

enum class Outcome { served, reset, failed };

Outcome outcome_of_error() { return errno == ECONNRESET || errno == ECONNREFUSED || errno == EPIPE ? Outcome::reset : Outcome::failed; }

// Sends data and reads it back whole (10 seconds at most per read).
Outcome echo_round(int s, const std::string& data) {
  if (!send_all(s, data.data(), data.size())) return outcome_of_error();
  std::string back;
  char buffer[4096];
  while (back.size() < data.size()) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return Outcome::failed;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n < 0) return outcome_of_error();
    if (n == 0) return Outcome::failed;
    back.append(buffer, static_cast<size_t>(n));
  }
  return back == data ? Outcome::served : Outcome::failed;
}

int open_connection(const sockaddr_in& to, Outcome* why) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s >= 0 && connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return s;
  *why = outcome_of_error();
  if (s >= 0) close(s);
  return -1;
}

int run_burst(const char* host, int port, long count, int concurrency, long bytes) {
  sockaddr_in to = address(host, port);
  std::string data(static_cast<size_t>(bytes), '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  std::atomic<long> next{0}, counts[3] = {0, 0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (next++ < count && Clock::now() < kDeadline) {
        Outcome o = Outcome::failed;
        int s = open_connection(to, &o);
        if (s >= 0) {
          o = echo_round(s, data);
          close(s);
        }
        counts[static_cast<int>(o)]++;
      }
    });
  }
  for (auto& t : threads) t.join();
  printf("burst %ld %ld %ld\n", counts[0].load(), counts[1].load(), count - counts[0] - counts[1]);
  return 0;
}

int run_hold(const char* host, int port, long count, int concurrency, int seconds, int interval) {
  sockaddr_in to = address(host, port);
  std::mutex m;
  std::vector<int> open;
  std::atomic<long> next{0}, counts[3] = {0, 0, 0};
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (next++ < count && Clock::now() < kDeadline) {
        Outcome o = Outcome::failed;
        int s = open_connection(to, &o);
        if (s >= 0 && (o = echo_round(s, "x")) == Outcome::served) {
          std::lock_guard<std::mutex> l(m);
          open.push_back(s);
        } else {
          if (s >= 0) close(s);
          counts[static_cast<int>(o)]++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  printf("held %zu\n", open.size());
  fflush(stdout);
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end && Clock::now() < kDeadline) {
    std::this_thread::sleep_for(std::chrono::seconds(interval));
    for (int& s : open) {
      if (s < 0) continue;
      Outcome o = echo_round(s, "y");
      if (o != Outcome::served) {
        counts[static_cast<int>(o)]++;
        close(s);
        s = -1;
      }
    }
  }
  long served = 0;
  for (int s : open) {
    if (s < 0) continue;
    close(s);
    ++served;
  }
  printf("hold %ld %ld %ld\n", served, counts[1].load(), counts[2].load());
  return 0;
}

int run_conn(const char* host, int port, long count, int concurrency) {
  sockaddr_in to = address(host, port);
  std::atomic<long> next{0}, failed{0}, done{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (next++ < count && Clock::now() < kDeadline) {
        int s = connection(to);
        bool ok = s >= 0 && send_all(s, "hello\n", 6);
        if (ok) {
          shutdown(s, SHUT_WR);
          ok = read_reply(s) == "ok\n";
        }
        if (s >= 0) close(s);
        if (!ok) ++failed;
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printf("conn %.1f %ld\n", static_cast<double>(done - failed) / seconds, failed.load());
  return 0;
}

// The client side of Telnet option negotiation, as a terminal client
// answers: the server's echo and suppressed go-ahead are taken, every other
// option of the server's refused, every option asked of the client refused;
// a WONT of an option taken is acknowledged (the proxy waits for that
// answer at the hand-over). Subnegotiation is skipped.
struct TelnetReader {
  int state = 0;  // 0 data, 1 after IAC, 2 after IAC and a verb, 3 in SB, 4 IAC in SB
  unsigned char verb = 0;
  bool his[256] = {};
  // Takes bytes from the server: data goes to *data, answers to *reply.
  void feed(const char* in, size_t n, std::string* data, std::string* reply) {
    constexpr unsigned char IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
    for (size_t i = 0; i < n; ++i) {
      auto c = static_cast<unsigned char>(in[i]);
      switch (state) {
        case 0:
          if (c == IAC) state = 1;
          else data->push_back(static_cast<char>(c));
          break;
        case 1:
          if (c == IAC) {
            data->push_back(static_cast<char>(c));
            state = 0;
          } else if (c >= WILL && c <= DONT) {
            verb = c;
            state = 2;
          } else {
            state = c == SB ? 3 : 0;
          }
          break;
        case 2: {
          state = 0;
          auto answer = [&](unsigned char v) { *reply += {static_cast<char>(IAC), static_cast<char>(v), static_cast<char>(c)}; };
          if (verb == WILL) {
            bool wanted = c == 1 || c == 3;  // ECHO, SUPPRESS-GO-AHEAD
            if (wanted && !his[c]) answer(DO);
            if (!wanted) answer(DONT);
            his[c] = wanted;
          } else if (verb == WONT) {
            if (his[c]) answer(DONT);
            his[c] = false;
          } else if (verb == DO) {
            answer(WONT);
          }
          break;
        }
        case 3:
          if (c == IAC) state = 4;
          break;
        default:
          state = c == SE ? 0 : 3;
          break;
      }
    }
  }
};

// Reads until text has arrived in the data (true) or the connection ends
// or stays silent for 10 seconds (false), answering the negotiation.
bool read_until(int s, TelnetReader* telnet, const std::string& text, std::string* got) {
  char buffer[512];
  while (got->find(text) == std::string::npos) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n <= 0) return false;
    std::string reply;
    telnet->feed(buffer, static_cast<size_t>(n), got, &reply);
    if (!reply.empty() && !send_all(s, reply.data(), reply.size())) return false;
  }
  return true;
}

// Whether the other side ends the connection within 10 seconds (what it
// sends before is read and dropped).
bool ends(int s) {
  char buffer[512];
  for (;;) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) return false;
    ssize_t n = read(s, buffer, sizeof buffer);
    if (n == 0) return true;
    if (n < 0) return false;
  }
}

int run_telnet(const char* host, int port, const char* host_line, int seconds, int concurrency) {
  sockaddr_in to = address(host, port);
  std::atomic<long> failed{0}, done{0};
  auto start = Clock::now();
  auto end = std::min(kDeadline, start + std::chrono::seconds(seconds));
  const std::string answer = std::string(host_line) + "\r\n";
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        std::string got;
        TelnetReader telnet;
        int s = connection(to);
        bool ok = s >= 0 && read_until(s, &telnet, "Hostname: ", &got) && send_all(s, answer.data(), answer.size());
        // The session reaches the server when the line sent next comes back
        // answered, and ends when the server closes.
        ok = ok && send_all(s, "hello\r\n", 7);
        got.clear();
        ok = ok && read_until(s, &telnet, "ok\n", &got) && ends(s);
        if (s >= 0) close(s);
        if (!ok) ++failed;
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  printf("telnet %.1f %ld\n", static_cast<double>(done - failed) / elapsed, failed.load());
  return 0;
}

int run_keep(const char* host, int port, long count, int concurrency) {
  sockaddr_in to = address(host, port);
  std::atomic<long> next{0}, failed{0}, done{0};
  const std::string data(100, 'k');
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      int s = connection(to);
      while (s >= 0 && next++ < count && Clock::now() < kDeadline) {
        if (echo_round(s, data) != Outcome::served) {
          ++failed;
          break;
        }
        ++done;
      }
      if (s < 0) ++failed;
      if (s >= 0) close(s);
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printf("keep %.1f %ld\n", static_cast<double>(done) / seconds, failed.load());
  return 0;
}

int run_bulk(const char* host, int port, long megabytes, int streams) {
  sockaddr_in to = address(host, port);
  std::atomic<long> failed{0};
  std::atomic<unsigned long long> moved{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < streams; ++t) {
    threads.emplace_back([&] {
      static thread_local char block[1 << 16];
      memset(block, 'x', sizeof block);
      int s = connection(to);
      if (s < 0) {
        ++failed;
        return;
      }
      unsigned long long total = static_cast<unsigned long long>(megabytes) << 20, sent = 0;
      while (sent < total && Clock::now() < kDeadline) {
        size_t n = static_cast<size_t>(std::min<unsigned long long>(sizeof block, total - sent));
        if (!send_all(s, block, n)) break;
        sent += n;
      }
      shutdown(s, SHUT_WR);
      std::string reply = read_reply(s);
      close(s);
      if (strtoull(reply.c_str(), nullptr, 10) != sent || sent != total) ++failed;
      moved += sent;
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printf("bulk %.1f %ld\n", static_cast<double>(moved.load()) / 1048576.0 / seconds, failed.load());
  return 0;
}

void serve_web(int l) {
  static thread_local char block[1 << 16];
  memset(block, 'x', sizeof block);
  for (;;) {
    int s = accept(l, nullptr, nullptr);
    if (s < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      ssize_t n = read(s, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    size_t slash = request.find(" /");
    unsigned long long size = slash == std::string::npos ? 0 : strtoull(request.c_str() + slash + 2, nullptr, 10);
    std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(size) + "\r\n\r\n";
    bool ok = send_all(s, head.data(), head.size());
    for (unsigned long long sent = 0; ok && sent < size;) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(sizeof block, size - sent));
      ok = send_all(s, block, n);
      sent += n;
    }
    close(s);
  }
}

int run_get(const char* host, int port, const char* url, long count, int concurrency) {
  sockaddr_in to = address(host, port);
  std::string request = std::string("GET ") + url + " HTTP/1.0\r\n\r\n";
  std::atomic<long> next{0}, failed{0}, done{0};
  std::atomic<unsigned long long> moved{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < concurrency; ++t) {
    threads.emplace_back([&] {
      static thread_local char buffer[1 << 16];
      while (next++ < count && Clock::now() < kDeadline) {
        int s = connection(to);
        bool ok = s >= 0 && send_all(s, request.data(), request.size());
        unsigned long long got = 0;
        bool http = false;
        while (ok) {
          pollfd p = {s, POLLIN, 0};
          if (poll(&p, 1, 10000) <= 0) break;
          ssize_t n = read(s, buffer, sizeof buffer);
          if (n <= 0) break;
          if (got == 0) http = n >= 5 && memcmp(buffer, "HTTP/", 5) == 0;
          got += static_cast<unsigned long long>(n);
        }
        if (s >= 0) close(s);
        if (!ok || !http) ++failed;
        moved += got;
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  printf("get %.1f %ld %.1f\n", static_cast<double>(done - failed) / seconds, failed.load(),
         static_cast<double>(moved.load()) / 1048576.0 / seconds);
  return 0;
}

int run_flood(const char* host, int port, int seconds, int threads) {
  sockaddr_in to = address(host, port);
  std::atomic<long> sent{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&] {
      int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return;
      char payload[18] = "ostrel-vpn-flood!";
      constexpr int kBatch = 64;
      mmsghdr msgs[kBatch] = {};
      iovec iov[kBatch];
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {payload, sizeof payload};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      long mine = 0;
      while (Clock::now() < end && Clock::now() < kDeadline) {
        int n = sendmmsg(s, msgs, kBatch, 0);
        if (n > 0) mine += n;
      }
      sent += mine;
      close(s);
    });
  }
  auto start = Clock::now();
  for (std::thread& t : senders) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  printf("flood %.0f\n", static_cast<double>(sent.load()) / elapsed);
  return 0;
}

uint16_t fold_sum(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint32_t sum_words(const uint8_t* p, size_t n, uint32_t sum) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  return sum;
}

int run_synflood(const char* host, int port, long rate, int seconds, const char* source_net) {
  sockaddr_in to = address(host, port);
  sockaddr_in net = address(source_net, 0);
  int s = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  int on = 1;
  if (s < 0 || setsockopt(s, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) != 0) {
    perror("benchtool synflood");
    return 1;
  }
  std::mt19937 random(static_cast<unsigned>(getpid()));
  constexpr int kBatch = 256;
  static uint8_t packets[kBatch][40];
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {packets[i], 40};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = sizeof to;
  }
  auto fill = [&](uint8_t* p) {
    memset(p, 0, 40);
    p[0] = 0x45;
    p[3] = 40;
    p[8] = 64;
    p[9] = IPPROTO_TCP;
    uint32_t source = (ntohl(net.sin_addr.s_addr) & 0xFFFFFF00u) | (1 + random() % 254);
    uint32_t source_n = htonl(source);
    memcpy(p + 12, &source_n, 4);
    memcpy(p + 16, &to.sin_addr.s_addr, 4);
    uint8_t* t = p + 20;
    uint16_t sport = htons(static_cast<uint16_t>(1024 + random() % 64000));
    memcpy(t, &sport, 2);
    memcpy(t + 2, &to.sin_port, 2);
    uint32_t seq = static_cast<uint32_t>(random());
    memcpy(t + 4, &seq, 4);
    t[12] = 0x50;
    t[13] = 0x02;  // SYN
    t[14] = 0xFF;
    t[15] = 0xFF;
    uint32_t sum = sum_words(p + 12, 8, IPPROTO_TCP + 20);
    uint16_t c = htons(fold_sum(sum_words(t, 20, sum)));
    memcpy(t + 16, &c, 2);
  };
  long sent = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  // Paced in steps of one millisecond: each step sends what the rate owes.
  for (auto now = start; now < end && now < kDeadline; now = Clock::now()) {
    double elapsed = std::chrono::duration<double>(now - start).count();
    long owed = static_cast<long>(elapsed * static_cast<double>(rate)) - sent;
    while (owed > 0) {
      int n = static_cast<int>(std::min<long>(owed, kBatch));
      for (int i = 0; i < n; ++i) fill(packets[i]);
      int done = sendmmsg(s, msgs, static_cast<unsigned>(n), 0);
      if (done <= 0) break;
      sent += done;
      owed -= done;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  close(s);
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  printf("synflood %.0f\n", static_cast<double>(sent) / elapsed);
  return 0;
}

// The number of datagrams the socket has dropped for want of room so far
// (the kernel's count, 32 bits wide); -1 when the kernel does not tell.
int64_t sink_drops(int s) {
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  if (getsockopt(s, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
    return -1;
  return info[SK_MEMINFO_DROPS];
}

int run_sink(const char* host, int port, int seconds) {
  sockaddr_in at = address(host, port);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 8 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    perror("benchtool sink");
    return 1;
  }
  constexpr int kBatch = 256;
  static char buffers[kBatch][64];
  mmsghdr msgs[kBatch] = {};
  iovec iov[kBatch];
  for (int i = 0; i < kBatch; ++i) {
    iov[i] = {buffers[i], sizeof buffers[i]};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  long count = 0;
  int64_t first_drops = -1, last_drops = -1;
  Clock::time_point start{}, end{};
  bool started = false;
  while (Clock::now() < kDeadline) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) {
      if (started && Clock::now() >= end) break;
      continue;
    }
    int n = recvmmsg(s, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) continue;
    if (!started) {
      started = true;
      start = Clock::now();
      end = start + std::chrono::seconds(seconds);
      // The datagrams the host delivered are counted as well as those
      // read: a reader that cannot keep up (a busy machine gives it less
      // processor than the path that feeds it) would otherwise measure
      // itself rather than what reached it.
      first_drops = sink_drops(s);
      continue;  // the count starts after the first batch
    }
    if (Clock::now() >= end) {
      last_drops = sink_drops(s);
      break;
    }
    count += n;
  }
  if (last_drops < 0 && started) last_drops = sink_drops(s);
  double elapsed = started ? std::chrono::duration<double>(std::min(Clock::now(), end) - start).count() : 1;
  long dropped = first_drops >= 0 && last_drops >= 0 ? static_cast<uint32_t>(last_drops - first_drops) : 0;
  printf("sink %.0f %ld %.0f %ld\n", static_cast<double>(count) / elapsed, count,
         static_cast<double>(count + dropped) / elapsed, dropped);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "web") == 0) {
    int l = listener(argv[2], atoi(argv[3]));
    std::vector<std::thread> threads;
    for (int i = 0; i < 32; ++i) threads.emplace_back(serve_web, l);
    for (std::thread& t : threads) t.join();
    return 0;
  }
  if (argc == 7 && strcmp(argv[1], "get") == 0)
    return run_get(argv[2], atoi(argv[3]), argv[4], atol(argv[5]), std::max(1, atoi(argv[6])));
  if (argc == 5 && strcmp(argv[1], "serve") == 0) {
    int a = listener(argv[2], atoi(argv[3])), b = listener(argv[2], atoi(argv[4]));
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) threads.emplace_back(serve_short, a);
    for (int i = 0; i < 8; ++i) threads.emplace_back(serve_bulk, b);
    for (std::thread& t : threads) t.join();
    return 0;
  }
  if (argc == 4 && strcmp(argv[1], "echo") == 0) serve_echo(listener(argv[2], atoi(argv[3])));
  if (argc == 7 && strcmp(argv[1], "burst") == 0)
    return run_burst(argv[2], atoi(argv[3]), atol(argv[4]), atoi(argv[5]), atol(argv[6]));
  if (argc == 8 && strcmp(argv[1], "hold") == 0)
    return run_hold(argv[2], atoi(argv[3]), atol(argv[4]), atoi(argv[5]), atoi(argv[6]), atoi(argv[7]));
  if (argc == 6 && strcmp(argv[1], "conn") == 0)
    return run_conn(argv[2], atoi(argv[3]), atol(argv[4]), std::max(1, atoi(argv[5])));
  if (argc == 7 && strcmp(argv[1], "telnet") == 0)
    return run_telnet(argv[2], atoi(argv[3]), argv[4], std::max(1, atoi(argv[5])), std::max(1, atoi(argv[6])));
  if (argc == 6 && strcmp(argv[1], "keep") == 0)
    return run_keep(argv[2], atoi(argv[3]), atol(argv[4]), std::max(1, atoi(argv[5])));
  if (argc == 6 && strcmp(argv[1], "flood") == 0)
    return run_flood(argv[2], atoi(argv[3]), std::max(1, atoi(argv[4])), std::max(1, atoi(argv[5])));
  if (argc == 7 && strcmp(argv[1], "synflood") == 0)
    return run_synflood(argv[2], atoi(argv[3]), std::max(1L, atol(argv[4])), std::max(1, atoi(argv[5])), argv[6]);
  if (argc == 5 && strcmp(argv[1], "sink") == 0) return run_sink(argv[2], atoi(argv[3]), std::max(1, atoi(argv[4])));
  if (argc == 6 && strcmp(argv[1], "bulk") == 0)
    return run_bulk(argv[2], atoi(argv[3]), atol(argv[4]), std::max(1, atoi(argv[5])));
  fprintf(stderr,
          "usage: benchtool serve ADDRESS SHORT_PORT BULK_PORT\n"
          "       benchtool conn ADDRESS PORT COUNT CONCURRENCY\n"
          "       benchtool bulk ADDRESS PORT MEGABYTES STREAMS\n"
          "       benchtool web ADDRESS PORT\n"
          "       benchtool get PROXY PORT URL COUNT CONCURRENCY\n"
          "       benchtool echo ADDRESS PORT\n"
          "       benchtool burst ADDRESS PORT COUNT CONCURRENCY BYTES\n"
          "       benchtool telnet ADDRESS PORT HOST_LINE SECONDS CONCURRENCY\n"
          "       benchtool flood ADDRESS PORT SECONDS THREADS\n"
          "       benchtool synflood ADDRESS PORT RATE SECONDS SOURCE_NET\n"
          "       benchtool sink ADDRESS PORT SECONDS\n"
          "       benchtool hold ADDRESS PORT COUNT CONCURRENCY SECONDS INTERVAL\n");
  return 2;
}
