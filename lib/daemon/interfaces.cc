// The interface list, read from the registry's interface bindings.
#include "lib/daemon/interfaces.h"

#include <arpa/inet.h>
#include <errno.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"
#include "platform/system/registry.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

constexpr const char* LINKAGE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Linkage";
constexpr DWORD REG_VALUE_ROOM = 256;
constexpr DWORD CACHE_MS = 2000;
constexpr int OPERATION_NOT_SUPPORTED = 45;

std::mutex cache_mutex;
alignas(ifreq) unsigned char cache_buffer[IFCONF_BYTES];
ifconf cache{0, reinterpret_cast<ifreq*>(cache_buffer)};
bool cache_valid = false;
DWORD cache_time = 0;
std::atomic<unsigned long> refreshes{0};
// The cached list's version, 0 while none is valid: a new one whenever a
// reading finds the list changed, so that a reader that keeps a copy
// (getinterfacelist_since) copies it only then; with the time of the
// last reading, readable without the lock.
std::atomic<uint64_t> cache_version{0};
std::atomic<DWORD> cache_time_seen{0};
uint64_t versions_given = 0;

// The list held by interfaces_hold_list; held_length 0 while none is held.
alignas(ifreq) unsigned char held_buffer[IFCONF_BYTES];
std::atomic<int> held_length{0};

void set_ifreq_address(ifreq* req, uint32_t address) {
  memset(&req->addr, 0, sizeof req->addr);
  req->addr.sin_family = AF_INET;
  req->addr.sin_addr.s_addr = address;
}

}  // namespace

int GetCardIfreq(int code, const char* card, ifreq* req) {
  const char* value;
  switch (code) {
    case CARD_ADDRESS: value = "IPAddress"; break;
    case CARD_MASK: value = "SubnetMask"; break;
    case CARD_GATEWAY: value = "DefaultGateway"; break;
    default:
      log_numbered("401 Internal error: GetCardIfreq, invalid command code: %d", code);
      return -1;
  }
  if (strcmp(card, "lo0") == 0) {
    uint32_t loop[] = {htonl(0x7F000001u), htonl(0xFFFFFF00u), 0};
    memset(req, 0, sizeof *req);
    snprintf(req->name, sizeof req->name, "%s", card);
    set_ifreq_address(req, loop[code - 1]);
    return 0;
  }
  if (strlen(card) >= sizeof req->name) {
    log_numbered("401 Internal error: GetCardIfreq, card name %s too long", card);
    return -1;
  }
  char path[128];
  int n = snprintf(path, sizeof path, "SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters\\Tcpip", card);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
    log_numbered("401 Internal error: GetCardIfreq, registry path too long");
    return -1;
  }
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    log_numbered("401 Internal error: GetCardIfreq, failed to open registry path %s with error #:%d", path,
                 static_cast<int>(rc));
    return -1;
  }
  char data[REG_VALUE_ROOM + 1];
  DWORD size = REG_VALUE_ROOM;
  DWORD type = 0;
  rc = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    log_numbered("401 Internal error: CardConfig, failed to query value %s for path %s with error #:%d", value,
                 path, static_cast<int>(rc));
    return -1;
  }
  data[size < REG_VALUE_ROOM ? size : REG_VALUE_ROOM] = '\0';
  uint32_t address = 0;
  in_addr in;
  if (data[0] != '\0' && inet_aton(data, &in) != 0) address = in.s_addr;
  memset(req, 0, sizeof *req);
  snprintf(req->name, sizeof req->name, "%s", card);
  set_ifreq_address(req, address);
  return 0;
}

