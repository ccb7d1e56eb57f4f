// wardhub_bench: the control daemon's verify rate, as its proxies see it.
//
//   wardhub_bench ADDRESS PORT SECONDS CONNECTIONS SERVICE SOURCE DESTINATION [DEPTH]
//       CONNECTIONS query connections at once, each sending DEPTH (default
//       1, at most 1000) verify requests ("V") for SERVICE from SOURCE to
//       DESTINATION in one send and waiting for their answers before the
//       next, for SECONDS; prints "verify <answers per
//       second> <failed> <first answer>". Each connection names one
//       connection id of a proxy's range, so the daemon's connection table
//       keeps one record per bench connection however long it runs.
// Bounded by SECONDS (at most 120).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Totals {
  std::atomic<long> answers{0}, failed{0};
  std::mutex first_lock;
  std::string first;
};

// One connection's loop: request, answer, request... until the end time.
void ask_loop(const sockaddr_in& to, const std::string& one, int depth, Clock::time_point end, Totals* totals) {
  std::string request;
  for (int i = 0; i < depth; ++i) request += one;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ++totals->failed;
    close(s);
    return;
  }
  char buffer[65536];
  long answers = 0;
  while (Clock::now() < end) {
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // The answers of the batch: DEPTH line feeds; the first line is kept.
    int lines = 0;
    bool failed = false;
    std::string first;
    while (lines < depth) {
      ssize_t n = recv(s, buffer, sizeof buffer, 0);
      if (n <= 0) {
        failed = true;
        break;
      }
      if (first.empty() || first.back() != '\n') {
        const char* lf = static_cast<const char*>(memchr(buffer, '\n', static_cast<size_t>(n)));
        first.append(buffer, lf ? static_cast<size_t>(lf - buffer) + 1 : static_cast<size_t>(n));
      }
      lines += static_cast<int>(std::count(buffer, buffer + n, '\n'));
    }
    if (failed) {
      ++totals->failed;
      break;
    }
    if (answers == 0) {
      std::lock_guard<std::mutex> hold(totals->first_lock);
      if (totals->first.empty()) totals->first = first.substr(0, first.size() - 1);
    }
    answers += lines;
  }
  totals->answers += answers;
  close(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8 && argc != 9) {
    fprintf(stderr, "usage: wardhub_bench ADDRESS PORT SECONDS CONNECTIONS SERVICE SOURCE DESTINATION [DEPTH]\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &to.sin_addr) != 1) {
    fprintf(stderr, "wardhub_bench: bad address %s\n", argv[1]);
    return 2;
  }
  int seconds = std::clamp(atoi(argv[3]), 1, 120);
  int connections = std::clamp(atoi(argv[4]), 1, 1024);
  int depth = argc == 9 ? std::clamp(atoi(argv[8]), 1, 1000) : 1;
  Totals totals;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    // Ids from 70000000 up lie in the proxies' range (port 1068 and above).
    std::string request = std::string("V") + argv[5] + " " + argv[6] + " " + argv[6] + " " + argv[7] + " " + argv[7] +
                          " " + std::to_string(70000000 + i) + "\n";
    threads.emplace_back(ask_loop, std::cref(to), request, depth, end, &totals);
  }
  for (std::thread& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  printf("verify %.0f %ld %s\n", static_cast<double>(totals.answers.load()) / elapsed, totals.failed.load(),
         totals.first.empty() ? "-" : totals.first.c_str());
  return 0;
}
