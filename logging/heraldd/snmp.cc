// "snmp1": an SNMPv1 Trap-PDU per interface address of this host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "logging/heraldd/transports.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

constexpr int kMaxAgents = 16;
bool g_agents_read = false;
std::vector<uint32_t> g_agents;  // network byte order
int g_socket = -1;

// BER: tag, definite length (short form below 128), contents.
std::string tlv(unsigned char tag, const std::string& contents) {
  std::string out(1, static_cast<char>(tag));
  size_t n = contents.size();
  if (n < 128) {
    out.push_back(static_cast<char>(n));
  } else {
    std::string len;
    for (; n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(0x80 | len.size()));
    out += len;
  }
  return out + contents;
}

// An INTEGER-like value in the fewest two's-complement bytes.
std::string integer(unsigned char tag, int64_t value) {
  std::string bytes;
  for (;;) {
    bytes.insert(bytes.begin(), static_cast<char>(value & 0xFF));
    int64_t rest = value >> 8;
    bool sign = (bytes[0] & 0x80) != 0;
    if ((rest == 0 && !sign) || (rest == -1 && sign)) break;
    value = rest;
  }
  return tlv(tag, bytes);
}

std::string oid(std::initializer_list<uint32_t> arcs) {
  std::vector<uint32_t> a(arcs);
  std::string out(1, static_cast<char>(a[0] * 40 + a[1]));
  for (size_t i = 2; i < a.size(); ++i) {
    std::string enc;
    uint32_t v = a[i];
    enc.insert(enc.begin(), static_cast<char>(v & 0x7F));
    for (v >>= 7; v > 0; v >>= 7) enc.insert(enc.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    out += enc;
  }
  return tlv(0x06, out);
}

void read_agents() {
  if (g_agents_read) return;
  g_agents_read = true;
  alignas(ifreq) unsigned char buffer[1024];
  ifconf conf{sizeof buffer, reinterpret_cast<ifreq*>(buffer)};
  if (NTGetInterfaceList(&conf) != 0) return;
  for (int i = 0; i < conf.length / static_cast<int>(sizeof(ifreq)) && g_agents.size() < kMaxAgents; ++i) {
    uint32_t a = conf.req[i].addr.sin_addr.s_addr;
    if (a == htonl(INADDR_LOOPBACK)) continue;
    g_agents.push_back(a);
  }
}

}  // namespace

std::string snmp1_trap_packet(const std::string& community, uint32_t agent_address, uint32_t timeticks,
                              const std::string& message) {
  std::string agent(reinterpret_cast<const char*>(&agent_address), 4);
  std::string binding = tlv(0x30, oid({1, 3, 6, 1, 4, 1, 7351, 2, 1, 0}) + tlv(0x04, message));
  std::string pdu = oid({1, 3, 6, 1, 4, 1, 7351}) + tlv(0x40, agent) + integer(0x02, 6) + integer(0x02, 1) +
                    integer(0x43, timeticks) + tlv(0x30, binding);
  return tlv(0x30, integer(0x02, 0) + tlv(0x04, community) + tlv(0xA4, pdu));
}

bool herald_snmp1(const NOTIFY_LINE& line, const char* priority_name, const char* message) {
  read_agents();
  if (message == nullptr || message[0] == '\0') return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  const std::string& host = line.recipient.empty() ? std::string("127.0.0.1") : line.recipient;
  if (isdigit(static_cast<unsigned char>(host[0]))) {
    if (inet_aton(host.c_str(), &to.sin_addr) == 0) return false;
  } else {
    NETDB_HOST entry;
    if (netdb_gethostbyname(host.c_str(), &entry, nullptr) == 0 || entry.count == 0) {
      log_numbered("401 Internal error: can't lookup host %s: %m", host.c_str());
      return false;
    }
    to.sin_addr.s_addr = entry.addresses[0];
  }
  long port = 162;
  if (!line.args[0].empty()) {
    char* end = nullptr;
    port = strtol(line.args[0].c_str(), &end, 10);
    if (*end != '\0' || port < 1 || port > 65535) return false;
  }
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::string community = line.args[1];
  if (community.empty()) {
    char value[256];
    community = config_get_string("heraldd.snmp_community", "tarnel", value, sizeof value);
  }
  if (g_socket < 0) {
    g_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (g_socket < 0) {
      log_numbered("401 Internal error: can't open socket!");
      return false;
    }
  }
  // With no address besides the loopback no trap can carry an agent
  // address: that is a failure, not a success.
  if (g_agents.empty()) return false;
  uint32_t ticks = GetTickCount() / 1000;
  for (uint32_t agent : g_agents) {
    std::string packet = snmp1_trap_packet(community, agent, ticks, message);
    if (sendto(g_socket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) {
      log_numbered("401 Internal error: network error - can't send trap!");
      return false;
    }
  }
  return true;
}

bool herald_fail(const NOTIFY_LINE&, const char*, const char*) { return false; }

void herald_transports_reset() {
  g_agents_read = false;
  g_agents.clear();
  if (g_socket >= 0) close(g_socket);
  g_socket = -1;
  herald_audio_reset();
}

}  // namespace ostrel
