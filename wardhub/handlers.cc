#include "wardhub/handlers.h"

#include <crypt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/daemon/sysio.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "platform/files/changewatch.h"
#include "wardhub/conntable.h"
#include "wardhub/gwfile.h"
#include "wardhub/reqscan.h"
#include "wardhub/runner.h"
#include "wardhub/scan.h"
#include "wardhub/server.h"
#include "wardhub/thresholds.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

// A rule set with the threshold events of its rules.
void free_rules(RULESET* rules) {
  if (!rules) return;
  for (gwr* r : rules->all) free_threshold_events(r->thresholds);
  delete rules;
}
struct RulesFree {
  void operator()(RULESET* rules) const { free_rules(rules); }
};
using RULES_PTR = std::unique_ptr<RULESET, RulesFree>;

WH_SETTINGS g_settings;
// The user database and the rules in force; a successful re-read replaces
// both. They live until the process ends (no destructor at exit may free
// them under a thread still using them).
USERDB* g_users = nullptr;
RULESET* g_rules = nullptr;
uint32_t g_request_source = 0;
std::string g_answer;

// Field buffers: a field can never be longer than the 2048-byte line.
constexpr size_t FIELD = 2048;

// Ids are read as 64-bit numbers: one beyond 32 bits names no connection
// and must not wrap round onto another (4294967298 is not 2). A negative id
// stands for its unsigned 32-bit value, as in the kill request.
bool id_fits(long long id) { return id >= INT32_MIN && id <= static_cast<long long>(UINT32_MAX); }

const char* answer(const std::string& text) {
  g_answer = text;
  return g_answer.c_str();
}

// gwpasswd and gwgroup as the last load found them (all zero: absent).
struct FILE_STAMP {
  dev_t device;
  ino_t inode;
  off_t size;
  timespec modified;
};
FILE_STAMP g_user_files[2];

// The modification time to the nanosecond where the status record has it,
// else to the second (the emulation runtime's record).
template <typename Status>
timespec modified_of(const Status& st) {
  if constexpr (requires { st.st_mtim; }) {
    return st.st_mtim;
  } else {
    return timespec{st.st_mtime, 0};
  }
}

FILE_STAMP stamp_of(const char* system_path) {
  FILE_STAMP s{};
  struct stat st;
  if (stat(sys_path(system_path).c_str(), &st) == 0) {
    s.device = st.st_dev;
    s.inode = st.st_ino;
    s.size = st.st_size;
    s.modified = modified_of(st);
  }
  return s;
}

bool same_stamp(const FILE_STAMP& a, const FILE_STAMP& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modified.tv_sec == b.modified.tv_sec &&
         a.modified.tv_nsec == b.modified.tv_nsec;
}

std::string safe(const char* text) {
  char out[512];
  strsafe(out, text, sizeof out);
  return out;
}

// "address[@interface]": each part an address as inet_pton reads it, else 0.
void parse_endpoint(std::string_view field, std::string_view name, ENDPOINT* e) {
  // The field as far as a field can go (the length of the line).
  req_endpoint(field.data(), std::min(field.size(), FIELD - 1), &e->address, &e->interface);
  e->name.assign(name);
}

void scan_note_access(void*, int decision, const char* service, const char* source, const char* destination,
                      uint32_t id, const std::vector<gwr*>& candidates, gwr* rule, const char* tag, int log_flags,
                      int kill) {
  note_access(decision, service, source, destination, id, &candidates, rule, tag, log_flags, kill);
}

int scan_check_macaddr(void*, const gwloc* location) { return check_macaddr(location->ether, location); }

SCAN_CONTEXT scan_context() {
  SCAN_CONTEXT c;
  c.rules = g_rules;
  c.users = g_users;
  c.mode = g_settings.mode;
  c.force_warn = g_settings.force_warn;
  c.hooks.note_access = scan_note_access;
  c.hooks.check_macaddr = scan_check_macaddr;
  return c;
}

