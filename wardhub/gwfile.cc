// The rules grammar's actions, its parse entry, and where the rules text
// comes from.
#include "wardhub/gwfile.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "wardhub/gwfile_parse.h"
#include "wardhub/gwfile_scan.h"
#include "wardhub/grammar.h"
#include "wardhub/lookup.h"
#include "wardhub/memstat.h"
#include "wardhub/whlog.h"

long gwfile_tokens;

namespace ostrel {
namespace gwfile_internal {

namespace {

// Parse state: one parse runs at a time, on the daemon's only thread.
RULESET* g_rules;
const USERDB* g_users;
RULES_OPTIONS g_options;
int g_lineno;
bool g_warned;
bool g_first_line;
std::deque<std::string>* g_texts;

LINE g_line;
std::vector<std::unique_ptr<LOCCHAIN>> g_chains;
std::vector<std::unique_ptr<NAMELIST>> g_namelists;
std::vector<gwlim*> g_limits;  // made on this line, owned until a destination takes them
gwlim* g_acc;                  // the limits being read

constexpr size_t kLimitsTextBound = 2016;

void warn(const char* text) {
  grammar_warning(GRAMMAR_RULES, g_lineno, text);
  g_warned = true;
}

gwlim* acc() {
  if (!g_acc) g_acc = new gwlim;
  return g_acc;
}

void clear_acc() {
  delete g_acc;
  g_acc = nullptr;
}

void append_clause(gwlim* l, const std::string& clause) {
  if (!l->text.empty()) l->text += ' ';
  l->text += clause;
}

LOCCHAIN* new_chain() {
  g_chains.push_back(std::make_unique<LOCCHAIN>());
  return g_chains.back().get();
}

LOCCHAIN* single(gwloc* loc) {
  LOCCHAIN* chain = new_chain();
  chain->push_back(loc);
  return chain;
}

gwloc* make_loc(int type, uint32_t address, uint32_t netmask) {
  gwloc* loc = new gwloc;
  loc->type = type;
  loc->address = address;
  loc->netmask = netmask;
  return loc;
}

gwloc* host_loc(uint32_t address) {
  gwloc* loc = make_loc(AD_HOST, address, 0xFFFFFFFFu);
  if (g_options.reverse_lookups) {
    char name[257];
    if (wh_lookups().address_name(address, name, sizeof name)) loc->name = name;
  }
  return loc;
}

// Frees what the line made and no rule took.
void free_line() {
  for (gwdst* d : g_line.destinations) {
    if (d->use > 0) continue;
    if (d->location) d->location->use--;
    if (d->limits) d->limits->use--;
    delete d;
  }
  for (auto& chain : g_chains)
    for (gwloc* loc : *chain)
      if (loc->use <= 0) delete loc;
  for (gwlim* l : g_limits)
    if (l->use <= 0) delete l;
  if (g_line.thresholds && g_line.thresholds->use == 0) {
    g_line.thresholds->use = 1;
    release_thresholds(g_line.thresholds);
  }
  g_chains.clear();
  g_namelists.clear();
  g_limits.clear();
  g_line = LINE{};
}

void prune_deny_limits(gwlim* l) {
  if ((l->flags & (LIM_USERS | LIM_NOT_USERS)) || l->users.root) {
    warn("user limits ignored in deny rule");
    l->users.clear();
    l->flags &= ~(LIM_USERS | LIM_NOT_USERS);
  }
  if ((l->flags & (LIM_GROUPS | LIM_NOT_GROUPS)) || l->groups.root) {
    warn("group limits ignored in deny rule");
    l->groups.clear();
    l->flags &= ~(LIM_GROUPS | LIM_NOT_GROUPS);
  }
  if (!l->auth.empty()) {
    warn("auth limits ignored in deny rule");
    l->auth.clear();
  }
  if (l->flags & LIM_NOAUTH) {
    warn("noauth ignored in deny rule");
    l->flags &= ~LIM_NOAUTH;
  }
}

}  // namespace

LINE& line() { return g_line; }

void end_of_line() {
  free_line();
  g_lineno++;
}

void drop_line() {
  clear_acc();
  free_line();
  g_lineno++;
}

void make_rules() {
  LINE& l = g_line;
  if (l.system) {
    errno = 0;
    int r = wh_lookups().thissystem(l.system, g_first_line ? 1 : 0);
    int error = errno;
    g_first_line = false;
    if (r < 0) wh_log("wardhub: thissystem() returned error %d.\n", error);
    if (r <= 0) return;
  }
  g_first_line = false;

  if (l.sources.empty()) l.sources.push_back(single(make_loc(AD_ALL, 0, 0)));
  if (l.destinations.empty()) add_destination(nullptr, nullptr, nullptr);

  if (l.deny) {
    std::set<gwlim*> seen;
    for (gwdst* d : l.destinations)
      if (d->limits && seen.insert(d->limits).second) prune_deny_limits(d->limits);
  }

  gwthr* thresholds = l.thresholds_given ? l.thresholds : copy_default_thresholds();
  if (!l.thresholds_given) l.thresholds = thresholds;  // freed with the line if unused
  long long id = l.id > INT_MAX ? INT_MAX : l.id;
  int number = l.explicit_id ? -static_cast<int>(id) : g_lineno;

  for (auto it = l.sources.rbegin(); it != l.sources.rend(); ++it) {
    for (gwloc* source : **it) {
      for (gwdst* d : l.destinations) {
        gwr* rule = new gwr;
        rule->thresholds = thresholds;
        if (thresholds && thresholds->use >= 0) thresholds->use++;
        rule->source = source;
        source->use++;
        rule->deny = l.deny;
        rule->destination = d;
        d->use++;
        rule->number = number;
        index_rule(g_rules, rule);
      }
    }
  }
}

// ---- thresholds ----

namespace {
void append_threshold(int tries, int period) {
  if (!g_line.thresholds_tail) {
    // The list is counted from its first threshold, so that a line dropped
    // inside its '<' ... '>' releases it like a closed one.
    g_line.thresholds_tail = &g_line.thresholds;
    memstat[MS_GWTHR_LIST]++;
  }
  *g_line.thresholds_tail = new gwthr{tries, period, nullptr, 0, nullptr, nullptr};
  g_line.thresholds_tail = &(*g_line.thresholds_tail)->next;
}
int to_int(long long v) { return v > INT_MAX ? INT_MAX : (v < INT_MIN ? INT_MIN : static_cast<int>(v)); }
}  // namespace

void default_threshold(long long tries) {
  if (g_line.cursor >= 5) {
    warn("attempting to use default after threshold 5");
    return;
  }
  const gwthr& d = default_thresholds()[g_line.cursor];
  append_threshold(tries < 0 ? d.tries : to_int(tries), d.period);
  g_line.cursor++;
}

void add_threshold(long long tries, long long period) {
  append_threshold(to_int(tries), to_int(period));
  if (g_line.cursor < 5) g_line.cursor++;
}

void close_thresholds() {
  g_line.thresholds_given = true;
  gwthr* list = g_line.thresholds;
  if (!list) return;
  list->use = 0;
  if (!list->next && list->tries == 0) list->period = 0;
}

long long period_unit(const char* word) {
  switch (word[0]) {
    case 'd': case 'D': return 86400;
    case 'h': case 'H': return 3600;
    case 'm': case 'M': return 60;
    case 'w': case 'W': return 604800;
    default:
      warn("bad period specification in thresholds");
      return 0;
  }
}

long long saturate(long long value) { return value > INT_MAX ? INT_MAX : value; }

// ---- addresses ----

uint32_t dotted_value(std::initializer_list<long long> parts) {
  uint32_t value = 0;
  int shift = 24;
  for (long long part : parts) {
    if (part > 255) {
      warn("number out of range in IP spec");
      return 0;
    }
    value |= static_cast<uint32_t>(part) << shift;
    shift -= 8;
  }
  return value;
}

uint32_t bits_mask(long long bits) {
  if (bits >= 32) {
    warn("bad value in netmask specification");
    return 0;
  }
  return bits == 0 ? 0xFFFFFFFFu : ~((1u << bits) - 1u);
}

uint32_t hex_mask(const char* text) { return static_cast<uint32_t>(std::strtoul(text, nullptr, 16)); }

LOCCHAIN* word_location(const char* word) {
  LOCCHAIN* chain = new_chain();
  *chain = lookup_location(word, g_options.forward_lookups);
  return chain;
}

LOCCHAIN* short_location(uint32_t value) {
  if (value == 0) return single(make_loc(AD_ALL, 0, 0));
  return single(make_loc(AD_NET, value, netmask_for(value)));
}

LOCCHAIN* quad_location(uint32_t value) {
  if (value == 0) return single(make_loc(AD_ALL, 0, 0));
  uint32_t mask = netmask_for(value);
  if (mask == 0xFFFFFFFFu) return single(host_loc(value));
  return single(make_loc(AD_NET, value, mask));
}

LOCCHAIN* masked_location(uint32_t value, uint32_t mask, bool quad) {
  if (value == 0) {
    warn("netmask specification with zero IP address");
    return single(make_loc(AD_ALL, 0, 0));
  }
  if (mask == 0) return single(make_loc(AD_ALL, 0, 0));  // a zero mask covers every address
  if (quad && mask == 0xFFFFFFFFu) return single(host_loc(value & mask));
  return single(make_loc(AD_NET, value & mask, mask));
}

LOCCHAIN* domain_location(const char* word) {
  gwloc* loc = make_loc(AD_NET, 0, 0);
  loc->name = word;
  return single(loc);
}

LOCCHAIN* set_interface(LOCCHAIN* chain, uint32_t interface) {
  for (gwloc* loc : *chain) loc->interface = interface;
  return chain;
}

LOCCHAIN* set_ether(LOCCHAIN* chain, const char* ether, bool at_sign) {
  uint8_t bytes[6] = {};
  parse_ether(ether, bytes);
  for (gwloc* loc : *chain) {
    std::memcpy(loc->ether, bytes, sizeof bytes);
    loc->flags |= AD_MACADDR | (at_sign ? AD_ATSIGN : 0);
  }
  return chain;
}

void add_destination(LOCCHAIN* chain, const char* timespec, gwlim* limits) {
  if (!chain) chain = single(make_loc(AD_ALL, 0, 0));
  for (gwloc* loc : *chain) {
    gwdst* d = new gwdst;
    d->location = loc;
    loc->use++;
    if (timespec) {
      d->timespec = timespec;
      d->has_timespec = true;
    }
    d->limits = limits;
    if (limits) limits->use++;
    g_line.destinations.insert(g_line.destinations.begin(), d);
  }
}

// ---- limits ----

NAMELIST* new_namelist() {
  g_namelists.push_back(std::make_unique<NAMELIST>());
  return g_namelists.back().get();
}

bool limit_word(const char* word) {
  gwlim* l = acc();
  if (l->text.size() + std::strlen(word) > kLimitsTextBound) {
    warn("The limits expression is too long or complex");
    return false;
  }
  if (strcasecmp(word, "noauth") == 0) {
    if (!l->auth.empty()) {
      warn("noauth combined with auth=[] (using auth)");
      return true;
    }
    l->flags |= LIM_NOAUTH;
    append_clause(l, "noauth");
    return true;
  }
  l->services.push_back(word);
  memstat[MS_WORD_LIST]++;
  append_clause(l, word);
  return true;
}

namespace {

void cut_noauth(std::string* text) {
  for (const char* pattern : {" noauth", "noauth ", "noauth"}) {
    size_t at = text->find(pattern);
    if (at != std::string::npos) {
      text->erase(at, std::strlen(pattern));
      return;
    }
  }
}

bool too_long(const gwlim* l, const char* name, const char* message) {
  if (l->text.size() + std::strlen(name) <= kLimitsTextBound) return false;
  warn(message);
  return true;
}

// The words of a user= or group= clause.
struct MEMBER_CLAUSE {
  const char* keyword;  // "user"
  const char* unknown;  // "username": in "unknown username NAME (ignored)"
  const char* plural;   // "users": in "Too many users are present ..."
  int flag;             // set by the clause
  int not_flag;         // set by the negated clause
};

// One user= or group= clause: each known name is looked up, added to the
// limit's tree and to its text; unknown names and duplicates are warned
// about and skipped. False when the limit's text grows too long.
template <typename Lookup, typename Insert>
bool member_clause(gwlim* l, const NAMELIST& names, bool negated, const MEMBER_CLAUSE& words, Lookup lookup,
                   Insert insert) {
  char text[2300];
  if (l->flags & (words.flag | words.not_flag)) {
    snprintf(text, sizeof text, "multiple '%s' clauses (first used)", words.keyword);
    warn(text);
    return true;
  }
  snprintf(text, sizeof text, "Too many %s are present in a limits expression", words.plural);
  const std::string too_many = text;
  int taken = 0;
  for (const char* name : names) {
    auto* member = lookup(name);
    if (!member) {
      snprintf(text, sizeof text, "unknown %s %s (ignored)", words.unknown, name);
      warn(text);
      continue;
    }
    if (too_long(l, name, too_many.c_str())) return false;
    if (!insert(member)) {
      g_warned = true;
      continue;
    }
    if (taken++ == 0) append_clause(l, std::string(words.keyword) + (negated ? "=![" : "=[") + name);
    else l->text += std::string(",") + name;
  }
  if (taken) {
    l->flags |= negated ? words.not_flag : words.flag;
    l->text += "]";
  }
  return true;
}

}  // namespace

bool limit_clause(const char* keyword, NAMELIST* names, bool negated) {
  gwlim* l = acc();
  if (std::strcmp(keyword, "user") == 0) {
    return member_clause(
        l, *names, negated, {"user", "username", "users", LIM_USERS, LIM_NOT_USERS},
        [](const char* name) { return g_users ? user_by_name(g_users, name) : nullptr; },
        [l](gwu* user) { return user_tree_insert(&l->users, user, "user id", GRAMMAR_RULES, g_lineno); });
  }
  if (std::strcmp(keyword, "group") == 0) {
    return member_clause(
        l, *names, negated, {"group", "group", "groups", LIM_GROUPS, LIM_NOT_GROUPS},
        [](const char* name) { return g_users ? group_by_name(g_users, name) : nullptr; },
        [l](gwg* group) { return group_tree_insert(&l->groups, group, "group id", GRAMMAR_RULES, g_lineno); });
  }
  if (!negated && std::strcmp(keyword, "auth") == 0) {
    if (l->flags & LIM_NOAUTH) {
      warn("noauth combined with auth=[] (using auth)");
      l->flags &= ~LIM_NOAUTH;
      cut_noauth(&l->text);
    }
    if (!l->auth.empty()) {
      warn("multiple 'auth' clauses (first used)");
      return true;
    }
    bool first = true;
    for (const char* name : *names) {
      if (too_long(l, name, "Too many authentication types are present in a limits expression")) return false;
      l->auth.push_back(name);
      if (first) append_clause(l, std::string("auth=[") + name);
      else l->text += std::string(",") + name;
      first = false;
    }
    if (!first) l->text += "]";
    return true;
  }
  warn("bad limit specification (ignored)");
  return true;
}

gwlim* close_limits() {
  gwlim* l = acc();
  g_acc = nullptr;
  l->has_text = !l->text.empty();
  l->use = 0;
  g_limits.push_back(l);
  return l;
}

// ---- errors ----

// The text of the token the scanner matched last, and of the one a syntax
// error stopped at.
std::string g_last_token;
std::string g_error_token;

void report_syntax_error(const char* const*, int) {
  g_error_token = g_last_token;
  warn("parse error");
}
void generator_error(const char* message) { warn(generator_message(message)); }

}  // namespace gwfile_internal

using namespace gwfile_internal;

}  // namespace ostrel

