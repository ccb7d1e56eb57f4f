#include "wardhub/rules.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/daemon/sysio.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "wardhub/lookup.h"
#include "wardhub/memstat.h"
#include "wardhub/whlog.h"

namespace ostrel {

// ---- records ----

gwloc::gwloc() { memstat[MS_GWLOC]++; }
gwloc::gwloc(const gwloc& o)
    : type(o.type), address(o.address), netmask(o.netmask), interface(o.interface), name(o.name),
      flags(o.flags), use(0) {
  std::memcpy(ether, o.ether, sizeof ether);
  memstat[MS_GWLOC]++;
}
gwloc::~gwloc() { memstat[MS_GWLOC]--; }
gwlim::gwlim() { memstat[MS_GWLIM]++; }
gwlim::~gwlim() {
  memstat[MS_GWLIM]--;
  memstat[MS_WORD_LIST] -= static_cast<int>(services.size());
}
gwdst::gwdst() { memstat[MS_GWDST]++; }
gwdst::~gwdst() { memstat[MS_GWDST]--; }
gwr::gwr() { memstat[MS_GWR]++; }
gwr::~gwr() {
  memstat[MS_GWR]--;
  release_thresholds(thresholds);
  release_location(source);
  release_destination(destination);
}

void release_location(gwloc* location) {
  if (location && --location->use <= 0) delete location;
}

void release_limits(gwlim* limits) {
  if (limits && --limits->use <= 0) delete limits;
}

void release_destination(gwdst* destination) {
  if (!destination || --destination->use > 0) return;
  release_location(destination->location);
  release_limits(destination->limits);
  delete destination;
}

void release_thresholds(gwthr* list) {
  if (!list || list->use < 0 || --list->use > 0) return;
  memstat[MS_GWTHR_LIST]--;
  while (list) {
    gwthr* next = list->next;
    delete list;
    list = next;
  }
}

namespace {
gwthr g_defaults[5] = {
    {3, 300, nullptr, -1, nullptr, &g_defaults[1]},
    {5, 900, nullptr, -1, nullptr, &g_defaults[2]},
    {10, 3600, nullptr, -1, nullptr, &g_defaults[3]},
    {25, 86400, nullptr, -1, nullptr, &g_defaults[4]},
    {100, 604800, nullptr, -1, nullptr, nullptr},
};
}  // namespace

const gwthr* default_thresholds() { return g_defaults; }

gwthr* copy_default_thresholds() {
  gwthr* head = nullptr;
  gwthr** tail = &head;
  for (const gwthr* d = g_defaults; d; d = d->next) {
    *tail = new gwthr{d->tries, d->period, nullptr, 0, nullptr, nullptr};
    tail = &(*tail)->next;
  }
  memstat[MS_GWTHR_LIST]++;
  return head;
}

int threshold_count(const gwthr* list) {
  int n = 0;
  for (; list; list = list->next) ++n;
  return n;
}

// ---- indexes ----

bool RULESET::NAME_KEY::operator<(const NAME_KEY& o) const {
  int c = strcasecmp(name.c_str(), o.name.c_str());
  return c != 0 ? c < 0 : interface < o.interface;
}

namespace {

void count_entry_rules(int delta) { memstat[MS_GWR_TREE_LIST] += delta; }

template <class MAP>
void free_entries(MAP& map) {
  for (auto& [key, entry] : map) {
    memstat[MS_GWR_TREE]--;
    count_entry_rules(-static_cast<int>(entry.rules.size()));
  }
  map.clear();
}

void free_dst_index(RULESET::DST_INDEX& d) {
  free_entries(d.hosts_by_address);
  free_entries(d.hosts_by_name);
  free_entries(d.nets_by_address);
  free_entries(d.nets_by_name);
  memstat[MS_GWR_LIST] -= static_cast<int>(d.any.size());
  d.any.clear();
}

template <class MAP>
void free_src(MAP& map) {
  for (auto& [key, entry] : map) {
    memstat[MS_GWR_TREE]--;
    free_dst_index(entry.destinations);
  }
  map.clear();
}

template <class MAP, class KEY>
typename MAP::mapped_type& entry_for(MAP& map, const KEY& key, uint32_t netmask) {
  auto it = map.find(key);
  if (it == map.end()) {
    it = map.emplace(key, typename MAP::mapped_type{}).first;
    it->second.netmask = netmask;
    memstat[MS_GWR_TREE]++;
  }
  return it->second;
}

void add_rule(std::vector<gwr*>& list, gwr* rule, int kind) {
  list.push_back(rule);
  rule->use++;
  memstat[kind]++;
}

void index_destination(RULESET::DST_INDEX& d, gwr* rule) {
  const gwloc* loc = rule->destination->location;
  switch (loc->type) {
    case AD_ALL:
      add_rule(d.any, rule, MS_GWR_LIST);
      break;
    case AD_HOST:
      if (loc->address)
        add_rule(entry_for(d.hosts_by_address, RULESET::ADDR_KEY{loc->address, loc->interface}, loc->netmask).rules,
                 rule, MS_GWR_TREE_LIST);
      if (!loc->name.empty())
        add_rule(entry_for(d.hosts_by_name, RULESET::NAME_KEY{loc->name, loc->interface}, loc->netmask).rules, rule,
                 MS_GWR_TREE_LIST);
      break;
    default:
      if (loc->address || loc->name.empty())
        add_rule(entry_for(d.nets_by_address, RULESET::ADDR_KEY{loc->address, loc->interface}, loc->netmask).rules,
                 rule, MS_GWR_TREE_LIST);
      if (!loc->name.empty())
        add_rule(entry_for(d.nets_by_name, RULESET::NAME_KEY{loc->name, loc->interface}, loc->netmask).rules, rule,
                 MS_GWR_TREE_LIST);
      break;
  }
}

}  // namespace

RULESET::~RULESET() {
  free_src(src_hosts_by_address);
  free_src(src_hosts_by_name);
  free_src(src_nets_by_address);
  free_src(src_nets_by_name);
  free_dst_index(src_any);
  memstat[MS_GWR_LIST] -= static_cast<int>(all.size());
  for (gwr* rule : all) delete rule;
  all.clear();
}

void index_rule(RULESET* rules, gwr* rule) {
  add_rule(rules->all, rule, MS_GWR_LIST);
  const gwlim* limits = rule->destination->limits;
  if (limits && (limits->flags & LIM_NOAUTH)) {
    rule->noauth_answer = "OK";
    if (limits->has_text && !limits->text.empty()) {
      rule->noauth_answer += ' ';
      rule->noauth_answer += limits->text;
    }
    if (rule->destination->has_timespec || rule->thresholds) rule->noauth_answer += " .nocache";
    rule->noauth_answer += " .v300";
  }
  const gwloc* src = rule->source;
  switch (src->type) {
    case AD_ALL:
      index_destination(rules->src_any, rule);
      break;
    case AD_HOST:
      if (src->address)
        index_destination(
            entry_for(rules->src_hosts_by_address, RULESET::ADDR_KEY{src->address, src->interface}, src->netmask)
                .destinations,
            rule);
      if (!src->name.empty())
        index_destination(
            entry_for(rules->src_hosts_by_name, RULESET::NAME_KEY{src->name, src->interface}, src->netmask)
                .destinations,
            rule);
      break;
    default:
      if (src->address || src->name.empty())
        index_destination(
            entry_for(rules->src_nets_by_address, RULESET::ADDR_KEY{src->address, src->interface}, src->netmask)
                .destinations,
            rule);
      if (!src->name.empty())
        index_destination(
            entry_for(rules->src_nets_by_name, RULESET::NAME_KEY{src->name, src->interface}, src->netmask)
                .destinations,
            rule);
      break;
  }
}

// ---- candidate search ----

namespace {

using ADDR_KEY = RULESET::ADDR_KEY;
using NAME_VIEW = RULESET::NAME_VIEW;

// Entries of a request's source, gathered once for the three destination
// levels: up to N in place, more on the heap.
template <class T, size_t N>
class ENTRY_LIST {
 public:
  void push_back(T* entry) {
    if (count_ < N) {
      inline_[count_] = entry;
    } else {
      more_.push_back(entry);
    }
    ++count_;
  }
  template <class F>
  void each(F&& f) const {
    for (size_t i = 0; i < count_ && i < N; ++i) f(inline_[i]);
    for (T* entry : more_) f(entry);
  }