// V and Q after their fields are read; the fields are taken as they lie in
// the request line.
const char* scan_request(bool query, std::string_view service, std::string_view src, std::string_view src_name,
                         std::string_view dst, std::string_view dst_name, uint32_t id, int flags, const char* user,
                         int deny_decision, int allow_decision) {
  // Kept from request to request: its strings take the next request's
  // fields into the storage they have.
  static SCAN_REQUEST r;
  r.service.assign(service);
  if (!connection_id_open_to_request(id, r.service.c_str())) return answer("NO");
  parse_endpoint(src, src_name, &r.source);
  // The fields as written are wanted only by the warning of two scans
  // that differ.
  if (g_settings.force_warn) {
    r.source_text.assign(src);
    r.destination_text.assign(dst);
  }
  r.id = id;
  r.log_flags = flags;
  r.deny_decision = deny_decision;
  r.allow_decision = allow_decision;
  r.user.assign(user ? user : "");
  g_request_source = r.source.address;
  if (dst[0] == '*') {
    r.destination.name.assign(dst_name);
    gwconn* c = add_connection(r.service.c_str(), r.source.name.c_str(), r.destination.name.c_str(), id,
                               dst.size() > 1 && dst[1] == '+', 0, nullptr, nullptr, nullptr, nullptr);
    if (c) c->source_address = g_request_source;
    return answer("OK");
  }
  parse_endpoint(dst, dst_name, &r.destination);
  SCAN_CONTEXT context = scan_context();
  if (!context.rules) {
    RULESET none;
    context.rules = &none;
    rule_scan(context, r, query, &g_answer);
    return g_answer.c_str();
  }
  rule_scan(context, r, query, &g_answer);
  return g_answer.c_str();
}

std::string groups_answer(const gwu* user) {
  std::string text = "OK";
  if (!g_users->groups_loaded) return text;
  int ignored = 0;
  for (const gwg* g : user->groups) {
    // The whole answer line (letter, text, line feed) must fit the
    // client's 2048-byte buffer.
    if (text.size() < 1920 && text.size() + 1 + g->name.size() + 2 <= FDDESC_BUFFER) {
      text += " " + g->name;
    } else {
      ignored++;
    }
  }
  if (ignored) {
    wh_log("301 Internal warning: Too many groups for user '%s'. %d have been ignored.", safe(user->name.c_str()).c_str(),
           ignored);
  }
  return text;
}

}  // namespace

WH_SETTINGS& wh_settings() { return g_settings; }
USERDB* wh_users() { return g_users; }
RULESET* wh_rules() { return g_rules; }
bool user_table_loaded() { return g_users && g_users->users_loaded; }
void set_request_source(uint32_t address) { g_request_source = address; }

void handlers_install(USERDB* users, RULESET* rules) {
  handlers_reset();
  g_users = users;
  g_rules = rules;
}

namespace {
// Whether the loop counts turns, and whether this turn has looked at the
// user files yet.
bool g_user_turns = false;
bool g_users_looked = false;
// The watch over the user files, whose descriptor the loop polls: while it
// follows both files and has reported nothing since the last look, they
// are as that look found them, and a turn looks at them no more. Without
// it every turn looks.
FILE_CHANGE_WATCH* g_users_watch = nullptr;
bool g_users_reported = true;
}  // namespace

void handlers_reset() {
  // Freed on return, the rules before the users.
  std::unique_ptr<USERDB> old_users(g_users);
  RULES_PTR old_rules(g_rules);
  g_rules = nullptr;
  g_users = nullptr;
  file_change_watch_close(g_users_watch);
  g_users_watch = nullptr;
  g_users_reported = true;
}

void note_access(int decision, const char* service, const char* source, const char* destination, uint32_t id,
                 const std::vector<gwr*>* candidates, const gwr* rule, const char* extra_tag, int log_flags,
                 int kill_flag) {
  if (decision == 1 || decision == -1) {
    log_access_line("201 ", service, id, "]: access denied for ", source, destination, rule, extra_tag);
  }
  if (decision == 0 || decision == -2) {
    int deny = rule ? rule->deny : (g_settings.mode == MODE_BASIC ? 1 : 0);
    const char* ts = rule && rule->destination && rule->destination->has_timespec
                         ? rule->destination->timespec.c_str()
                         : nullptr;
    // The record takes its own copy of the candidates.
    gwconn* c = add_connection(service, source, destination, id, !(log_flags & 1), deny, ts, candidates, rule,
                               extra_tag);
    if (c && g_request_source) c->source_address = g_request_source;
  }
  if (decision == -1) drop_connection(id, kill_flag);
  if (decision < 0) return;
  if (rule && rule->thresholds)
    count_access(rule->thresholds, source, destination, rule_tag(rule).c_str(), g_request_source);
  if (decision == 1) drop_connection(id, kill_flag);
}

