// The reverse check of a TR_ENDPOINT: a name that the address claims in the
// reverse zone is only believed when it resolves back to that address.
#include <arpa/inet.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/dotted.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"

namespace ostrel {

namespace {

std::atomic<bool> reverse_lookup{false};
std::atomic<bool> allow_mismatch{false};

constexpr int MAX_FORWARD = 32;

}  // namespace

void tr_load_reverse_config() {
  reverse_lookup = config_get_bool("reverse_lookup", true);
  allow_mismatch = config_get_bool("reverse_lookup_allow_mismatch", false);
}

bool tr_reverse_lookup_on() { return reverse_lookup; }
bool tr_reverse_mismatch_allowed() { return allow_mismatch; }

// No extra check is defined; asked for it, the check fails.
int tr_endpoint_extra(TR_ENDPOINT* endpoint, int flags) {
  return (flags & (TR_EP_FILL_IF | TR_EP_EXTRA)) ? -1 : 0;
}

int tr_endpoint(TR_ENDPOINT* endpoint, int flags) {
  int result = 0;
  if (flags & TR_EP_CLEAR_IF) {
    endpoint->ifaddr = 0;
    endpoint->ifname[0] = '\0';
  } else {
    if ((flags & TR_EP_EXTRA) && tr_endpoint_extra(endpoint, flags) != 0) result = -1;
    if ((flags & TR_EP_FILL_IF) && endpoint->ifname[0] == '\0' && tr_endpoint_ifname(endpoint) != 0) {
      result = -1;
    }
  }
  if (!(flags & TR_EP_REVERSE)) return result;

  char dotted[INET_ADDRSTRLEN];
  dotted_quad(endpoint->address.sin_addr.s_addr, dotted);
  const char* candidate = nullptr;  // none: the address is the name
  char reverse_name[257];
  uint32_t address = endpoint->address.sin_addr.s_addr;
  if (reverse_lookup && resolver_reverse(address, reverse_name, sizeof reverse_name)) {
    uint32_t forward[MAX_FORWARD];
    int n = resolver_lookup(reverse_name, forward, MAX_FORWARD);
    if (n == 0) {
      log_numbered("310 %s %s: can't verify reverse address", reverse_name, dotted);
    } else {
      bool match = false;
      for (int i = 0; i < n; i++) match = match || forward[i] == address;
      if (match) {
        candidate = reverse_name;
      } else {
        char first[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &forward[0], first, sizeof first);
        if (allow_mismatch) {
          log_numbered("310 %s %s: can't verify reverse address - mismatched reverse lookup: %s",
                       reverse_name, dotted, first);
        } else {
          log_numbered("503 %s %s: reverse address %s doesn't match", reverse_name, dotted, first);
          if (flags & TR_EP_STRICT) result = -1;
        }
      }
    }
  }
  if (candidate == nullptr) {
    // The usual name of an endpoint: kept in the endpoint itself.
    tr_endpoint_free_name(endpoint);
    static_assert(sizeof endpoint->dotted >= INET_ADDRSTRLEN);
    memcpy(endpoint->dotted, dotted, sizeof endpoint->dotted);
    endpoint->hostname = endpoint->dotted;
    return result;
  }
  char* copy = strdup(candidate);
  if (copy == nullptr) return -1;
  tr_endpoint_free_name(endpoint);
  endpoint->hostname = copy;
  return result;
}

void tr_endpoint_free_name(TR_ENDPOINT* endpoint) {
  if (endpoint->hostname != endpoint->dotted) free(endpoint->hostname);
  endpoint->hostname = nullptr;
}

}  // namespace ostrel