 private:
  T* inline_[N];
  size_t count_ = 0;
  std::vector<T*> more_;
};

// Host entries of a map pair: address match first, then name match; an
// entry tied to the request's interface is preferred over an untied one.
template <class T, class F>
void each_host_entry(std::map<ADDR_KEY, T>& by_address, RULESET::NAME_MAP<T>& by_name, const ENDPOINT& e, F&& f) {
  auto pick = [&](auto& map, const auto& tied, const auto& untied) {
    if (map.empty()) return;
    if (e.interface) {
      auto it = map.find(tied);
      if (it != map.end()) {
        f(&it->second);
        return;
      }
    }
    auto it = map.find(untied);
    if (it != map.end()) f(&it->second);
  };
  pick(by_address, ADDR_KEY{e.address, e.interface}, ADDR_KEY{e.address, 0});
  if (!e.name.empty()) pick(by_name, NAME_VIEW{e.name, e.interface}, NAME_VIEW{e.name, 0});
}

// Network entries: every address entry whose network holds the address,
// then the domain entries named by the text after each point of the name;
// untied or tied to the request's interface.
template <class T, class F>
void each_net_entry(std::map<ADDR_KEY, T>& by_address, RULESET::NAME_MAP<T>& by_name, const ENDPOINT& e, F&& f) {
  for (auto& [key, entry] : by_address) {
    if (key.interface != 0 && key.interface != e.interface) continue;
    if ((e.address & entry.netmask) == (key.address & entry.netmask)) f(&entry);
  }
  if (by_name.empty()) return;
  const std::string_view name = e.name;
  for (size_t dot = name.find('.'); dot != std::string_view::npos; dot = name.find('.', dot + 1)) {
    const std::string_view domain = name.substr(dot + 1);
    auto it = by_name.find(NAME_VIEW{domain, 0});
    if (it != by_name.end()) f(&it->second);
    if (e.interface) {
      it = by_name.find(NAME_VIEW{domain, e.interface});
      if (it != by_name.end()) f(&it->second);
    }
  }
}

std::string g_unknown_service;  // the last unknown name warned about

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

int port_number(const char* s) {
  long v = std::strtol(s, nullptr, 10);
  return v > 65535 || v < 0 ? 0 : static_cast<int>(v);
}

// Port and name of a "telnet.X" text (X after the prefix).
void telnet_target(const char* rest, int* port, std::string* name, bool warn) {
  char buffer[64];
  if (all_digits(rest)) {
    *port = port_number(rest);
    *name = wh_lookups().service_name(*port, buffer, sizeof buffer) ? buffer : "";
    return;
  }
  *name = std::string(rest).substr(0, 31);
  *port = wh_lookups().service_port(name->c_str());
  if (*port == 0 && warn && g_unknown_service != *name) {
    g_unknown_service = *name;
    char safe_name[32 * 4 + 8];  // the name is at most 31 characters
    strnsafe(safe_name, name->c_str(), sizeof safe_name, name->size());
    wh_log("301 Internal warning: Couldn't lookup service %s/tcp", safe_name);
  }
}

// The request's side of the service check, the same for every rule: read
// once per request. The Telnet port and name it names are looked up at the
// first rule that needs them (and its unknown name warned about then).
class SERVICE_WANTED {
 public:
  SERVICE_WANTED(const char* service, int mode)
      : service_(service),
        length_(std::strlen(service)),
        basic_default_(mode == MODE_BASIC && (strcasecmp(service, "telnet") == 0 || strcasecmp(service, "ftp") == 0)) {
  }

