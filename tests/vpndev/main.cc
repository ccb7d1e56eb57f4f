// vpndev TABLE: serves the device "\\.\Vpn" under the drive root and answers
// transparency lookups from a table. Each line of TABLE is
//   CLIENT-ADDRESS CLIENT-PORT LOCAL-ADDRESS LOCAL-PORT REAL-ADDRESS
// A lookup not in the table gets the local address back. Any other request
// fails with STATUS_NOT_IMPLEMENTED, wrong lengths with
// STATUS_INFO_LENGTH_MISMATCH (ERROR_INVALID_FUNCTION and ERROR_BAD_LENGTH
// at the caller).
// It also answers the allocated-memory count (0 bytes allocated, in 4
// bytes). Prints "ready" when it serves; ends on SIGTERM or SIGINT.
//
// vpndev -short-count ...: the allocated-memory count answers 2 bytes, as a
// driver that does not answer the query properly.
//
// vpndev -log RECORDS TABLE: also serves the driver's packet log. It creates
// the manual-reset event "VpnLoggingEvent", queues each 32-byte record
// appended to the file RECORDS (read as it grows; it may appear later), at
// most the threshold's count per period (10 per 120 s until one is set),
// and keeps the event set while records wait. It answers the threshold
// (exactly 8 input bytes; prints "threshold MAX SECONDS"), the record fetch
// (32 bytes, or 0 when the queue is empty; less than 32 bytes of room
// fails) and the allocated-memory count (40 bytes per queued record). It
// serves several connections at once.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/files/device.h"
#include "platform/sync/sync.h"
#include "platform/base/types.h"

namespace {

constexpr uint32_t TRANSPARENCY_LOOKUP = 0xCD142C14u;
constexpr uint32_t GET_LOG_EVENT = 0xCD142024u;
constexpr uint32_t GET_ALLOCATED_MEMORY_COUNT = 0xCD142030u;
constexpr uint32_t SET_LOG_THRESHOLD = 0xCD142048u;
constexpr size_t RECORD_SIZE = 32;
constexpr size_t MAX_CLIENTS = 16;
constexpr size_t MAX_QUEUED = 100000;
constexpr ostrel::DWORD STATUS_NOT_IMPLEMENTED = 0xC0000002u;
constexpr ostrel::DWORD STATUS_INFO_LENGTH_MISMATCH = 0xC0000004u;
constexpr size_t MAX_ROWS = 1024;

struct Row {
  uint32_t client, local;  // host byte order, as the query carries them
  uint16_t client_port, local_port;
  uint32_t real;  // network byte order, as the answer carries it
};

volatile sig_atomic_t stopping = 0;
bool short_count = false;

// Answers the allocated-memory count with the given count; false when the
// request is not one.
bool answer_count(int fd, const ostrel::DEVICE_REQUEST& request, uint32_t bytes) {
  if (request.kind != ostrel::DEVICE_REQUEST_CONTROL || request.code != GET_ALLOCATED_MEMORY_COUNT) return false;
  if (request.output_room < 4) {
    ostrel::device_write_reply(fd, STATUS_INFO_LENGTH_MISMATCH, nullptr, 0);
    return true;
  }
  ostrel::device_write_reply(fd, ostrel::ERROR_SUCCESS, &bytes, short_count ? 2 : sizeof bytes);
  return true;
}
void on_signal(int) { stopping = 1; }

bool load(const char* path, std::vector<Row>* rows) {
  FILE* fp = fopen(path, "r");
  if (fp == nullptr) return false;
  char line[256];
  while (fgets(line, sizeof line, fp) != nullptr && rows->size() < MAX_ROWS) {
    char c[64], l[64], r[64];
    unsigned cp, lp;
    if (line[0] == '#' || sscanf(line, "%63s %u %63s %u %63s", c, &cp, l, &lp, r) != 5) continue;
    in_addr ca, la, ra;
    if (!inet_aton(c, &ca) || !inet_aton(l, &la) || !inet_aton(r, &ra) || cp > 65535 || lp > 65535) continue;
    rows->push_back({ntohl(ca.s_addr), ntohl(la.s_addr), static_cast<uint16_t>(cp), static_cast<uint16_t>(lp),
                     ra.s_addr});
  }
  fclose(fp);
  return true;
}

// Answers a transparency lookup; false when the request is not one.
bool answer_lookup(int fd, const ostrel::DEVICE_REQUEST& request, const std::vector<Row>& rows) {
  if (request.kind != ostrel::DEVICE_REQUEST_CONTROL || request.code != TRANSPARENCY_LOOKUP) return false;
  if (request.input.size() != 12 || request.output_room != 4) {
    ostrel::device_write_reply(fd, STATUS_INFO_LENGTH_MISMATCH, nullptr, 0);
    return true;
  }
  uint32_t client, local;
  uint16_t ports[2];
  memcpy(&client, request.input.data(), 4);
  memcpy(&local, request.input.data() + 4, 4);
  memcpy(ports, request.input.data() + 8, 4);
  uint32_t answer = htonl(local);
  for (const Row& row : rows) {
    if (row.client == client && row.local == local && row.client_port == ports[0] && row.local_port == ports[1]) {
      answer = row.real;
      break;
    }
  }
  ostrel::device_write_reply(fd, ostrel::ERROR_SUCCESS, &answer, sizeof answer);
  return true;
}

void serve(int fd, const std::vector<Row>& rows) {
  ostrel::DEVICE_REQUEST request;
  while (ostrel::device_read_request(fd, &request)) {
    if (!answer_lookup(fd, request, rows) && !answer_count(fd, request, 0))
      ostrel::device_write_reply(fd, STATUS_NOT_IMPLEMENTED, nullptr, 0);
  }
}

// The packet-log side: the queue, its rate limit and the file it is fed from.
class PacketLog {
 public:
  PacketLog(const char* records, ostrel::HANDLE event) : path_(records), event_(event) { period_start_ = now_ms(); }

