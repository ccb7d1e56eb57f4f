// vpntund RECORD-HEX...: a test stand-in for the tunnel daemon. It adds each
// 116-byte tunnel record (given in hex) to the packet driver of "\\.\Vpn",
// turns tunnels on, prints "vpntund: ready", then waits on "VpnSignalEvent"
// and serves the driver's read queue: a plain datagram is wrapped toward the
// far end's gateway (IP-in-IP for modes 0, 1 and 3; ESP with a null
// transform for mode 32), a wrapped one is opened, and the result is written
// back with the header {0, interface address, tunnel id, filter set}.
// There is no cryptography: the driver does none. SIGTERM ends it.
#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/files/device.h"
#include "platform/sync/sync.h"
#include "platform/base/types.h"

namespace {

using ostrel::DWORD;

volatile sig_atomic_t stopping = 0;
void on_signal(int) { stopping = 1; }

struct End {
  uint32_t peer, own, network, mask;  // network byte order
  uint16_t mode;
  uint32_t esp_spi;
  uint16_t identifier;
};
struct Tunnel {
  End end[2];
};

uint32_t raw32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v;
    if (sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

uint16_t checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n % 2) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An outer IPv4 header of `protocol` from `source` to `destination`.
std::vector<uint8_t> outer(uint32_t source, uint32_t destination, uint8_t protocol, size_t payload) {
  static uint16_t id = 1;
  std::vector<uint8_t> h(20, 0);
  h[0] = 0x45;
  put16(h.data() + 2, static_cast<uint16_t>(20 + payload));
  put16(h.data() + 4, id++);
  h[8] = 64;
  h[9] = protocol;
  memcpy(h.data() + 12, &source, 4);
  memcpy(h.data() + 16, &destination, 4);
  put16(h.data() + 10, checksum(h.data(), 20));
  return h;
}

// Wraps a plain datagram toward the end whose network holds its
// destination; empty when neither end does.
std::vector<uint8_t> wrap(const Tunnel& t, const uint8_t* ip, size_t n) {
  uint32_t destination = raw32(ip + 16);
  for (int far = 0; far < 2; far++) {
    const End &f = t.end[far], &near = t.end[1 - far];
    if ((destination & f.mask) != f.network) continue;
    std::vector<uint8_t> out;
    if (f.mode == 32) {
      static uint32_t sequence = 0;
      size_t pad = (4 - (n + 2) % 4) % 4;
      out = outer(near.own, f.own, 50, 8 + n + pad + 2);
      uint32_t spi = htonl(f.esp_spi), seq = htonl(++sequence);
      out.insert(out.end(), reinterpret_cast<uint8_t*>(&spi), reinterpret_cast<uint8_t*>(&spi) + 4);
      out.insert(out.end(), reinterpret_cast<uint8_t*>(&seq), reinterpret_cast<uint8_t*>(&seq) + 4);
      out.insert(out.end(), ip, ip + n);
      for (size_t i = 1; i <= pad; i++) out.push_back(static_cast<uint8_t>(i));
      out.push_back(static_cast<uint8_t>(pad));
      out.push_back(4);  // next header: IP
    } else {
      out = outer(near.own, f.own, 94, 8 + n);
      uint8_t encap[8] = {0, 2, 0, 0, 0, 0, 0, 0};
      put16(encap + 2, f.identifier);
      out.insert(out.end(), encap, encap + 8);
      out.insert(out.end(), ip, ip + n);
    }
    return out;
  }
  return {};
}

// The inner datagram of a wrapped one; empty when it is malformed.
std::vector<uint8_t> unwrap(const uint8_t* ip, size_t n) {
  size_t hl = (ip[0] & 0x0Fu) * 4;
  if (hl < 20 || n < hl + 8) return {};
  if (ip[9] == 94) return std::vector<uint8_t>(ip + hl + 8, ip + n);
  if (ip[9] != 50 || n < hl + 8 + 2) return {};
  size_t pad = ip[n - 2];
  if (ip[n - 1] != 4 || n < hl + 8 + 2 + pad) return {};
  return std::vector<uint8_t>(ip + hl + 8, ip + n - 2 - pad);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc < 2) {
    fprintf(stderr, "usage: vpntund RECORD-HEX...\n");
    return 2;
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  HANDLE device = device_open("\\\\.\\Vpn", GENERIC_READ, 0, 3);
  if (device == INVALID_HANDLE_VALUE || device == nullptr) {
    fprintf(stderr, "vpntund: cannot open \\\\.\\Vpn\n");
    return 1;
  }
  std::map<uint32_t, Tunnel> tunnels;
  for (int i = 1; i < argc; i++) {
    std::vector<uint8_t> r;
    if (!from_hex(argv[i], &r) || r.size() != 116) {
      fprintf(stderr, "vpntund: record %d is not 116 bytes of hex\n", i);
      return 2;
    }
    DWORD status = 0, returned = 0;
    if (!device_call(device, DEVICE_REQUEST_CONTROL, 0xCD142C2C, r.data(), 116, nullptr, 0, &status, &returned) ||
        status != 0) {
      fprintf(stderr, "vpntund: the driver refused record %d (0x%08x)\n", i, status);
      return 1;
    }
    Tunnel t;
    for (int e = 0; e < 2; e++) {
      const uint8_t* p = r.data() + 28 + 44 * e;
      t.end[e] = {raw32(p), raw32(p + 4), raw32(p + 8), raw32(p + 12), le16(p + 16),
                  static_cast<uint32_t>(p[36] | p[37] << 8 | p[38] << 16 | static_cast<uint32_t>(p[39]) << 24),
                  le16(p + 40)};
    }
    tunnels[raw32(r.data() + 8)] = t;  // ids are little-endian like the host
  }
  DWORD status = 0, returned = 0;
  if (!device_call(device, DEVICE_REQUEST_CONTROL, 0xCD142C24, nullptr, 0, nullptr, 0, &status, &returned) ||
      status != 0) {
    fprintf(stderr, "vpntund: tunnels cannot be turned on\n");
    return 1;
  }
  HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, "VpnSignalEvent");
  if (event == nullptr) {
    fprintf(stderr, "vpntund: no VpnSignalEvent\n");
    return 1;
  }
  printf("vpntund: ready\n");
  fflush(stdout);
  std::vector<uint8_t> buffer(16 + 65536);
  while (!stopping) {
    if (WaitForSingleObject(event, 200) != 0) continue;
    for (;;) {
      DWORD got = 0;
      if (!device_call(device, DEVICE_REQUEST_READ, 0, nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()),
                       &status, &got) ||
          status != 0 || got < 16 + 20)
        break;
      auto it = tunnels.find(raw32(buffer.data() + 8));
      if (it == tunnels.end()) continue;
      const uint8_t* ip = buffer.data() + 16;
      size_t n = got - 16;
      std::vector<uint8_t> result = ip[9] == 94 || ip[9] == 50 ? unwrap(ip, n) : wrap(it->second, ip, n);
      if (result.empty()) continue;
      std::vector<uint8_t> record(buffer.begin(), buffer.begin() + 16);
      record.insert(record.end(), result.begin(), result.end());
      device_call(device, DEVICE_REQUEST_WRITE, 0, record.data(), static_cast<DWORD>(record.size()), nullptr, 0,
                  &status, &returned);
    }
  }
  return 0;
}