const char* verify_command(char* text) {
  long long id = 0, flags = 0;
  // The fields as sscanf(text, "%2047s %2047s %2047s %2047s %2047s %lld %lld%1s", ...) reads them: the five
  // words left where they are in the line.
  enum { SERVICE, SRC, SRC_NAME, DST, DST_NAME, WORDS };
  const char* at[WORDS + 1];
  size_t length[WORDS + 1];
  REQ_SCAN scan(text);
  bool words = scan.words(at, length, WORDS, FIELD - 1) == WORDS;
  (void)(words && scan.number(&id) && scan.number(&flags) && scan.word(&at[WORDS], &length[WORDS], 1));
  int n = scan.result();
  if (n != 6 && n != 7) {
    wh_log("301 Internal warning: bad verify command (%s)", wh_safe(text).c_str());
    return answer("NO");
  }
  if (n == 6) flags = 0;
  if (!id_fits(id)) {
    wh_log("301 Internal warning: bad pid in verify (%lld): %s", id, wh_safe(text).c_str());
    return answer("NO");
  }
  uint32_t uid = static_cast<uint32_t>(id);
  if (uid == 0 || uid == 1) {
    wh_log("301 Internal warning: bad pid in verify (%u): %s", uid, wh_safe(text).c_str());
    return answer("NO");
  }
  return scan_request(false, std::string_view(at[SERVICE], length[SERVICE]), std::string_view(at[SRC], length[SRC]),
                      std::string_view(at[SRC_NAME], length[SRC_NAME]), std::string_view(at[DST], length[DST]),
                      std::string_view(at[DST_NAME], length[DST_NAME]), uid, static_cast<int>(flags), nullptr, 1, 0);
}

const char* query_command(char* text) {
  static char service[FIELD], src[FIELD], src_name[FIELD], dst[FIELD], dst_name[FIELD], user[32];
  long long id = 0, flags = 0;
  user[0] = '\0';
  // The fields as sscanf(text, "%2047s %2047s %2047s %2047s %2047s %lld %lld %31s", ...) reads them.
  REQ_SCAN scan(text);
  (void)(scan.word(service, FIELD - 1) && scan.word(src, FIELD - 1) && scan.word(src_name, FIELD - 1) &&
         scan.word(dst, FIELD - 1) && scan.word(dst_name, FIELD - 1) && scan.number(&id) && scan.number(&flags) &&
         scan.word(user, sizeof user - 1));
  int n = scan.result();
  if (n < 6) {
    wh_log("301 Internal warning: bad query command (%s)", wh_safe(text).c_str());
    return answer("NO");
  }
  if (n == 6) flags = 0;
  if (!id_fits(id)) {
    wh_log("301 Internal warning: bad pid in query (%lld): %s", id, wh_safe(text).c_str());
    return answer("NO");
  }
  uint32_t uid = static_cast<uint32_t>(id);
  if (uid == 0 || uid == 1) {
    wh_log("301 Internal warning: bad pid in query (%u): %s", uid, wh_safe(text).c_str());
    return answer("NO");
  }
  bool recording = flags != 0;
  return scan_request(true, service, src, src_name, dst, dst_name, uid, static_cast<int>(flags),
                      n >= 8 ? user : nullptr, recording ? -1 : -3, recording ? -2 : -4);
}

