// The rule scans that answer verify (V) and query (Q) requests: the
// Enhanced Rule Scan (mode 300) weighs all candidates, the Basic Rule Scan
// (mode 230) lets the lowest-numbered candidate decide. Decisions go to the
// access recorder; the Ethernet check of a location is asked through a hook.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wardhub/rules.h"
#include "wardhub/users.h"

namespace ostrel {

struct SCAN_HOOKS {
  // The access recorder: decision, service, names, connection id, the
  // candidates, the deciding rule (or none), the extra tag (or none), log
  // flags and kill flag. Not called in a dry run.
  void (*note_access)(void* context, int decision, const char* service, const char* source_name,
                      const char* destination_name, uint32_t id, const std::vector<gwr*>& candidates,
                      gwr* rule, const char* tag, int log_flags, int kill) = nullptr;
  // 1 when the location's Ethernet address does not match the host's ARP
  // table; none installed means no mismatch.
  int (*check_macaddr)(void* context, const gwloc* location) = nullptr;
  void* context = nullptr;
};

struct SCAN_CONTEXT {
  const RULESET* rules = nullptr;
  const USERDB* users = nullptr;
  int mode = MODE_ENHANCED;
  bool force_warn = false;
  SCAN_HOOKS hooks;
};

struct SCAN_REQUEST {
  std::string service;
  ENDPOINT source;
  ENDPOINT destination;
  std::string source_text;       // the address fields as written
  std::string destination_text;
  uint32_t id = 0;
  int log_flags = 0;
  int deny_decision = 1;   // decision values handed to the recorder
  int allow_decision = 0;
  std::string user;        // query form: the optional user name
};

std::string enhanced_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form,
                               bool dry_run);
std::string basic_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form,
                            bool dry_run);
// The scan of the mode in force; with -forceWarn the other scan runs first
// as a dry run and a difference is logged (324).
std::string rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form);
// The same scans with the answer written into the caller's string, whose
// storage then serves answer after answer.
void enhanced_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form, bool dry_run,
                        std::string* answer);
void basic_rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form, bool dry_run,
                     std::string* answer);
void rule_scan(const SCAN_CONTEXT& context, const SCAN_REQUEST& request, bool query_form, std::string* answer);

// True when the rule has no time range or its range holds now.
bool rule_time_holds(const gwr* rule);
// The deciding rule for an authenticated user among the candidates: rules
// naming the user, then one of the user's groups, then rules with
// exclusions only, then rules without user or group limits; within a class
// the first whose range holds now, else the first without a range.
gwr* choose_rule_for_user(const std::vector<gwr*>& candidates, const gwu* user);

}  // namespace ostrel