void gwfile_note_token(const char* text, size_t length) {
  // A token's text is short; a long run (a comment) is cut.
  ostrel::gwfile_internal::g_last_token.assign(text, length < 64 ? length : 64);
}

const char* gwfile_keep(const char* text, size_t length) {
  ostrel::gwfile_internal::g_texts->emplace_back(text, length);
  return ostrel::gwfile_internal::g_texts->back().c_str();
}

long long gwfile_number(const char* digits) {
  long long v = 0;
  for (const char* p = digits; *p; ++p) v = v > 1000000000000LL ? v : v * 10 + (*p - '0');
  return v;
}

namespace ostrel {

RULES_PARSE gwfile_parse(RULESET* rules, const USERDB* users, const char* text, size_t length,
                         const RULES_OPTIONS& options) {
  using namespace gwfile_internal;
  std::deque<std::string> texts;
  g_rules = rules;
  g_users = users;
  g_options = options;
  g_lineno = 1;
  g_warned = false;
  g_last_token.clear();
  g_error_token.clear();
  g_first_line = true;
  g_texts = &texts;
  g_line = LINE{};
  clear_acc();
  gwfile_tokens = 0;

  gwfile_scan_begin(text, length);
  RULES_PARSE result;
  result.result = gwfile_run_parser();
  gwfile_scan_end();
  clear_acc();
  free_line();
  result.warned = g_warned;
  if (gwfile_tokens == 0) wh_log("331 Warning: no rules for %s in config file", wh_lookups().host_name());
  g_texts = nullptr;
  g_rules = nullptr;
  g_users = nullptr;
  return result;
}

RULES_PARSE load_rules(RULESET* rules, const USERDB* users, const RULES_OPTIONS& options) {
  std::string text;
  if (!open_rules(&text)) return RULES_PARSE{};
  return gwfile_parse(rules, users, text.data(), text.size(), options);
}

const std::string& gwfile_error_token() { return gwfile_internal::g_error_token; }

}  // namespace ostrel
