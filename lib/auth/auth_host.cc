// This host's identity (name and first address) and the name lookups of the
// schemes. Tests pin the identity so key files can be made for a known host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/resolver.h"

namespace ostrel {
namespace {

std::mutex identity_lock;
bool identity_pinned = false;
std::string pinned_name, pinned_address;

}  // namespace

void auth_set_host_identity(const char* name, const char* address) {
  std::lock_guard<std::mutex> g(identity_lock);
  identity_pinned = name && address;
  pinned_name = name ? name : "";
  pinned_address = address ? address : "";
}

bool auth_resolve_ipv4(const char* host, unsigned int* address) {
  uint32_t found = 0;
  if (!host || !*host || resolver_lookup(host, &found, 1) < 1) return false;
  *address = found;
  return true;
}

bool auth_host_identity(char* name, size_t name_size, char* address, size_t address_size) {
  {
    std::lock_guard<std::mutex> g(identity_lock);
    if (identity_pinned) {
      auth_copy(name, name_size, pinned_name.c_str());
      auth_copy(address, address_size, pinned_address.c_str());
      return true;
    }
  }
  char host[257];
  if (::gethostname(host, sizeof host) != 0) return false;
  host[sizeof host - 1] = '\0';
  unsigned int a;
  if (!auth_resolve_ipv4(host, &a)) return false;
  char dotted[INET_ADDRSTRLEN];
  struct in_addr in;
  in.s_addr = a;
  if (!inet_ntop(AF_INET, &in, dotted, sizeof dotted)) return false;
  auth_copy(name, name_size, host);
  auth_copy(address, address_size, dotted);
  return true;
}

}  // namespace ostrel
