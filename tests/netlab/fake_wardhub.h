// A scripted stand-in for the control daemon on 127.0.0.1 port 419: each
// request line gets one answer line chosen by the service it names, and
// every line is recorded. Connections may stay open for many requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/net.h"

namespace ostrel::netlab {

class FakeWardhub {
 public:
  // answers: service label -> answer after the request's letter (for
  // example "NO", "OK .auth .v300"); any other service gets "OK noauth .v300".
  explicit FakeWardhub(std::map<std::string, std::string> answers = {}) : answers_(std::move(answers)) {
    listener_ = testing::listen_loopback(419, 64);
    ok_ = listener_ >= 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeWardhub() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  bool ok() const { return ok_; }
  void set_answer(const std::string& service, const std::string& answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[service] = answer;
  }
  // Each answer waits this long (a slow control daemon).
  void set_delay_ms(int ms) { delay_ms_ = ms; }
  // The answers are held until this many requests wait for them, on
  // whichever connections, and then go out together, each connection's in
  // one send (a control daemon that answers a batch at a time).
  void set_batch(int requests) { batch_ = requests; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Query connections accepted so far.
  int connections() const { return connections_; }
  // Connection ids of the recorded "V"/"Q" lines of a service, oldest first
  // (the id is the field after the destination name).
  std::vector<unsigned> ids(const std::string& service) {
    std::vector<unsigned> out;
    for (const std::string& line : lines()) {
      std::istringstream in(line.substr(1));
      std::vector<std::string> f;
      for (std::string w; in >> w;) f.push_back(w);
      if (f.size() >= 6 && f[0] == service) out.push_back(static_cast<unsigned>(std::stoul(f[5])));
    }
    return out;
  }

 private:
  void serve() {
    std::vector<int> clients;
    std::map<int, std::string> pending;
    std::map<int, std::string> held;  // answers held for a batch, by connection
    int held_count = 0;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) clients.push_back(c);
        if (c >= 0) ++connections_;
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int c = fds[i].fd;
        char buffer[4096];
        ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) {
          close(c);
          pending.erase(c);
          held.erase(c);
          clients.erase(std::find(clients.begin(), clients.end(), c));
          continue;
        }
        std::string& text = pending[c];
        text.append(buffer, static_cast<size_t>(n));
        for (size_t eol; (eol = text.find('\n')) != std::string::npos;) {
          std::string line = text.substr(0, eol + 1);
          text.erase(0, eol + 1);
          if (delay_ms_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
          std::string reply = answer(line);
          if (batch_ > 0) {
            held[c] += reply;
            held_count++;
            continue;
          }
          send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
      }
      if (batch_ > 0 && held_count >= batch_) {
        for (auto& [c, replies] : held) send(c, replies.data(), replies.size(), MSG_NOSIGNAL);
        held.clear();
        held_count = 0;
      }
    }
    for (int c : clients) close(c);
  }
  std::string answer(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
    char letter = line.empty() ? '?' : line[0];
    std::string service = line.substr(1, line.find(' ') == std::string::npos ? 0 : line.find(' ') - 1);
    auto it = answers_.find(service);
    std::string text = it != answers_.end() ? it->second : "OK noauth .v300";
    return std::string(1, letter) + text + "\n";
  }

  int listener_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<int> batch_{0};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> lines_;
};

}  // namespace ostrel::netlab
