#include "wardhub/scan.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "lib/daemon/log.h"
#include "lib/timespec/timespec.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

const std::vector<gwr*> kNoCandidates;

// Request fields (names come from the resolver) escaped for a log line.
std::string safe(const std::string& text) {
  std::vector<char> out(text.size() * 4 + 8);
  strnsafe(out.data(), text.c_str(), out.size(), text.size());
  return out.data();
}

struct RECORDER {
  const SCAN_CONTEXT& context;
  const SCAN_REQUEST& request;
  bool dry_run;
  const char* service;

  void operator()(int decision, const std::vector<gwr*>& candidates, gwr* rule, const char* tag) const {
    if (dry_run || !context.hooks.note_access) return;
    context.hooks.note_access(context.hooks.context, decision, service, request.source.name.c_str(),
                              request.destination.name.c_str(), request.id, candidates, rule, tag,
                              request.log_flags, 0);
  }
};

// 1 holds, 0 does not, below 0 cannot be evaluated; a rule without a range
// holds.
int time_state(const gwr* rule) {
  if (!rule->destination->has_timespec) return 1;
  return check_timespec(rule->destination->timespec.c_str());
}

bool mac_mismatch(const SCAN_CONTEXT& context, const gwloc* location) {
  if (!(location->flags & AD_MACADDR) || !context.hooks.check_macaddr) return false;
  return context.hooks.check_macaddr(context.hooks.context, location) == 1;
}

gwr* first_holding_else_untimed(const std::vector<gwr*>& rules) {
  for (gwr* r : rules)
    if (r->destination->has_timespec && time_state(r) == 1) return r;
  for (gwr* r : rules)
    if (!r->destination->has_timespec) return r;
  return nullptr;
}

bool holds_user(const gwlim* l, const gwu* user) {
  gwu key;
  key.uid = user->uid;
  return l->users.find(&key) != nullptr;
}

bool holds_group(const gwlim* l, const gwu* user) {
  for (const gwg* g : user->groups) {
    gwg key;
    key.gid = g->gid;
    if (l->groups.find(&key)) return true;
  }
  return false;
}

// The candidate list of a scan. Its storage is kept for the next scan, so
// that a request allocates none; a scan that starts while another holds it
// gets a list of its own.
std::vector<gwr*> g_kept_candidates;
bool g_kept_candidates_held = false;

class CANDIDATES {
 public:
  CANDIDATES() : held_(!g_kept_candidates_held) {
    if (held_) g_kept_candidates_held = true;
  }
  ~CANDIDATES() {
    if (held_) g_kept_candidates_held = false;
  }
  CANDIDATES(const CANDIDATES&) = delete;
  CANDIDATES& operator=(const CANDIDATES&) = delete;
  std::vector<gwr*>& list() { return held_ ? g_kept_candidates : own_; }

 private:
  bool held_;
  std::vector<gwr*> own_;
};

}  // namespace

bool rule_time_holds(const gwr* rule) { return time_state(rule) == 1; }

gwr* choose_rule_for_user(const std::vector<gwr*>& candidates, const gwu* user) {
  std::vector<gwr*> copy = candidates;
  for (int cls = 1; cls <= 4; ++cls) {
    std::vector<gwr*> members;
    std::vector<gwr*> rest;
    for (gwr* rule : copy) {
      const gwlim* l = rule->destination->limits;
      int flags = l ? l->flags : 0;
      bool take = false;
      bool drop = false;
      switch (cls) {
        case 1:
          take = (flags & LIM_USERS) && holds_user(l, user);
          drop = (flags & LIM_NOT_USERS) && holds_user(l, user);
          break;
        case 2:
          take = (flags & LIM_GROUPS) && holds_group(l, user);
          drop = (flags & LIM_NOT_GROUPS) && holds_group(l, user);
          break;
        case 3:
          // Exclusions only: a rule that also names users is meant for those
          // users alone and is never taken for anybody else.
          take = !(flags & LIM_USERS) &&
                 ((flags & LIM_NOT_GROUPS) || ((flags & LIM_NOT_USERS) && !(flags & LIM_GROUPS)));
          break;
        default:
          take = !(flags & (LIM_USERS | LIM_NOT_USERS | LIM_GROUPS | LIM_NOT_GROUPS));
          break;
      }
      if (take) members.push_back(rule);
      else if (!drop) rest.push_back(rule);
    }
    if (gwr* chosen = first_holding_else_untimed(members)) return chosen;
    copy.swap(rest);
  }
  return nullptr;
}

