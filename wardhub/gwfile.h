// The rules file gateway.cf: where its text comes from (the configuration
// server on port 414, else the file) and its parse into rules.
#pragma once

#include <cstddef>
#include <string>

#include "wardhub/rules.h"
#include "wardhub/users.h"

namespace ostrel {

constexpr const char* GATEWAY_CF_PATH = "/Velmor/Ostrel/sg/gateway.cf";
constexpr int RULEKEEPER_PORT = 414;

struct RULES_OPTIONS {
  bool forward_lookups = true;   // wardhub.perform_forward_lookups
  bool reverse_lookups = false;  // wardhub.perform_reverse_lookups
};

// The two switches from config.cf.
RULES_OPTIONS rules_options_from_config();

// The rules text: from the configuration server on 127.0.0.1 port 414
// (waiting up to 20 seconds for its first data), else from gateway.cf.
// False when there is none (message 403 logged).
bool open_rules(std::string* text);
// Test seam: the wait for the configuration server's data, in milliseconds
// (the shipped wait is 20000).
void open_rules_set_wait(int milliseconds);

struct RULES_PARSE {
  int result = 0;        // 0 accepted, 1 gave up, 2 parser stack overflow
  bool warned = false;   // some line drew a 309 warning
};

// Parses a rules text into rules (index_rule once per rule, in order). The
// users may be null (no user table).
RULES_PARSE gwfile_parse(RULESET* rules, const USERDB* users, const char* text, size_t length,
                         const RULES_OPTIONS& options);

// The text of the token at which the last syntax error of gwfile_parse
// stopped ("" before any).
const std::string& gwfile_error_token();

// open_rules and the parse. No text at all loads no rules and is no error.
RULES_PARSE load_rules(RULESET* rules, const USERDB* users, const RULES_OPTIONS& options);

}  // namespace ostrel
