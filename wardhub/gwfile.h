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
int open_rules_wait();

// The same fetch made by the daemon's loop, so that its answers go on
// meanwhile: rules_fetch_start connects (non-blocking) and gives the socket,
// -1 when the server cannot be asked (refused: the file is read);
// rules_fetch_read appends what has come: 1 more to come, 0 complete, -1
// failed (logged), -2 refused. rules_fetch_expired logs a fetch given up.
// open_rules_preset makes the next open_rules take the text gathered (or,
// with none, the file) instead of asking the server.
int rules_fetch_start();
int rules_fetch_read(int fd, std::string* text);
void rules_fetch_expired();
void open_rules_preset(const std::string* text);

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