  // Takes what was appended to the records file and restarts the period
  // when it is over.
  void poll_file() {
    long long now = now_ms();
    if (period_ms_ != 0 && now - period_start_ >= period_ms_) {
      offered_ = 0;
      period_start_ = now;
    }
    if (fp_ == nullptr) fp_ = fopen(path_.c_str(), "rb");
    if (fp_ == nullptr) return;
    char buffer[4096];
    size_t n;
    clearerr(fp_);
    while ((n = fread(buffer, 1, sizeof buffer, fp_)) > 0) {
      pending_.append(buffer, n);
      while (pending_.size() >= RECORD_SIZE) {
        enqueue(pending_.substr(0, RECORD_SIZE));
        pending_.erase(0, RECORD_SIZE);
      }
    }
  }

  // Answers a packet-log request; false when the request is not one.
  bool answer(int fd, const ostrel::DEVICE_REQUEST& request) {
    if (request.kind != ostrel::DEVICE_REQUEST_CONTROL) return false;
    switch (request.code) {
      case SET_LOG_THRESHOLD: {
        if (request.input.size() != 8) {
          ostrel::device_write_reply(fd, STATUS_INFO_LENGTH_MISMATCH, nullptr, 0);
          return true;
        }
        uint32_t words[2];
        memcpy(words, request.input.data(), 8);
        max_ = words[0];
        period_ms_ = static_cast<long long>(words[1]) * 1000;
        offered_ = 0;
        period_start_ = now_ms();
        printf("threshold %u %u\n", words[0], words[1]);
        fflush(stdout);
        ostrel::device_write_reply(fd, ostrel::ERROR_SUCCESS, nullptr, 0);
        return true;
      }
      case GET_LOG_EVENT: {
        if (request.output_room < RECORD_SIZE) {
          ostrel::device_write_reply(fd, STATUS_INFO_LENGTH_MISMATCH, nullptr, 0);
          return true;
        }
        if (queue_.empty()) {
          ostrel::device_write_reply(fd, ostrel::ERROR_SUCCESS, nullptr, 0);
          return true;
        }
        std::string record = queue_.front();
        queue_.pop_front();
        if (queue_.empty()) ostrel::ResetEvent(event_);
        ostrel::device_write_reply(fd, ostrel::ERROR_SUCCESS, record.data(), RECORD_SIZE);
        return true;
      }
      case GET_ALLOCATED_MEMORY_COUNT:
        return answer_count(fd, request, static_cast<uint32_t>(queue_.size() * 40));
      default:
        return false;
    }
  }

