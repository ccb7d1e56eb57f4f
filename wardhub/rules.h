// The rule model: locations, destinations, limits, thresholds and rules,
// the lookup indexes that find the candidate rules of a request, service
// matching, and the helpers the rules grammar uses (netmasks, host lookups,
// Ethernet addresses).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "wardhub/users.h"

namespace ostrel {

constexpr int AD_ALL = 1;
constexpr int AD_NET = 2;
constexpr int AD_HOST = 3;

constexpr int AD_MACADDR = 0x01;
constexpr int AD_ATSIGN = 0x02;

struct gwloc {
  int type = AD_ALL;
  uint32_t address = 0;    // host byte order; 0 when given by name only
  uint32_t netmask = 0;
  uint32_t interface = 0;  // firewall interface the location is tied to, 0 any
  std::string name;        // host or domain name, empty for none
  uint8_t ether[6] = {};
  int flags = 0;
  int use = 0;
  gwloc();
  gwloc(const gwloc& other);
  ~gwloc();
  gwloc& operator=(const gwloc&) = delete;
};

// One threshold of a rule; the first element of a list holds the list's use
// count (-1 for the default list, never freed). The event fields belong to
// the threshold counting.
struct gwthr {
  int tries = 0;
  int period = 0;
  void* window_start = nullptr;
  int use = 0;
  void* ring = nullptr;
  gwthr* next = nullptr;
};

constexpr int LIM_USERS = 0x01;
constexpr int LIM_NOT_USERS = 0x02;
constexpr int LIM_GROUPS = 0x04;
constexpr int LIM_NOT_GROUPS = 0x08;
constexpr int LIM_NOAUTH = 0x10;

struct gwlim {
  std::vector<std::string> services;
  WH_TREE<gwu> users{gwu_compare_uid, MS_GWU_TREE};
  WH_TREE<gwg> groups{[](const gwg* a, const gwg* b) { return a->gid < b->gid ? -1 : (a->gid > b->gid ? 1 : 0); },
                      MS_GWG_TREE};
  std::vector<std::string> auth;
  std::string text;
  bool has_text = false;
  int flags = 0;
  int use = 0;
  gwlim();
  ~gwlim();
  gwlim(const gwlim&) = delete;
  gwlim& operator=(const gwlim&) = delete;
};

struct gwdst {
  gwloc* location = nullptr;
  std::string timespec;
  bool has_timespec = false;
  gwlim* limits = nullptr;
  int use = 0;
  gwdst();
  ~gwdst();
  gwdst(const gwdst&) = delete;
  gwdst& operator=(const gwdst&) = delete;
};

struct gwr {
  gwthr* thresholds = nullptr;
  gwloc* source = nullptr;
  int deny = 0;
  gwdst* destination = nullptr;
  int number = 0;  // line number, or minus the explicit id
  int use = 0;
  // The answer to a verify or query this rule allows without authentication
  // ("OK", the limits' text, " .nocache" for a time range or thresholds,
  // " .v300"): it depends on the rule alone, so index_rule makes it once.
  // Empty for a rule without "noauth".
  std::string noauth_answer;
  gwr();
  ~gwr();  // releases its parts by their use counts
  gwr(const gwr&) = delete;
  gwr& operator=(const gwr&) = delete;
};

void release_location(gwloc* location);
void release_destination(gwdst* destination);
void release_limits(gwlim* limits);
void release_thresholds(gwthr* list);
// A new list with the tries and periods of the default thresholds.
gwthr* copy_default_thresholds();
// The five default thresholds (3/300, 5/900, 10/3600, 25/86400, 100/604800).
const gwthr* default_thresholds();
int threshold_count(const gwthr* list);

// One side of a request: address and interface address in host byte order
// (interface 0 when the request names none), and the name as written.
struct ENDPOINT {
  uint32_t address = 0;
  uint32_t interface = 0;
  std::string name;
};

// The rules of one load and their indexes. Owns the rules.
struct RULESET {
  struct ADDR_KEY {
    uint32_t address;
    uint32_t interface;
    bool operator<(const ADDR_KEY& o) const {
      return address != o.address ? address < o.address : interface < o.interface;
    }
  };
  struct NAME_KEY {
    std::string name;
    uint32_t interface;
    bool operator<(const NAME_KEY& o) const;
  };
  // A name looked up without a copy: the text after a point of a request's
  // name.
  struct NAME_VIEW {
    std::string_view name;
    uint32_t interface;
  };
  // Names without regard to case, then the interface; a view finds the key
  // of the same name.
  struct NAME_LESS {
    using is_transparent = void;
    bool operator()(const NAME_KEY& a, const NAME_KEY& b) const { return a < b; }
    bool operator()(const NAME_KEY& a, const NAME_VIEW& b) const;
    bool operator()(const NAME_VIEW& a, const NAME_KEY& b) const;
  };
  template <class T>
  using NAME_MAP = std::map<NAME_KEY, T, NAME_LESS>;
  struct ENTRY {
    uint32_t netmask = 0;
    std::vector<gwr*> rules;
  };
  struct DST_INDEX {
    std::map<ADDR_KEY, ENTRY> hosts_by_address;
    NAME_MAP<ENTRY> hosts_by_name;
    std::map<ADDR_KEY, ENTRY> nets_by_address;
    NAME_MAP<ENTRY> nets_by_name;
    std::vector<gwr*> any;
  };
  struct SRC_ENTRY {
    uint32_t netmask = 0;
    DST_INDEX destinations;
  };

  std::vector<gwr*> all;
  std::map<ADDR_KEY, SRC_ENTRY> src_hosts_by_address;
  NAME_MAP<SRC_ENTRY> src_hosts_by_name;
  std::map<ADDR_KEY, SRC_ENTRY> src_nets_by_address;
  NAME_MAP<SRC_ENTRY> src_nets_by_name;
  DST_INDEX src_any;

  RULESET() = default;
  ~RULESET();
  RULESET(const RULESET&) = delete;
  RULESET& operator=(const RULESET&) = delete;
};

// Enters a complete rule into the all-rules list and the indexes; the
// ruleset owns it from then on.
void index_rule(RULESET* rules, gwr* rule);

constexpr int MODE_ENHANCED = 300;
constexpr int MODE_BASIC = 230;

// The candidate rules of a request, most specific level first, or an empty
// list. With a service only rules whose service words admit it are taken.
std::vector<gwr*> find_rules(const RULESET* rules, const ENDPOINT& source, const ENDPOINT& destination,
                             const char* service, int mode);
// The same into a list the caller keeps (emptied first), so that a scan
// need not allocate one per request.
void find_rules(const RULESET* rules, const ENDPOINT& source, const ENDPOINT& destination, const char* service,
                int mode, std::vector<gwr*>* candidates);

// 1 when the rule's service words admit the service, else 0.
int service_matches(const gwr* rule, const char* service, int mode);

// Netmask for a network number: by class, refined by "/etc/netmasks".
uint32_t netmask_for(uint32_t address);
// Forgets the netmasks file kept open (after the drive root changed).
void netmask_reset();

// Locations of a host or network name: one AD_NET for a network of the
// networks file, else one AD_HOST per address when forward lookups are on,
// else (or when the name does not resolve) one AD_HOST with the name only.
std::vector<gwloc*> lookup_location(const char* name, bool forward_lookups);

// Six bytes written as one or two hexadecimal digits each, each followed by
// one separator character. False when the text is not of that form.
bool parse_ether(const char* text, uint8_t out[6]);

// "a.b.c.d" for an address in host byte order.
std::string dotted(uint32_t address);

}  // namespace ostrel