int NTGetInterfaceList(ifconf* conf) {
  if (int held = held_length.load(); held > 0) {
    if (conf->length < held) {
      log_numbered("401 Internal error: NTGetInterfaceList: insufficient space for listing interfaces");
      return -1;
    }
    memcpy(conf->req, held_buffer, held);
    conf->length = held;
    return 0;
  }
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, LINKAGE_KEY, 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) {
    log_numbered("401 Internal error: NTGetInterfaceList, failed to open key %s with error #:%d", LINKAGE_KEY,
                 static_cast<int>(rc));
    return -1;
  }
  char bind[REG_VALUE_ROOM + 2];
  DWORD size = REG_VALUE_ROOM;
  DWORD type = 0;
  rc = RegQueryValueExA(key, "Bind", nullptr, &type, reinterpret_cast<BYTE*>(bind), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    log_numbered("401 Internal error: NTGetInterfaceList, failed to query value %s for path %s with error #:%d",
                 "Bind", LINKAGE_KEY, static_cast<int>(rc));
    return -1;
  }
  if (size > REG_VALUE_ROOM) size = REG_VALUE_ROOM;
  bind[size] = '\0';
  bind[size + 1] = '\0';

  int used = 0;
  auto next_entry = [&]() -> ifreq* {
    if (conf->length - used < static_cast<int>(sizeof(ifreq))) {
      log_numbered("401 Internal error: NTGetInterfaceList: insufficient space for listing interfaces");
      return nullptr;
    }
    ifreq* req = reinterpret_cast<ifreq*>(reinterpret_cast<char*>(conf->req) + used);
    return req;
  };
  for (const char* s = bind; s < bind + size && *s != '\0'; s += strlen(s) + 1) {
    if (s[0] != '\\') continue;
    const char* second = strchr(s + 1, '\\');
    if (second == nullptr) continue;
    ifreq* req = next_entry();
    if (req == nullptr) return -1;
    if (GetCardIfreq(CARD_ADDRESS, second + 1, req) != 0) return -1;
    used += sizeof(ifreq);
  }
  ifreq* req = next_entry();
  if (req == nullptr) return -1;
  GetCardIfreq(CARD_ADDRESS, "lo0", req);
  used += sizeof(ifreq);
  conf->length = used;
  return 0;
}

int UnixNetworkIoctl(unsigned long command, void* argument) {
  switch (command) {
    case UNIX_SIOCGIFCONF:
      return NTGetInterfaceList(static_cast<ifconf*>(argument));
    case UNIX_SIOCGIFADDR:
    case UNIX_SIOCGIFNETMASK: {
      ifreq* req = static_cast<ifreq*>(argument);
      char name[sizeof req->name + 1];
      memcpy(name, req->name, sizeof req->name);
      name[sizeof req->name] = '\0';
      return GetCardIfreq(command == UNIX_SIOCGIFADDR ? CARD_ADDRESS : CARD_MASK, name, req);
    }
    default:
      log_numbered("401 Internal error: UnixNetworkIoctl, invalid command: %d", static_cast<int>(command));
      errno = OPERATION_NOT_SUPPORTED;
      return -1;
  }
}

namespace {

// Reads the list again when the cache holds none or one older than
// CACHE_MS (under cache_mutex); -1 when it cannot be read.
int refresh_cache_locked(DWORD now) {
  if (cache_valid && now - cache_time < CACHE_MS) return 0;
  alignas(ifreq) unsigned char before[IFCONF_BYTES];
  int before_length = cache_valid ? cache.length : -1;
  if (before_length > 0) memcpy(before, cache_buffer, static_cast<size_t>(before_length));
  cache.length = IFCONF_BYTES;
  int rc = flavour_is_native() ? NTGetInterfaceList(&cache) : UnixNetworkIoctl(UNIX_SIOCGIFCONF, &cache);
  refreshes++;
  if (rc != 0) {
    cache_valid = false;
    cache_version.store(0, std::memory_order_release);
    return -1;
  }
  cache_valid = true;
  cache_time = now;
  cache_time_seen.store(now, std::memory_order_relaxed);
  if (before_length != cache.length || memcmp(before, cache_buffer, static_cast<size_t>(cache.length)) != 0 ||
      cache_version.load(std::memory_order_relaxed) == 0)
    cache_version.store(++versions_given, std::memory_order_release);
  return 0;
}

// Copies what fits of the cached list into conf (under cache_mutex).
void copy_cache_locked(ifconf* conf) {
  int n = conf->length < cache.length ? conf->length : cache.length;
  n -= n % static_cast<int>(sizeof(ifreq));
  if (n < 0) n = 0;
  memcpy(conf->req, cache.req, n);
  conf->length = n;
}

}  // namespace