namespace {

const char* authorize_rule(gwconn* c, const gwr* rule, int uid, int recheck) {
  c->uid = uid;
  c->deny = rule->deny;
  c->has_timespec = rule->destination->has_timespec;
  c->timespec = c->has_timespec ? rule->destination->timespec : "";
  std::string service = c->service, source = c->source, destination = c->destination;
  uint32_t id = c->id;
  bool mismatch = rule->deny != 0;
  if (!mismatch && (rule->source->flags & AD_MACADDR)) mismatch = check_macaddr(rule->source->ether, rule->source);
  if (!mismatch && (rule->destination->location->flags & AD_MACADDR)) {
    mismatch = check_macaddr(rule->destination->location->ether, rule->destination->location);
  }
  if (mismatch) {
    c->rule = rule;
    note_access(1, service.c_str(), source.c_str(), destination.c_str(), id, nullptr, rule, nullptr, 0, recheck);
    return answer("NO");
  }
  int log_flags = c->logged ? 0 : 1;
  std::vector<gwr*> candidates(c->candidates.begin(), c->candidates.end());
  if (c->rule) {
    note_access(-2, service.c_str(), source.c_str(), destination.c_str(), id, &candidates, c->rule, nullptr, log_flags,
                0);
  } else {
    note_access(0, service.c_str(), source.c_str(), destination.c_str(), id, &candidates, rule, nullptr, log_flags, 0);
  }
  if (gwconn* again = find_connection(id)) again->uid = uid;
  const char* auth = user_table_loaded() ? " .auth" : "";
  const gwlim* lim = rule->destination->limits;
  if (lim && lim->has_text) return answer("OK " + lim->text + auth);
  return answer(std::string("OK") + auth);
}

}  // namespace

const char* authorize_command(const char* text, int recheck) {
  static char user[FIELD], groups[FIELD];
  long long number = 0;
  groups[0] = '\0';
  // The fields as sscanf(text, "%2047s %lld %2047s", ...) reads them.
  REQ_SCAN scan(text);
  (void)(scan.word(user, FIELD - 1) && scan.number(&number) && scan.word(groups, FIELD - 1));
  int n = scan.result();
  if (n != 2 && n != 3) {
    wh_log("301 Internal warning: bad authorize command (%s)", wh_safe(text).c_str());
    return answer("NO");
  }
  if (!id_fits(number)) {
    wh_log("301 Internal warning: bad pid in authorize (%lld): %s", number, wh_safe(text).c_str());
    return answer("NO");
  }
  uint32_t id = static_cast<uint32_t>(number);
  if (id == 0 || id == 1) {
    wh_log("301 Internal warning: bad pid in authorize (%u): %s", id, wh_safe(text).c_str());
    return answer("NO");
  }
  if (g_settings.mode == MODE_BASIC) {
    wh_log("301 Internal warning: received A)uthorize in 2.3 mode (pid=%u)", id);
    return answer("NO");
  }
  gwconn* c = find_connection(id);
  if (!c) {
    wh_log("301 Internal warning: can't find connection in authorize (%u)", id);
    return answer("NO");
  }
  g_request_source = c->source_address;
  if (n == 3 && g_users) add_dynamic_user(g_users, user, groups);
  const gwu* u = g_users ? user_by_name(g_users, user) : nullptr;
  std::string service = c->service, source = c->source, destination = c->destination;
  char tag[FIELD + 64];
  if (!u) {
    if (n == 3) {
      snprintf(tag, sizeof tag, " [no valid gateway groups in %.128s]", safe(groups).c_str());
    } else {
      snprintf(tag, sizeof tag, " [invalid user %s]", safe(user).c_str());
    }
    note_access(1, service.c_str(), source.c_str(), destination.c_str(), id, nullptr, c->rule, tag, 0, 0);
    return answer("NO");
  }
  if (c->rule) return authorize_rule(c, c->rule, u->uid, recheck);
  std::vector<gwr*> candidates(c->candidates.begin(), c->candidates.end());
  if (candidates.empty()) {
    wh_log("301 Internal warning: out of memory in authorize");
    return answer("NO");
  }
  if (const gwr* rule = choose_rule_for_user(candidates, u)) return authorize_rule(c, rule, u->uid, recheck);
  if (n == 3) {
    snprintf(tag, sizeof tag, " [no valid rules for groups %.128s]", safe(groups).c_str());
  } else {
    snprintf(tag, sizeof tag, " [no valid rules for %s]", safe(user).c_str());
  }
  note_access(1, service.c_str(), source.c_str(), destination.c_str(), id, nullptr, nullptr, tag, 0, recheck);
  return answer("NO");
}

