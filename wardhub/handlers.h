// The request handlers of the query protocol and the access recorder
// through which every decision passes; the first load and the re-reads of
// users, groups and rules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wardhub/rules.h"
#include "wardhub/users.h"

namespace ostrel {

struct fddesc;

// What the daemon runs with, fixed at start.
struct WH_SETTINGS {
  int mode = MODE_ENHANCED;
  bool force_warn = false;
  bool forward_lookups = true;
  bool reverse_lookups = false;
  bool ignore_parse_errors = false;
};
WH_SETTINGS& wh_settings();

// The tables in force (null before the first load).
USERDB* wh_users();
RULESET* wh_rules();
// True when a user table is loaded (answers then carry " .auth").
bool user_table_loaded();

// Access recorder. Decisions: 1 denial (record dropped), 0 allow with
// thresholds, -1 denial without thresholds, -2 allow without thresholds,
// -3 and -4 nothing.
void note_access(int decision, const char* service, const char* source, const char* destination, uint32_t id,
                 const std::vector<gwr*>* candidates, const gwr* rule, const char* extra_tag, int log_flags,
                 int kill_flag);

// Handlers: each returns the answer text (valid until the next call).
const char* verify_command(char* text);
const char* query_command(char* text);
const char* authorize_command(const char* text, int recheck);
const char* user_command(const char* text);
const char* group_command(const char* text);
const char* dump_command(fddesc* client);
// Loads users, groups and rules; on_change marks the re-read that a change
// of the user files started, which keeps the old set instead of quitting.
const char* reread_config(bool first_load, bool on_change = false);
// Re-reads the configuration when gwpasswd or gwgroup changed since the
// last load: a password set or a user added is in force at the next request
// without a reload.
void reread_users_if_changed();
// A new turn of the query loop: from the first call on, the user files are
// looked at once per turn, by its first request that asks, and the
// requests that one wake-up brought see them as they were then (a change
// is in force from the next turn). Without turns every request looks.
// watch_ready: the turn's wait found the descriptor of users_watch_fd
// readable; while the watch reports nothing, a turn does not look.
void reread_users_next_turn(bool watch_ready = false);
// The descriptor of the watch over the user files for the loop to poll, or
// -1 (then every turn looks).
int users_watch_fd();
// Logs the 109 line of a re-read whose rules text is still to come; the
// re-read itself then does not log it again.
void reread_announce();
const char* shutdown_command(const char* text);

// Drops the tables (tests).
void handlers_reset();
// Installs tables directly (tests); the handlers own them from then on.
void handlers_install(USERDB* users, RULESET* rules);
// Source address (host byte order) of the request being handled, for the
// traceroute of a threshold alarm.
void set_request_source(uint32_t address);

}  // namespace ostrel