  // 1 when the rule's service words admit the service, else 0.
  int admits(const gwr* rule) {
    const gwlim* limits = rule->destination->limits;
    if (rule->deny && (!limits || limits->services.empty())) return 1;
    if (!target_read_) read_target();
    int result = basic_default_ ? 1 : 0;
    if (!limits) return result;

    for (const std::string& word : limits->services) {
      const char* w = word.c_str();
      if (!telnet_service_ || strncasecmp(w, "telnet.", 7) != 0) {
        // A word holds no NUL (it is read as a C string), so each test can
        // only hold at its one length: a word of another length is not
        // compared.
        const size_t n = word.size();
        if (n == length_ && strcasecmp(w, service_) == 0) return 1;
        if (n > length_ && w[length_] == '.' && strncasecmp(w, service_, length_) == 0) return 1;
        if (n == length_ + 2 && (w[0] | 0x20) == 'n' && (w[1] | 0x20) == 'o' && strcasecmp(w + 2, service_) == 0)
          return 0;
        continue;
      }
      const char* rest = w + 7;
      bool negative = strncasecmp(rest, "no", 2) == 0;
      if (negative) rest += 2;
      int word_port = 0;
      std::string word_name;
      telnet_target(rest, &word_port, &word_name, false);
      if ((port_ != 0 && port_ == word_port) || (!name_.empty() && strcasecmp(name_.c_str(), word_name.c_str()) == 0))
        return negative ? 0 : 1;
      if (negative) result = 1;
    }
    return result;
  }