void enhanced_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form, bool dry_run,
                        std::string* answer) {
  RECORDER record{context, request, dry_run, request.service.c_str()};
  const int deny = request.deny_decision;
  const int allow = request.allow_decision;
  CANDIDATES found;
  std::vector<gwr*>& candidates = found.list();
  find_rules(context.rules, request.source, request.destination, request.service.c_str(), context.mode,
             &candidates);
  *answer = "NO";
  if (candidates.empty()) {
    record(deny, kNoCandidates, nullptr, " [no rules found]");
    return;
  }

  int valid_allow = 0;
  int limit_flags = 0;
  for (gwr* r : candidates) {
    if (!r->deny && time_state(r) == 1) ++valid_allow;
    if (const gwlim* l = r->destination->limits) limit_flags |= l->flags & 0x0F;
  }
  if (valid_allow == 0) {
    gwr* first = candidates.front();
    record(deny, candidates, first, first->deny ? " [explicit deny rule]" : " [no valid allow rules]");
    return;
  }
  if (limit_flags) {
    record(allow, candidates, nullptr, " [pending user identification]");
    *answer = "OK .auth .v300";
    return;
  }

  gwr* rule = nullptr;
  if (query_form) {
    for (gwr* r : candidates)
      if (time_state(r) == 1) {
        rule = r;
        break;
      }
  } else {
    rule = first_holding_else_untimed(candidates);
  }
  if (!rule) {
    record(deny, candidates, nullptr, " [no valid rules]");
    if (!dry_run)
      wh_log("301 Internal warning: second pass found no valid rules (%s,%s,%s)", safe(request.source.name).c_str(),
             safe(request.destination.name).c_str(), safe(request.service).c_str());
    return;
  }
  if (rule->deny) {
    record(deny, candidates, rule, " [explicit deny]");
    return;
  }
  if (!query_form && !dry_run) {
    if (mac_mismatch(context, rule->source)) {
      record(deny, candidates, rule, " [MAC address mismatch (src)]");
      return;
    }
    if (mac_mismatch(context, rule->destination->location)) {
      record(deny, candidates, rule, " [MAC address mismatch (dest)]");
      return;
    }
  }
  const gwlim* limits = rule->destination->limits;
  if (limits && (limits->flags & LIM_NOAUTH)) {
    record(allow, candidates, rule, " [no auth required]");
    // Made when the rule was loaded; copied into the caller's string, whose
    // storage serves the next answer.
    *answer = rule->noauth_answer;
    return;
  }
  if (query_form && !request.user.empty()) {
    const gwu* user = context.users ? user_by_name(context.users, request.user.c_str()) : nullptr;
    const std::string safe_user = safe(request.user);
    if (!user) {
      std::string tag = " [invalid user " + safe_user + "]";
      record(deny, candidates, nullptr, tag.c_str());
      return;
    }
    gwr* chosen = choose_rule_for_user(candidates, user);
    if (!chosen) {
      std::string tag = " [no valid rules for " + safe_user + "]";
      record(deny, candidates, nullptr, tag.c_str());
      return;
    }
    record(allow, candidates, chosen, " [auth required]");
    *answer = "OK .auth .v300";
    return;
  }
  record(allow, candidates, rule, " [auth required]");
  *answer = "OK .auth .v300";
}

void basic_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form, bool dry_run,
                     std::string* answer) {
  const char* service = request.service.c_str();
  RECORDER record{context, request, dry_run, service};
  const int deny = request.deny_decision;
  const int allow = request.allow_decision;
  CANDIDATES found;
  std::vector<gwr*>& candidates = found.list();
  find_rules(context.rules, request.source, request.destination, nullptr, context.mode, &candidates);
  *answer = "NO";
  if (candidates.empty()) {
    record(deny, kNoCandidates, nullptr, nullptr);
    return;
  }
  gwr* rule = candidates.front();
  std::vector<gwr*> deciding{rule};
  int holds = time_state(rule);
  if (rule->deny) {
    if (!rule->destination->has_timespec || holds != 0) {
      record(deny, deciding, rule, nullptr);
      return;
    }
  } else if (holds != 1) {
    record(deny, deciding, rule, nullptr);
    return;
  }

  bool telnet = strncasecmp(service, "telnet", 6) == 0;
  if (telnet && !query_form) service = "telnet";
  record.service = service;
  bool admitted = telnet || strcasecmp(service, "ftp") == 0;
  const size_t length = std::strlen(service);
  if (const gwlim* l = rule->destination->limits) {
    for (const std::string& word : l->services) {
      if (strncasecmp(word.c_str(), service, length) == 0) {
        admitted = true;
      } else if (strncasecmp(word.c_str(), "no", 2) == 0 && strncasecmp(word.c_str() + 2, service, length) == 0) {
        admitted = false;
        break;
      }
    }
  }
  if (!admitted) {
    record(deny, deciding, rule, nullptr);
    return;
  }
  if (!query_form) {
    if (mac_mismatch(context, rule->source)) {
      record(deny, deciding, rule, " [MAC address mismatch (src)]");
      return;
    }
    if (mac_mismatch(context, rule->destination->location)) {
      record(deny, deciding, rule, " [MAC address mismatch (dest)]");
      return;
    }
  }
  record(allow, deciding, rule, nullptr);
  *answer = "OK";
  const gwlim* l = rule->destination->limits;
  if (l && l->has_text && !l->text.empty()) {
    *answer += ' ';
    *answer += l->text;
  }
  if (context.users && context.users->users_loaded) *answer += " .auth";
}

std::string enhanced_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form,
                               bool dry_run) {
  std::string answer;
  enhanced_rule_scan(context, request, query_form, dry_run, &answer);
  return answer;
}

std::string basic_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form,
                            bool dry_run) {
  std::string answer;
  basic_rule_scan(context, request, query_form, dry_run, &answer);
  return answer;
}

void rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form, std::string* answer) {
  const bool basic = context.mode == MODE_BASIC;
  std::string other;
  if (context.force_warn) {
    if (basic) {
      enhanced_rule_scan(context, request, query_form, true, &other);
    } else {
      basic_rule_scan(context, request, query_form, true, &other);
    }
  }
  if (basic) {
    basic_rule_scan(context, request, query_form, false, answer);
  } else {
    enhanced_rule_scan(context, request, query_form, false, answer);
  }
  if (context.force_warn && other.substr(0, 1) != answer->substr(0, 1)) {
    wh_log("324 Warning: Basic and Enhanced Rule Scan give different results (%s, %s, %s, %s, %s) -- using %s "
           "Rule Scan result (%.2s)",
           safe(request.service).c_str(), safe(request.source_text).c_str(), safe(request.source.name).c_str(),
           safe(request.destination_text).c_str(), safe(request.destination.name).c_str(),
           basic ? "Basic" : "Enhanced", answer->c_str());
  }
}

std::string rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form) {
  std::string answer;
  rule_scan(context, request, query_form, &answer);
  return answer;
}

}  // namespace ostrel
