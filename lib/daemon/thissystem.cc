// Whether an address, a peer or a name is this host, this host's fully
// qualified name, and the white-space helpers.
#include <arpa/inet.h>
#include <errno.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "platform/net/peer.h"

namespace ostrel {

namespace {

std::recursive_mutex host_mutex;
uint32_t* host_addresses = nullptr;
int host_count = -1;  // -1: not built
std::string last_name;
bool last_valid = false;
int last_result = 0;
char host_name[257];
bool host_name_read = false;

std::mutex fqdn_mutex;
char fqdn[256];
// Set once fqdn holds the name, which then never changes: the readers that
// follow (one for every connection to this host) take no lock.
std::atomic<bool> fqdn_read{false};

bool always_this_host(uint32_t address) {
  uint32_t h = ntohl(address);
  return address == 0 || (h >> 24) == 127;
}

// Moved on each time the address array is built; 0 while there is none.
// A thread that asks about addresses keeps its own copy of the array with
// the number it was copied at, and takes the lock only when that changed.
std::atomic<uint64_t> host_generation{0};
uint64_t host_builds = 0;  // under host_mutex

// Builds the address array when absent; false when that fails.
bool build_addresses() {
  if (host_count >= 0) return true;
  uint32_t* array = nullptr;
  int n = ifaddrlist(&array);
  if (n < 0) return false;
  host_addresses = array;
  host_count = n;
  host_generation.store(++host_builds, std::memory_order_release);
  return true;
}

void drop_addresses() {
  host_generation.store(0, std::memory_order_release);
  free(host_addresses);
  host_addresses = nullptr;
  host_count = -1;
}

struct KeptAddresses {
  uint64_t generation = 0;
  std::vector<uint32_t> addresses;
};

bool in_array(uint32_t address) {
  if (always_this_host(address)) return true;
  for (int i = 0; i < host_count; i++) {
    if (host_addresses[i] == address) return true;
  }
  return false;
}

}  // namespace

bool thissystem_config_test(const char* name) {
  resolver_defer_settings(true);
  bool result = thissystem(name, 0) == 1;
  resolver_defer_settings(false);
  return result;
}

void thissystem_init() { config_set_this_system_test(thissystem_config_test); }

int thissystem_addr(uint32_t address) {
  if (always_this_host(address)) return 1;
  // Asked on every connect: the thread's copy while the array is the one
  // it was copied from.
  thread_local KeptAddresses kept;
  uint64_t generation = host_generation.load(std::memory_order_acquire);
  if (generation == 0 || generation != kept.generation) {
    std::lock_guard<std::recursive_mutex> lock(host_mutex);
    if (!build_addresses()) return 0;
    kept.addresses.assign(host_addresses, host_addresses + host_count);
    kept.generation = host_generation.load(std::memory_order_relaxed);
  }
  for (uint32_t a : kept.addresses)
    if (a == address) return 1;
  return 0;
}

int thissystem_local_peer(int socket) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return 0;
  if (peer.ss_family == AF_UNIX) return 1;
  if (peer.ss_family == AF_INET) {
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(&peer);
    if (thissystem_addr(sin->sin_addr.s_addr)) return 1;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text);
    log_numbered("512 Unauthorized remote connect attempt from host %s", text);
    return 0;
  }
  log_numbered("512 Unauthorized remote connect attempt from host %s", "??");
  return 0;
}

bool thissystem_trusted_peer(int socket, long* uid) {
  LOOPBACK_PEER owner;
  *uid = sys_peer_owner(socket, &owner) ? static_cast<long>(owner.uid) : -1;
  return *uid == 0 || *uid == static_cast<long>(geteuid());
}

int thissystem(const char* name, int refresh) {
  if (name == nullptr) return 0;
  std::lock_guard<std::recursive_mutex> lock(host_mutex);
  if (!refresh && last_valid && last_name == name) return last_result;
  if (strcasecmp(name, "localhost") == 0) return 1;
  last_valid = false;
  if (refresh) drop_addresses();
  if (!build_addresses()) return -1;
  if (!host_name_read || refresh) {
    char buffer[257] = {0};
    if (::gethostname(buffer, sizeof buffer - 1) == 0) {
      memcpy(host_name, buffer, sizeof host_name);
      host_name_read = true;
    }
  }
  int result = 0;
  in_addr a;
  if (host_name_read && strcasecmp(host_name, name) == 0) {
    result = 1;
  } else if (inet_aton(name, &a) != 0) {
    result = in_array(a.s_addr) ? 1 : 0;
  } else {
    uint32_t addresses[32];
    int n = resolver_lookup(name, addresses, 32);
    for (int i = n - 1; i >= 0 && result == 0; i--) {
      if (in_array(addresses[i])) result = 1;
    }
  }
  last_name = name;
  last_valid = true;
  last_result = result;
  return result;
}

int getmyFQDN(char* buffer, size_t size) {
  if (!fqdn_read.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(fqdn_mutex);
    if (!fqdn_read.load(std::memory_order_relaxed)) {
      char name[256] = {0};
      if (::gethostname(name, sizeof name - 1) != 0) return -1;
      snprintf(fqdn, sizeof fqdn, "%s", name);
      NETDB_HOST* host = new NETDB_HOST;
      if (netdb_gethostbyname(name, host, nullptr)) snprintf(fqdn, sizeof fqdn, "%.255s", host->name);
      delete host;
      fqdn_read.store(true, std::memory_order_release);
    }
  }
  if (size == 0) return 0;
  // Asked for every connection to this host: a plain copy, cut to size.
  size_t n = strnlen(fqdn, size - 1);
  memcpy(buffer, fqdn, n);
  buffer[n] = '\0';
  return 0;
}

char* skip_white(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0' && *p < 128 && isspace(*p)) p++;
  return const_cast<char*>(reinterpret_cast<const char*>(p));
}

char* trim_white(char* text) {
  char* end = text + strlen(text);
  while (end > text) {
    unsigned char c = static_cast<unsigned char>(end[-1]);
    if (c >= 128 || !isspace(c)) break;
    end--;
  }
  *end = '\0';
  return end;
}

}  // namespace ostrel