 private:
  void read_target() {
    target_read_ = true;
    // Only a service that begins with a T can name Telnet.
    if ((service_[0] | 0x20) != 't') return;
    if (strcasecmp(service_, "telnet") == 0) {
      port_ = 23;
      name_ = "telnet";
    } else if (strncasecmp(service_, "telnet.", 7) == 0) {
      telnet_target(service_ + 7, &port_, &name_, true);
    }
    telnet_service_ = port_ != 0 || !name_.empty();
  }

  const char* service_;
  size_t length_;
  bool basic_default_;
  bool target_read_ = false;
  bool telnet_service_ = false;
  int port_ = 0;
  std::string name_;
};

struct MERGE {
  SERVICE_WANTED* service;  // null: every service
  std::vector<gwr*>* out;
  bool source_any;
  bool destination_any;
  uint32_t source_interface;
  uint32_t destination_interface;

  void merge(const std::vector<gwr*>& list) const {
    bool copy = out->empty();
    for (gwr* rule : list) {
      if (service && !service->admits(rule)) continue;
      if (source_any && rule->source->interface && rule->source->interface != source_interface) continue;
      if (destination_any && rule->destination->location->interface &&
          rule->destination->location->interface != destination_interface)
        continue;
      if (copy) {
        out->push_back(rule);
        continue;
      }
      if (std::find(out->begin(), out->end(), rule) != out->end()) continue;
      auto at = std::find_if(out->begin(), out->end(), [rule](gwr* c) { return c->number > rule->number; });
      out->insert(at, rule);
    }
  }
};

}  // namespace

namespace {
// Two names in the order strcasecmp gives them (neither holds a NUL), then
// their interfaces.
bool name_less(std::string_view a, uint32_t a_interface, std::string_view b, uint32_t b_interface) {
  int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c == 0 && a.size() != b.size()) c = a.size() < b.size() ? -1 : 1;
  return c != 0 ? c < 0 : a_interface < b_interface;
}
}  // namespace

bool RULESET::NAME_LESS::operator()(const NAME_KEY& a, const NAME_VIEW& b) const {
  return name_less(a.name, a.interface, b.name, b.interface);
}

bool RULESET::NAME_LESS::operator()(const NAME_VIEW& a, const NAME_KEY& b) const {
  return name_less(a.name, a.interface, b.name, b.interface);
}

void find_rules(const RULESET* rules_in, const ENDPOINT& source, const ENDPOINT& destination, const char* service,
                int mode, std::vector<gwr*>* candidates) {
  RULESET* rules = const_cast<RULESET*>(rules_in);
  candidates->clear();
  using SOURCES = ENTRY_LIST<RULESET::SRC_ENTRY, 8>;
  SOURCES src_hosts, src_nets;
  each_host_entry(rules->src_hosts_by_address, rules->src_hosts_by_name, source,
                  [&](RULESET::SRC_ENTRY* s) { src_hosts.push_back(s); });
  each_net_entry(rules->src_nets_by_address, rules->src_nets_by_name, source,
                 [&](RULESET::SRC_ENTRY* s) { src_nets.push_back(s); });

  std::optional<SERVICE_WANTED> wanted;
  if (service) wanted.emplace(service, mode);
  MERGE m{wanted ? &*wanted : nullptr, candidates, false, false, source.interface, destination.interface};
  enum { DST_HOST, DST_NET, DST_ANY };
  auto merge_entry = [&](RULESET::ENTRY* e) { m.merge(e->rules); };
  auto level = [&](RULESET::DST_INDEX& d, int kind) {
    m.destination_any = kind == DST_ANY;
    if (kind == DST_HOST) {
      each_host_entry(d.hosts_by_address, d.hosts_by_name, destination, merge_entry);
    } else if (kind == DST_NET) {
      each_net_entry(d.nets_by_address, d.nets_by_name, destination, merge_entry);
    } else {
      m.merge(d.any);
    }
  };
  for (const SOURCES* sources : {&src_hosts, &src_nets}) {
    m.source_any = false;
    for (int kind : {DST_HOST, DST_NET, DST_ANY}) {
      sources->each([&](RULESET::SRC_ENTRY* s) { level(s->destinations, kind); });
      if (!candidates->empty()) return;
    }
  }
  m.source_any = true;
  for (int kind : {DST_HOST, DST_NET, DST_ANY}) {
    level(rules->src_any, kind);
    if (!candidates->empty()) return;
  }
}