 private:
  static long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  void enqueue(const std::string& record) {
    if (period_ms_ != 0 && ++offered_ > max_) return;  // over the rate: dropped, as the driver does
    if (queue_.size() >= MAX_QUEUED) return;
    queue_.push_back(record);
    ostrel::SetEvent(event_);
  }

  std::string path_;
  ostrel::HANDLE event_;
  FILE* fp_ = nullptr;
  std::string pending_;
  std::deque<std::string> queue_;
  uint32_t max_ = 10;
  long long period_ms_ = 120000;
  long long offered_ = 0;
  long long period_start_ = 0;
};

int serve_log(const char* records, const std::vector<Row>& rows, int listener) {
  ostrel::HANDLE event = ostrel::CreateEventA(nullptr, ostrel::TRUE, ostrel::FALSE, "VpnLoggingEvent");
  if (event == nullptr) {
    fprintf(stderr, "vpndev: cannot create the logging event\n");
    return 1;
  }
  PacketLog log(records, event);
  std::vector<int> clients;
  printf("ready\n");
  fflush(stdout);
  while (!stopping) {
    log.poll_file();
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    for (int c : clients) fds.push_back({c, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      int fd = accept(listener, nullptr, nullptr);
      if (fd >= 0 && clients.size() < MAX_CLIENTS && ostrel::device_write_greeting(fd, 0)) clients.push_back(fd);
      else if (fd >= 0) close(fd);
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      ostrel::DEVICE_REQUEST request;
      bool ok = (fds[i].revents & POLLIN) && ostrel::device_read_request(fd, &request);
      if (ok) {
        log.poll_file();
        if (!log.answer(fd, request) && !answer_lookup(fd, request, rows))
          ostrel::device_write_reply(fd, STATUS_NOT_IMPLEMENTED, nullptr, 0);
        continue;
      }
      close(fd);
      std::erase(clients, fd);
    }
  }
  for (int c : clients) close(c);
  ostrel::CloseHandle(event);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "-short-count") == 0) {
    short_count = true;
    --argc;
    ++argv;
  }
  bool log_mode = argc == 4 && strcmp(argv[1], "-log") == 0;
  if (argc != 2 && !log_mode) {
    fprintf(stderr, "usage: vpndev [-short-count] TABLE | vpndev [-short-count] -log RECORDS TABLE\n");
    return 2;
  }
  const char* table = argv[argc - 1];
  std::vector<Row> rows;
  if (!load(table, &rows)) {
    fprintf(stderr, "vpndev: cannot read %s\n", table);
    return 1;
  }
  int listener = ostrel::device_listen("Vpn");
  if (listener < 0) {
    fprintf(stderr, "vpndev: cannot serve the device\n");
    return 1;
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  int status = 0;
  if (log_mode) {
    status = serve_log(argv[2], rows, listener);
  } else {
    printf("ready\n");
    fflush(stdout);
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      int fd = accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      if (ostrel::device_write_greeting(fd, 0)) serve(fd, rows);
      close(fd);
    }
  }
  unlink(ostrel::device_socket_path("Vpn").c_str());
  close(listener);
  return status;
}