const char* user_command(const char* text) {
  if (!user_table_loaded()) return answer("OK *ALL*");
  const char* p = text;
  while (*p == ' ') p++;
  const char* name_end = strchr(p, ' ');
  if (!name_end) return answer("NO");
  std::string name(p, name_end);
  p = name_end;
  while (*p == ' ') p++;
  const char* pw_end = strchr(p, ' ');
  std::string password = pw_end ? std::string(p, pw_end) : std::string(p);
  const gwu* u = user_by_name(g_users, name.c_str());
  if (!u || !u->has_password) return answer("NO");
  const std::string& stored = u->password;
  if (stored.size() == 1) return answer("NO");
  if (!stored.empty()) {
    // The whole result against the whole stored text: for a hash of another
    // method than DES the first 13 characters are only method and salt.
    auto data = std::make_unique<crypt_data>();
    memset(data.get(), 0, sizeof *data);
    const char* hashed = crypt_r(password.c_str(), stored.c_str(), data.get());
    bool match = hashed && hashed[0] != '*' && strcmp(hashed, stored.c_str()) == 0;
    explicit_bzero(data.get(), sizeof *data);
    explicit_bzero(password.data(), password.size());
    if (!match) return answer("NO");
  }
  return answer(groups_answer(u));
}

const char* group_command(const char* text) {
  if (!user_table_loaded()) return answer("OK *ALL*");
  const char* p = text;
  while (*p == ' ') p++;
  const char* end = strchr(p, ' ');
  std::string name = end ? std::string(p, end) : std::string(p);
  const gwu* u = user_by_name(g_users, name.c_str());
  if (!u) return answer("NO");
  return answer(groups_answer(u));
}

const char* dump_command(fddesc* client) {
  for (size_t guard = 0; guard < 1000000; guard++) {
    gwconn* next = connection_before(client->dump_position);
    if (!next) break;
    if (!connection_alive(next->id)) {
      uint32_t id = next->id;
      if (id >= PROCESS_ID_LIMIT) {
        if (next->logged) wh_log("103 %s[%u]: closing connection", wh_safe(next->service).c_str(), id);
        drop_connection(id, 0);
      } else {
        drop_connection(id, 1);
        // A process record that stays (signalled) is skipped this time.
        if (gwconn* still = find_connection(id)) client->dump_position = still->sequence;
      }
      continue;
    }
    client->dump_position = next->sequence;
    char line[FIELD];
    snprintf(line, sizeof line, "%s %s %s %u %ld", next->service.c_str(), next->source.c_str(),
             next->destination.c_str(), next->id, static_cast<long>(next->start));
    return answer(line);
  }
  client->dump_position = 0;
  return answer("EOF");
}

namespace {
// The 109 line of the next re-read was logged when its rules fetch began.
bool g_reread_announced = false;
}  // namespace

void reread_announce() {
  wh_log("109 re-reading gwpasswd configuration file");
  g_reread_announced = true;
}

namespace {

// Watches the user files the drive root names now, unless the watch
// follows them already. Called before their stamps are taken, so that a
// change after those is reported.
void watch_user_files() {
  const char* files[] = {GWPASSWD_PATH, GWGROUP_PATH};
  if (g_users_watch && file_change_watch_intact(g_users_watch) &&
      file_change_watch_paths(g_users_watch) == std::vector<std::string>{sys_path(files[0]), sys_path(files[1])})
    return;
  file_change_watch_close(g_users_watch);
  g_users_watch = sys_change_watch_open(files, 2);
}
}  // namespace

int users_watch_fd() { return g_users_watch ? file_change_watch_fd(g_users_watch) : -1; }

void reread_users_next_turn(bool watch_ready) {
  g_user_turns = true;
  g_users_looked = false;
  if (watch_ready && g_users_watch && file_change_watch_take(g_users_watch)) g_users_reported = true;
}

void reread_users_if_changed() {
  if (!g_users) return;
  // Two looks at the files per request were most of the daemon's system
  // calls under a stream of verify requests; one per turn was still the
  // largest part of its time after the answers themselves.
  if (g_user_turns) {
    if (g_users_looked) return;
    g_users_looked = true;
    if (g_users_watch && file_change_watch_intact(g_users_watch) && !g_users_reported) return;
  }
  // A change reported from here on is looked at again.
  g_users_reported = false;
  if (same_stamp(stamp_of(GWPASSWD_PATH), g_user_files[0]) && same_stamp(stamp_of(GWGROUP_PATH), g_user_files[1]))
    return;
  reread_config(false, true);
}