std::vector<gwr*> find_rules(const RULESET* rules, const ENDPOINT& source, const ENDPOINT& destination,
                             const char* service, int mode) {
  std::vector<gwr*> candidates;
  find_rules(rules, source, destination, service, mode, &candidates);
  return candidates;
}

// ---- service matching ----

int service_matches(const gwr* rule, const char* service, int mode) {
  return SERVICE_WANTED(service, mode).admits(rule);
}

// ---- netmasks, names, Ethernet addresses ----

namespace {

// Dotted address of one to four parts, completed with ".0"; false when it
// is not one.
bool parse_dotted(const char* text, uint32_t* out) {
  uint32_t value = 0;
  int parts = 0;
  const char* p = text;
  while (*p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    unsigned long part = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
      part = part * 10 + static_cast<unsigned long>(*p++ - '0');
      if (part > 255) return false;
    }
    if (++parts > 4) return false;
    value = (value << 8) | static_cast<uint32_t>(part);
    if (*p == '.') {
      ++p;
      if (!*p) return false;
    } else if (*p) {
      return false;
    }
  }
  if (parts == 0) return false;
  value <<= 8 * (4 - parts);
  *out = value;
  return true;
}

FILE* g_netmasks = nullptr;
bool g_netmasks_tried = false;

}  // namespace

void netmask_reset() {
  if (g_netmasks) fclose(g_netmasks);
  g_netmasks = nullptr;
  g_netmasks_tried = false;
}

uint32_t netmask_for(uint32_t address) {
  uint32_t mask;
  if (!(address & 0x80000000u)) mask = 0xFF000000u;
  else if ((address & 0xC0000000u) == 0x80000000u) mask = 0xFFFF0000u;
  else if ((address & 0xE0000000u) == 0xC0000000u) mask = 0xFFFFFF00u;
  else mask = 0xFFFFFFFFu;
  if ((address & ~mask) && (address & 0xFF) == 0) mask = (address & 0xFFFF) ? 0xFFFFFF00u : 0xFFFF0000u;

  if (!g_netmasks_tried) {
    g_netmasks_tried = true;
    g_netmasks = fopen(sys_path("/etc/netmasks").c_str(), "r");
  }
  if (g_netmasks) {
    rewind(g_netmasks);
    char line[512];
    while (fgets(line, sizeof line, g_netmasks)) {
      if (line[0] == '#') continue;
      char network_text[256], mask_text[256];
      if (sscanf(line, "%255s %255s", network_text, mask_text) != 2) continue;
      uint32_t network, file_mask;
      if (!parse_dotted(network_text, &network) || !parse_dotted(mask_text, &file_mask)) continue;
      if (network == (address & mask)) {
        mask = file_mask;
        break;
      }
    }
  }
  return (address & ~mask) ? 0xFFFFFFFFu : mask;
}

std::vector<gwloc*> lookup_location(const char* name, bool forward_lookups) {
  std::vector<gwloc*> chain;
  uint32_t network;
  if (wh_lookups().network_by_name(name, &network)) {
    gwloc* loc = new gwloc;
    loc->type = AD_NET;
    loc->address = network;
    loc->netmask = netmask_for(network);
    chain.push_back(loc);
    return chain;
  }
  if (forward_lookups) {
    uint32_t addresses[32];
    int n = wh_lookups().host_addresses(name, addresses, 32);
    for (int i = 0; i < n; ++i) {
      gwloc* loc = new gwloc;
      loc->type = AD_HOST;
      loc->address = addresses[i];
      loc->netmask = 0xFFFFFFFFu;
      loc->name = name;
      chain.push_back(loc);
    }
    if (n > 0) return chain;
    wh_log("308 Warning: can't lookup host %s", name);
  }
  gwloc* loc = new gwloc;
  loc->type = AD_HOST;
  loc->netmask = 0xFFFFFFFFu;
  loc->name = name;
  chain.push_back(loc);
  return chain;
}

bool parse_ether(const char* text, uint8_t out[6]) {
  const char* p = text;
  for (int i = 0; i < 6; ++i) {
    int value = 0;
    int digits = 0;
    while (digits < 2 && std::isxdigit(static_cast<unsigned char>(*p))) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p++)));
      value = value * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
      ++digits;
    }
    if (digits == 0) return false;
    out[i] = static_cast<uint8_t>(value);
    if (i < 5) {
      if (*p != '-' && *p != ':') return false;
      ++p;
    }
  }
  return true;
}

std::string dotted(uint32_t a) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return text;
}

}  // namespace ostrel
