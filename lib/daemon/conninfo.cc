// Connection information: building the record of an accepted connection,
// the proxy's own destination, the transparency lookup and the outbound
// connect.
#include "lib/daemon/conninfo.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/daemon/addrmap.h"
#include "lib/daemon/config.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/dotted.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "platform/files/device.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "platform/system/registry.h"

namespace ostrel {

namespace {

constexpr int MAX_ADDRESSES = 32;

std::once_flag getsockname_switch_once;
bool report_getsockname = false;
std::atomic<unsigned long> round_robin{0};
std::atomic<bool> round_robin_started{false};
// The driver's absence has been logged since the device last opened: one
// line per absence, not one per connection.
std::atomic<bool> driver_absence_logged{false};
// The device has opened in this process: a later absence is a failure.
std::atomic<bool> driver_seen{false};
// The unit had the driver installed when the proxy noted it at its start.
std::atomic<bool> driver_noted{false};
// When a look found the device's name absent (steady clock, ms; 0: the
// last look found it, or none was made), on a unit without the driver.
std::atomic<int64_t> device_absent_since{0};

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count();
}

// Whether the device is served, for a lookup. Where the driver is known
// (installed at the start, or reached by this process) every lookup looks,
// as its absence there is a fault to tell at once. On a unit without it a
// look that found no device holds for DEVICE_ABSENT_HOLD_MS, so that a
// stream of connections does not look at the name once each.
bool device_served_for_lookup() {
  bool known = driver_seen.load(std::memory_order_relaxed) || driver_noted.load(std::memory_order_relaxed);
  int64_t now = steady_ms();
  if (!conninfo_device_look_due(known, device_absent_since.load(std::memory_order_relaxed), now)) return false;
  bool served = device_served(VPN_DEVICE_NAME);
  device_absent_since.store(served || known ? 0 : std::max<int64_t>(now, 1), std::memory_order_relaxed);
  return served;
}

void free_endpoint(TR_ENDPOINT* endpoint) { tr_endpoint_free_name(endpoint); }

// The name of a copied endpoint: its own dotted text, or a copy of its own.
void copy_name(TR_ENDPOINT* target, const TR_ENDPOINT* source) {
  if (source->hostname == source->dotted)
    target->hostname = target->dotted;
  else
    target->hostname = source->hostname ? strdup(source->hostname) : nullptr;
}

}  // namespace

void conninfo_reset() {
  report_getsockname = false;
  round_robin_started = false;
  driver_absence_logged = false;
  driver_seen = false;
  driver_noted = false;
  device_absent_since = 0;
}

bool conninfo_device_look_due(bool driver_known, int64_t absent_since_ms, int64_t now_ms) {
  if (driver_known || absent_since_ms == 0) return true;
  // A clock that went back counts as time gone by.
  return now_ms < absent_since_ms || now_ms - absent_since_ms >= DEVICE_ABSENT_HOLD_MS;
}