const char* reread_config(bool first_load, bool on_change) {
  if (!first_load && !g_reread_announced) wh_log("109 re-reading gwpasswd configuration file");
  g_reread_announced = false;
  // Taken before the files are read: a change made while they are read is
  // seen at the next request. The watch is in place before.
  watch_user_files();
  g_users_reported = false;
  g_user_files[0] = stamp_of(GWPASSWD_PATH);
  g_user_files[1] = stamp_of(GWGROUP_PATH);
  // A re-read of its own, after a change of the user files, never ends the
  // daemon: the rules in force stay as they are.
  bool may_quit = first_load || (!on_change && !g_settings.ignore_parse_errors);
  auto users = std::make_unique<USERDB>();
  // A user or group file refused as too large fails the load as a rules
  // file with errors does.
  const char* refused =
      load_user_file(users.get()) < 0 ? "gwpasswd" : load_group_file(users.get()) < 0 ? "gwgroup" : nullptr;
  if (refused) {
    users.reset();
    if (may_quit) {
      wh_log("702 Quitting because of config errors (%s)", refused);
      wh_exit(1);
    }
    wh_log("405 re-read of %s failed; using previous config file", refused);
    return answer("NO");
  }
  link_users_groups(users.get());
  RULES_PTR rules(new RULESET);
  RULES_OPTIONS options;
  options.forward_lookups = g_settings.forward_lookups;
  options.reverse_lookups = g_settings.reverse_lookups;
  RULES_PARSE parse = load_rules(rules.get(), users->users_loaded ? users.get() : nullptr, options);
  if (parse.result != 0 || parse.warned) {
    // A warning reads "(ignored)" for the clause it names; the file as a
    // whole still fails to load.
    if (parse.result == 0) wh_log("301 Internal warning: the warnings in gateway.cf fail its load as errors do");
    if (may_quit) {
      wh_log("702 Quitting because of config errors (gateway.cf)");
      rules.reset();
      users.reset();
      wh_exit(1);
    }
    wh_log("405 re-read of gateway.cf failed; using previous config file");
    return answer("NO");
  }
  if (!first_load) {
    for (gwconn* c : connection_table()) {
      c->candidates.clear();
      c->rule = nullptr;
    }
  }
  // The previous set is freed when this returns, its rules before its users.
  std::unique_ptr<USERDB> old_users(g_users);
  RULES_PTR old_rules(g_rules);
  g_rules = rules.release();
  g_users = users.release();
  if (!first_load) {
    wh_log("104 re-read of new config file successful");
    // Answers the HTTP proxies keep were given under the old rules.
    csvr_flush_rule_caches();
  }
  return answer("OK");
}

const char* shutdown_command(const char* text) {
  // "S0" exactly is the shutdown; a kill is "S" with a well-formed number
  // (blanks before it, a sign, digits and nothing after). Anything else, a
  // bare "S" or a stray banner, kills nothing.
  if (strcmp(text, "0") == 0) {
    vpn_change(2);
    wh_log("102 Shutdown command received, wardhub quitting");
    shutdown_connections();
    wh_exit(0);
  }
  const char* p = text;
  while (*p == ' ' || *p == '\t') p++;
  const char* digits = p + (*p == '-' || *p == '+');
  bool well_formed = *digits != '\0' && strspn(digits, "0123456789") == strlen(digits);
  char* end;
  errno = 0;
  long long value = well_formed ? strtoll(p, &end, 10) : 0;
  if (!well_formed || (errno != ERANGE && value == 0)) {
    wh_log("301 Internal warning: bad shutdown command (%s)", wh_safe(text).c_str());
    return answer("NO");
  }
  // Negative ids are taken as their unsigned 32-bit value; a number beyond
  // 32 bits names no connection and must not wrap round to the shutdown.
  if (errno == ERANGE || !id_fits(value)) return answer("OK");
  drop_connection(static_cast<uint32_t>(value), 2);
  return answer("OK");
}

}  // namespace ostrel