int getinterfacelist(ifconf* conf) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  if (refresh_cache_locked(GetTickCount()) != 0) return -1;
  copy_cache_locked(conf);
  return 0;
}

int getinterfacelist_since(ifconf* conf, int room, uint64_t* version) {
  DWORD now = GetTickCount();
  uint64_t current = cache_version.load(std::memory_order_acquire);
  if (current != 0 && current == *version && now - cache_time_seen.load(std::memory_order_relaxed) < CACHE_MS)
    return 0;
  std::lock_guard<std::mutex> lock(cache_mutex);
  if (refresh_cache_locked(now) != 0) {
    *version = 0;
    return -1;
  }
  current = cache_version.load(std::memory_order_relaxed);
  if (current != *version) {
    conf->length = room;
    copy_cache_locked(conf);
    *version = current;
  }
  return 0;
}

void interfaces_reset() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache_valid = false;
  cache_version.store(0, std::memory_order_release);
  held_length.store(0);
}

int interfaces_hold_list() {
  if (held_length.load() > 0) return 0;
  ifconf conf{IFCONF_BYTES, reinterpret_cast<ifreq*>(held_buffer)};
  if (NTGetInterfaceList(&conf) != 0) return -1;
  held_length.store(conf.length);
  return 0;
}

unsigned long interfaces_refresh_count() { return refreshes; }

uint32_t ifaddr(const char* name) {
  alignas(ifreq) unsigned char buffer[IFCONF_BYTES];
  ifconf conf{IFCONF_BYTES, reinterpret_cast<ifreq*>(buffer)};
  if (NTGetInterfaceList(&conf) == 0) {
    int count = conf.length / static_cast<int>(sizeof(ifreq));
    for (int i = 0; i < count; i++) {
      if (strncmp(conf.req[i].name, name, sizeof conf.req[i].name) == 0 && strlen(name) < sizeof conf.req[i].name) {
        return conf.req[i].addr.sin_addr.s_addr;
      }
    }
  }
  errno = EINVAL;
  return 0xFFFFFFFFu;
}

int ifaddrlist(uint32_t** addresses) {
  alignas(ifreq) unsigned char buffer[IFCONF_BYTES];
  ifconf conf{IFCONF_BYTES, reinterpret_cast<ifreq*>(buffer)};
  if (getinterfacelist(&conf) != 0) return -1;
  int count = conf.length / static_cast<int>(sizeof(ifreq));
  uint32_t* array = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * (count > 0 ? count : 1)));
  if (array == nullptr) return -1;
  int n = 0;
  for (int i = 0; i < count && n < 64; i++) {
    uint32_t a = conf.req[i].addr.sin_addr.s_addr;
    if (a != 0) array[n++] = a;
  }
  *addresses = array;
  return n;
}

int tr_endpoint_ifname(TR_ENDPOINT* endpoint) {
  alignas(ifreq) unsigned char buffer[IFCONF_BYTES];
  ifconf conf{IFCONF_BYTES, reinterpret_cast<ifreq*>(buffer)};
  int count = 0;
  if (getinterfacelist(&conf) == 0) count = conf.length / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < count; i++) {
    if (conf.req[i].addr.sin_addr.s_addr != endpoint->ifaddr) continue;
    char name[16];
    memcpy(name, conf.req[i].name, 15);
    name[15] = '\0';
    char* colon = strchr(name, ':');
    if (colon != nullptr) {
      *colon = '\0';
      for (int j = 0; j < count; j++) {
        if (strncmp(conf.req[j].name, name, 16) == 0) {
          endpoint->ifaddr = conf.req[j].addr.sin_addr.s_addr;
          break;
        }
      }
    }
    memcpy(endpoint->ifname, name, sizeof endpoint->ifname);
    return 0;
  }
  char text[INET_ADDRSTRLEN];
  in_addr in{endpoint->ifaddr};
  inet_ntop(AF_INET, &in, text, sizeof text);
  log_numbered("401 Internal error: Failed to find interface name for address %s", text);
  return -1;
}

}  // namespace ostrel