bool vpn_driver_installed() {
  if (device_served(VPN_DEVICE_NAME)) return true;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VPN_SERVICE_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

void tr_note_driver() {
  if (vpn_driver_installed()) {
    driver_noted = true;
    return;
  }
  log_numbered("110 No packet driver installed: connections are served non-transparently");
}

int getrealdest(REALDEST_QUERY* query) {
  // While the driver is absent, a look at its device's name (no socket, no
  // connection) tells the lookups so.
  HANDLE device = device_served_for_lookup() ? CreateFileA(VPN_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, 0,
                                                         nullptr, OPEN_EXISTING, 0, nullptr)
                                           : INVALID_HANDLE_VALUE;
  if (device == INVALID_HANDLE_VALUE) {
    errno = ENOENT;
    // Without an installed driver this is how the unit works (said once at
    // start); with one, its absence is a failure.
    if (!driver_absence_logged.exchange(true) && (driver_seen.load() || vpn_driver_installed()))
      log_numbered("301 Internal warning: failed to open vpn driver, resorting to non-transparency");
    query->answer = query->local_address;
    return 0;
  }
  if (driver_absence_logged.load(std::memory_order_relaxed)) driver_absence_logged = false;
  if (!driver_seen.load(std::memory_order_relaxed)) driver_seen = true;
  // The driver takes both addresses and ports in host byte order.
  uint32_t request[3];
  request[0] = ntohl(query->client_address);
  request[1] = ntohl(query->local_address);
  uint16_t ports[2] = {ntohs(query->client_port), ntohs(query->local_port)};
  memcpy(&request[2], ports, sizeof ports);
  uint32_t answer = 0;
  DWORD returned = 0;
  if (!DeviceIoControl(device, VPN_IOCTL_TRANSPARENCY_LOOKUP, request, sizeof request, &answer, sizeof answer,
                       &returned, nullptr) ||
      returned != sizeof answer) {
    DWORD code = GetLastError();
    errno = EIO;
    CloseHandle(device);
    log_numbered("401 Internal error: getrealdest failed to acquire real address error # %d", static_cast<int>(code));
    return -1;
  }
  query->answer = answer != 0 ? answer : query->local_address;
  CloseHandle(device);
  return 0;
}

int tr_get_conn_info(int socket, CONN_INFO* info) {
  int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return tr_get_conn_info_kept_alive(socket, info);
}

int tr_get_conn_info_kept_alive(int socket, CONN_INFO* info) { return tr_get_conn_info_accepted(socket, nullptr, info); }

namespace {
struct KeptInterfaces {
  alignas(ifreq) unsigned char buffer[IFCONF_BYTES];
  ifconf conf{IFCONF_BYTES, reinterpret_cast<ifreq*>(buffer)};
  uint64_t version = 0;
};
}  // namespace

int tr_get_conn_info_accepted(int socket, const sockaddr_in* peer, CONN_INFO* info) {
  tr_reload_maps();
  memset(info, 0, sizeof *info);

  socklen_t length = sizeof info->source.address;
  if (peer != nullptr && peer->sin_family == AF_INET) {
    info->source.address = *peer;
  } else if (getpeername(socket, reinterpret_cast<sockaddr*>(&info->source.address), &length) != 0) {
    return -2;
  }
  if (tr_endpoint(&info->source, TR_EP_REVERSE | TR_EP_STRICT) != 0) return -1;

  length = sizeof info->local;
  int rc = getsockname(socket, reinterpret_cast<sockaddr*>(&info->local), &length);
  if (rc != 0 || info->local.sin_family != AF_INET || info->local.sin_addr.s_addr == 0) {
    std::call_once(getsockname_switch_once,
                   [] { report_getsockname = config_get_bool("report_getsockname_failures", false); });
    if (report_getsockname) {
      log_numbered("301 Internal warning: getsockname returned %d, and also returned an address of %d/0/%d with length %d!",
                   rc, info->local.sin_family, ntohs(info->local.sin_port), static_cast<int>(length));
    }
    if (errno == 0) errno = EINVAL;
    return -2;
  }

  // The thread's copy of the interface list, copied again only when the
  // list has changed.
  thread_local KeptInterfaces kept;
  if (getinterfacelist_since(&kept.conf, IFCONF_BYTES, &kept.version) != 0) return -1;
  const ifconf& conf = kept.conf;
  int count = conf.length / static_cast<int>(sizeof(ifreq));
  info->source.ifaddr = info->local.sin_addr.s_addr;
  int found = -1;
  for (int i = 0; i < count && found < 0; i++) {
    if (conf.req[i].addr.sin_addr.s_addr == info->source.ifaddr) found = i;
  }
  if (found < 0) {
    log_numbered("401 Internal error: Call arrived on an interface (%s) which is not configured.",
                 dotted_quad_string(info->source.ifaddr).c_str());
    errno = EADDRNOTAVAIL;
    return -1;
  }
  memcpy(info->source.ifname, conf.req[found].name, 15);
  info->source.ifname[15] = '\0';

  REALDEST_QUERY query{};
  query.protocol = IPPROTO_TCP;
  query.client_address = info->source.address.sin_addr.s_addr;
  query.client_port = info->source.address.sin_port;
  query.local_address = info->local.sin_addr.s_addr;
  query.local_port = info->local.sin_port;
  if (getrealdest(&query) != 0) return -1;
  info->local.sin_addr.s_addr = query.answer;

  tr_lookup_spec(&info->source, IPPROTO_TCP, true, tr_interfaces);
  memset(info->reserved, 0, sizeof info->reserved);

  char name[257];
  const char* destination_name = nullptr;
  if (info->local.sin_addr.s_addr == info->source.ifaddr && getmyFQDN(name, sizeof name) == 0) {
    destination_name = name;
  }
  if (tr_map_address(&info->local, destination_name, IPPROTO_TCP, &info->destination) != 0) return -1;

  info->flags |= CI_FORWARDED;
  info->flags &= ~CI_DEST_LOCAL;
  uint32_t destination = info->destination.address.sin_addr.s_addr;
  for (int i = 0; i < count; i++) {
    if (conf.req[i].addr.sin_addr.s_addr != destination) continue;
    if (destination == info->local.sin_addr.s_addr && info->destination.address.sin_port == info->local.sin_port) {
      info->flags &= ~CI_FORWARDED;
    }
    info->flags |= CI_DEST_LOCAL;
    break;
  }
  return 0;
}

int tr_set_dest(CONN_INFO* info, const char* host, const char* port) {
  if (port != nullptr && port[0] != '\0') {
    char* end = nullptr;
    errno = 0;
    long value = strtol(port, &end, 10);
    if (end != port && *end == '\0') {
      if (value < 0 || value > 65535 || errno != 0) {
        errno = EINVAL;
        return -1;
      }
      info->local.sin_port = htons(static_cast<uint16_t>(value));
    } else {
      servent entry, *result = nullptr;
      char scratch[1024];
      if (getservbyname_r(port, "tcp", &entry, scratch, sizeof scratch, &result) != 0 || result == nullptr) {
        errno = ENOENT;
        return -1;
      }
      info->local.sin_port = static_cast<uint16_t>(result->s_port);
    }
  }
  const char* name = nullptr;
  in_addr a;
  if (inet_aton(host, &a) != 0) {
    info->local.sin_addr = a;
  } else {
    uint32_t addresses[MAX_ADDRESSES];
    int n = resolver_lookup(host, addresses, MAX_ADDRESSES);
    if (n == 0) {
      errno = EHOSTUNREACH;
      char safe[300];
      strnsafe(safe, host, sizeof safe, strlen(host));
      log_numbered("308 Warning: can't lookup host %s", safe);
      return -1;
    }
    unsigned long index = 0;
    if (n > 1) {
      bool expected = false;
      if (round_robin_started.compare_exchange_strong(expected, true)) round_robin = getpid();
      index = (++round_robin) % static_cast<unsigned long>(n);
    }
    info->local.sin_addr.s_addr = addresses[index];
    name = host;
  }
  info->local.sin_family = AF_INET;
  free_endpoint(&info->destination);
  memset(&info->destination, 0, sizeof info->destination);
  if (tr_map_address(&info->local, name, IPPROTO_TCP, &info->destination) != 0) return -1;
  info->flags |= CI_FORWARDED;
  if (thissystem_addr(info->destination.address.sin_addr.s_addr)) {
    info->flags |= CI_DEST_LOCAL;
  } else {
    info->flags &= ~CI_DEST_LOCAL;
  }
  return 0;
}

void tr_free_conn_info(CONN_INFO* info) {
  free_endpoint(&info->source);
  free_endpoint(&info->destination);
  memset(info, 0, sizeof *info);
}

void tr_copy_conn_info(CONN_INFO* target, const CONN_INFO* source) {
  memcpy(target, source, sizeof *target);
  copy_name(&target->source, &source->source);
  copy_name(&target->destination, &source->destination);
}

int tr_connect(int socket, const TR_ENDPOINT* destination, const void* reserved) {
  if (destination == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (destination->ifaddr != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = destination->ifaddr;
    if (bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
  }
  return connect_nonlocal(socket, reinterpret_cast<const sockaddr*>(&destination->address),
                          sizeof destination->address);
}

int connect_nonlocal(int socket, const sockaddr* address, socklen_t length) {
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(address);
    int port = ntohs(sin->sin_port);
    uint32_t a = sin->sin_addr.s_addr;
    bool allowed = (port >= 8000 && port <= 8999) || (a != 0 && !thissystem_addr(a));
    if (!allowed) {
      log_numbered("515 User attempted to connect to %s port %d", dotted_quad_string(a).c_str(), port);
      errno = EINVAL;
      return -1;
    }
  } else {
    log_numbered("515 User attempted to connect to af=%d port %s", address->sa_family, "??");
    errno = EINVAL;
    return -1;
  }
  if (connect(socket, address, length) != 0) return -1;
  int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  return 0;
}

}  // namespace ostrel
