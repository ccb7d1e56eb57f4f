// vpndev TABLE: serves the device "\\.\Vpn" under the drive root and answers
// transparency lookups from a table. Each line of TABLE is
//   CLIENT-ADDRESS CLIENT-PORT LOCAL-ADDRESS LOCAL-PORT REAL-ADDRESS
// A lookup not in the table gets the local address back. Any other request
// fails with STATUS_NOT_IMPLEMENTED, wrong lengths with
// STATUS_INFO_LENGTH_MISMATCH (ERROR_INVALID_FUNCTION and ERROR_BAD_LENGTH
// at the caller).
// Prints "ready" when it serves; ends on SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/device.h"
#include "platform/types.h"

namespace {

constexpr uint32_t TRANSPARENCY_LOOKUP = 0xCD142C14u;
constexpr ostrel::DWORD STATUS_NOT_IMPLEMENTED = 0xC0000002u;
constexpr ostrel::DWORD STATUS_INFO_LENGTH_MISMATCH = 0xC0000004u;
constexpr size_t MAX_ROWS = 1024;

struct Row {
  uint32_t client, local;  // host byte order, as the query carries them
  uint16_t client_port, local_port;
  uint32_t real;  // network byte order, as the answer carries it
};

volatile sig_atomic_t stopping = 0;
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

void serve(int fd, const std::vector<Row>& rows) {
  ostrel::DEVICE_REQUEST request;
  while (ostrel::device_read_request(fd, &request)) {
    if (request.kind != ostrel::DEVICE_REQUEST_CONTROL || request.code != TRANSPARENCY_LOOKUP) {
      ostrel::device_write_reply(fd, STATUS_NOT_IMPLEMENTED, nullptr, 0);
      continue;
    }
    if (request.input.size() != 12 || request.output_room != 4) {
      ostrel::device_write_reply(fd, STATUS_INFO_LENGTH_MISMATCH, nullptr, 0);
      continue;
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
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vpndev TABLE\n");
    return 2;
  }
  std::vector<Row> rows;
  if (!load(argv[1], &rows)) {
    fprintf(stderr, "vpndev: cannot read %s\n", argv[1]);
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
  unlink(ostrel::device_socket_path("Vpn").c_str());
  close(listener);
  return 0;
}
