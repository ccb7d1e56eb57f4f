// Rule queries to the control daemon: the request lines and the answer
// tokens (the transport is in query_link.cc).
#include "lib/daemon/query.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/dotted.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query_auth.h"
#include "lib/daemon/stats.h"

namespace ostrel {

namespace {

std::atomic<const QUERY_AUTH_HOOKS*> auth_hooks{nullptr};

constexpr const char* DYNAMIC_ANSWER = "auth=[dynamic] .v300 .dynamic";
constexpr const char* REGISTRATION_ANSWER = "VOK noauth .v300";
constexpr const char* DYNAMIC_DENIED = "Access denied -- dynamic users not permitted for this connection";
constexpr size_t SCHEME_LIST_MAX = 511;

// Texts that the queries put into statistics records, which hold borrowed
// pointers: each distinct text is kept for the life of the process. The
// pool is bounded; past the bound records keep the texts they had.
std::mutex pool_mutex;
std::set<std::string> text_pool;
constexpr size_t TEXT_POOL_MAX = 4096;
bool pool_full_logged = false;

const char* pooled(const char* text, const char* fallback) {
  std::lock_guard<std::mutex> lock(pool_mutex);
  auto it = text_pool.find(text);
  if (it != text_pool.end()) return it->c_str();
  if (text_pool.size() >= TEXT_POOL_MAX) {
    if (!pool_full_logged) {
      pool_full_logged = true;
      log_numbered("301 Internal warning: statistics text pool full (%zu texts)", text_pool.size());
    }
    return fallback;
  }
  return text_pool.insert(text).first->c_str();
}

// The name of an endpoint as the request lines carry it.
std::string endpoint_name(const TR_ENDPOINT& ep) {
  if (ep.hostname != nullptr) return ep.hostname;
  return dotted_quad_string(ep.address.sin_addr.s_addr);
}

std::string address_field(const TR_ENDPOINT& ep) {
  std::string field = dotted_quad_string(ep.address.sin_addr.s_addr);
  if (ep.ifaddr != 0) {
    field += '@';
    field += dotted_quad_string(ep.ifaddr);
  }
  return field;
}

// A host name into a record's field, cut to 255 bytes and to the field;
// none leaves it empty.
void copy_name(char* field, size_t size, const char* name) {
  size_t n = 0;
  if (name != nullptr) {
    n = strnlen(name, std::min<size_t>(255, size - 1));
    memcpy(field, name, n);
  }
  field[n] = '\0';
}

bool suppress_log(const STATS_INFO* stats) { return stats != nullptr && !(stats->flags & STATS_LOG_WARDHUB); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, args);
  va_end(args);
  if (n < 0) return std::string();
  std::string out(text, static_cast<size_t>(n));
  free(text);
  return out;
}

// Sends a built line; lines over the control daemon's limit are refused.
int ask_line(const std::string& line, char* answer, size_t size) {
  if (line.empty() || line.size() > QUERY_LINE_MAX) {
    errno = E2BIG;
    return -1;
  }
  return querywardhub_ask(line.c_str(), answer, size);
}

bool answer_ok(const char* answer, char letter) {
  return answer[0] == letter && answer[1] == 'O' && answer[2] == 'K';
}

void cut_line_feed(char* answer) { answer[strcspn(answer, "\r\n")] = '\0'; }

}  // namespace

void tr_fill_stats(STATS_INFO* stats, const char* service, const CONN_INFO* info, bool destination) {
  if (stats == nullptr) return;
  if (!(stats->flags & STATS_REGISTERED)) stats_register(stats);
  if (stats->label == nullptr) stats->label = service;
  stats->src = info->source.address;
  memcpy(stats->srcif, info->source.ifname, 15);
  stats->srcif[15] = '\0';
  if (!destination) return;
  stats->dst = info->destination.address;
  memcpy(stats->dstif, info->destination.ifname, 15);
  stats->dstif[15] = '\0';
  copy_name(stats->srcname, sizeof stats->srcname, info->source.hostname);
  copy_name(stats->dstname, sizeof stats->dstname, info->destination.hostname);
}

namespace {

bool names_ok(const std::string& service, const std::string& source, const std::string& destination) {
  return query_field_ok(service.c_str(), QUERY_NAME_MAX) && query_field_ok(source.c_str(), QUERY_NAME_MAX) &&
         query_field_ok(destination.c_str(), QUERY_NAME_MAX);
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The token list block: pointers, then a copy of the answer.
char** make_list(const char* answer, size_t* room) {
  size_t separators = 0;
  for (const char* p = answer; *p; p++) separators += is_separator(*p) ? 1 : 0;
  *room = separators + 11;
  size_t length = strlen(answer);
  char* block = static_cast<char*>(malloc(*room * sizeof(char*) + length + 1));
  if (block == nullptr) return nullptr;
  char** list = reinterpret_cast<char**>(block);
  char* copy = block + *room * sizeof(char*);
  memcpy(copy, answer, length + 1);
  list[0] = copy;  // the copy's address, until the tokens are stored
  return list;
}

struct TOKENS {
  bool noauth_seen = false;
  bool auth_seen = false;
  bool noauth_mode = false;  // the last of "noauth" and "auth=" decides
  bool dynamic = false;
  bool auth_names_dynamic = false;
  // Only what an "auth=" token stores is read: an answer for every
  // connection goes through here, most with no such token.
  char schemes[SCHEME_LIST_MAX + 1];
  TOKENS() { schemes[0] = '\0'; }
};

// Splits the list's copy of the answer into tokens and stores them.
void tokenise(char** list, size_t room, const char* extra, TOKENS* t) {
  char* cursor = list[0];
  size_t n = 0;
  while (*cursor) {
    while (*cursor && is_separator(*cursor)) cursor++;
    if (!*cursor) break;
    char* token = cursor;
    while (*cursor && !is_separator(*cursor)) cursor++;
    if (*cursor) *cursor++ = '\0';
    if (strcasecmp(token, "noauth") == 0) {
      t->noauth_seen = true;
      t->noauth_mode = true;
    } else if (strncasecmp(token, "auth=", 5) == 0) {
      t->auth_seen = true;
      t->noauth_mode = false;
      const char* value = token + 5;
      size_t length;
      if (*value == '[') {
        value++;
        length = strcspn(value, "]");
      } else {
        length = strlen(value);
      }
      if (length > SCHEME_LIST_MAX) length = SCHEME_LIST_MAX;
      memcpy(t->schemes, value, length);
      t->schemes[length] = '\0';
      // A list item beginning "dynamic" names the dynamic scheme.
      for (const char* item = t->schemes; *item;) {
        if (strncasecmp(item, "dynamic", 7) == 0) t->auth_names_dynamic = true;
        const char* comma = strchr(item, ',');
        if (comma == nullptr) break;
        item = comma + 1;
      }
    } else {
      if (strcmp(token, ".dynamic") == 0) t->dynamic = true;
      if (n + 2 < room) list[n++] = token;
    }
  }
  if (extra != nullptr && extra[0] != '\0' && n + 1 < room) list[n++] = const_cast<char*>(extra);
  list[n] = nullptr;
}

// The answer's token list, stored in *list, and its flags in *t;
// false, with the warning logged, when there is no memory for it.
bool token_list(const char* answer, const char* extra, char*** list, TOKENS* t) {
  size_t room;
  char** block = make_list(answer, &room);
  if (block == nullptr) {
    log_numbered("301 Internal warning: Unable to allocate memory in tr_setup_auth");
    return false;
  }
  tokenise(block, room, extra, t);
  *list = block;
  return true;
}

bool list_has(char** list, const char* token) {
  if (list == nullptr) return false;
  for (char** p = list; *p; p++) {
    if (strcmp(*p, token) == 0) return true;
  }
  return false;
}

int start_sequence(const char* schemes, bool dynamic, AUTH_STATE** state) {
  const QUERY_AUTH_HOOKS* hooks = auth_hooks.load();
  if (hooks == nullptr || hooks->start_sequence == nullptr) return -1;
  return hooks->start_sequence(schemes, dynamic ? QUERY_AUTH_DYNAMIC : 0, state) == 0 ? 0 : -1;
}

}  // namespace

void query_set_auth_hooks(const QUERY_AUTH_HOOKS* hooks) { auth_hooks.store(hooks); }
const QUERY_AUTH_HOOKS* query_auth_hooks() { return auth_hooks.load(); }

bool query_field_ok(const char* text, size_t max) {
  if (text == nullptr || text[0] == '\0') return false;
  size_t n = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++, n++) {
    if (*p <= ' ' || *p == 0x7F) return false;
  }
  return n <= max;
}

// ---- request lines ----------------------------------------------------------

int tr_verify_connecting(const char* service, const CONN_INFO* info, uint32_t id, STATS_INFO* stats) {
  tr_fill_stats(stats, service, info, false);
  if (info->flags & CI_FORWARDED) return 0;
  std::string source = dotted_quad_string(info->source.address.sin_addr.s_addr);
  std::string name = endpoint_name(info->source);
  if (!names_ok(service, source, name)) return 0;
  querywardhub_keep(1);
  std::string line = format("V%s %s %s * <connecting> %u%s\n", service, source.c_str(), name.c_str(), id,
                            suppress_log(stats) ? " 1" : "");
  char answer[QUERY_ANSWER_BYTES];
  ask_line(line, answer, sizeof answer);
  return 0;
}

namespace {

// A request line built in place, without the heap: a verify request is
// made for every connection. Past its room it is marked over (and then
// refused as too long) instead of cut.
struct LineText {
  char text[QUERY_LINE_MAX + 2];
  size_t length = 0;
  bool over = false;

  void add(const char* part, size_t n) {
    if (over || n > QUERY_LINE_MAX + 1 - length) {
      over = true;
      return;
    }
    memcpy(text + length, part, n);
    length += n;
    text[length] = '\0';
  }
  void add(const char* part) { add(part, strlen(part)); }
  void add(char c) { add(&c, 1); }
  void add_dotted(uint32_t address) {
    char dotted[INET_ADDRSTRLEN];
    add(dotted, dotted_quad(address, dotted));
  }
  void add_unsigned(uint32_t value) {
    char digits[10];
    size_t n = 0;
    do {
      digits[sizeof digits - ++n] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    add(digits + sizeof digits - n, n);
  }
  // An endpoint's address, with "@" and its interface's when it has one.
  void add_address(const TR_ENDPOINT& ep) {
    add_dotted(ep.address.sin_addr.s_addr);
    if (ep.ifaddr != 0) {
      add('@');
      add_dotted(ep.ifaddr);
    }
  }
  // An endpoint's name as the request lines carry it.
  void add_name(const TR_ENDPOINT& ep) {
    if (ep.hostname != nullptr) add(ep.hostname);
    else add_dotted(ep.address.sin_addr.s_addr);
  }
};

// Sends a built line; lines over the control daemon's limit are refused.
int ask_text(const LineText& line, char* answer, size_t size) {
  if (line.length == 0 || line.over || line.length > QUERY_LINE_MAX) {
    errno = E2BIG;
    return -1;
  }
  return querywardhub_ask(line.text, answer, size);
}

// Whether an endpoint's name may go into a request line (an address always
// may, also as the endpoint's own text of it).
bool name_ok(const TR_ENDPOINT& ep) {
  return ep.hostname != nullptr && ep.hostname != ep.dotted ? query_field_ok(ep.hostname, QUERY_NAME_MAX) : true;
}

// The fields of a verify request before its connection id; false when
// they cannot be sent (a line past its room is the caller's to refuse).
bool verify_fields(const char* service, const CONN_INFO* info, const STATS_INFO* stats, LineText* out) {
  if (!query_field_ok(service, QUERY_NAME_MAX) || !name_ok(info->source) || !name_ok(info->destination))
    return false;
  out->add((info->flags & CI_COUNTING) ? 'Q' : 'V');
  out->add(service);
  out->add(' ');
  out->add_address(info->source);
  out->add(' ');
  out->add_name(info->source);
  out->add(' ');
  if (info->flags & CI_ANY_DEST) {
    out->add(suppress_log(stats) ? "*" : "*+");
    if (info->destination.ifaddr != 0) {
      out->add('@');
      out->add_dotted(info->destination.ifaddr);
    }
  } else {
    out->add_address(info->destination);
  }
  out->add(' ');
  out->add_name(info->destination);
  return true;
}

}  // namespace

bool tr_verify_key(const char* service, const CONN_INFO* info, const STATS_INFO* stats, char* key, size_t size) {
  LineText fields;
  if (!verify_fields(service, info, stats, &fields) || fields.over || fields.length >= size) {
    errno = EINVAL;
    return false;
  }
  memcpy(key, fields.text, fields.length + 1);
  return true;
}

namespace {

// tr_verify's request line; false (errno EINVAL) when it cannot be sent.
bool verify_line(const char* service, const CONN_INFO* info, uint32_t id, STATS_INFO* stats, LineText* line) {
  tr_fill_stats(stats, service, info, true);
  if (!verify_fields(service, info, stats, line)) {
    errno = EINVAL;
    return false;
  }
  line->add(' ');
  line->add_unsigned(id);
  if (suppress_log(stats)) line->add(" 1");
  line->add('\n');
  return true;
}

// tr_verify's result from a "V" request's answer (asked: 0 when there is
// one).
int verify_answered(char*** list, const char* service, const CONN_INFO* info, AUTH_STATE** state,
                    STATS_INFO* stats, int asked, char* answer) {
  if (asked != 0 || !answer_ok(answer, 'V')) return -1;
  cut_line_feed(answer);
  if (info->flags & CI_ANY_DEST) snprintf(answer, QUERY_ANSWER_BYTES, "%s", REGISTRATION_ANSWER);

  const char* extra = "";
  bool v300 = false;
  char* blank = strrchr(answer, ' ');
  if (blank != nullptr && strcmp(blank + 1, ".v300") == 0) {
    *blank = '\0';
    v300 = true;
    blank = strrchr(answer, ' ');
    if (blank != nullptr && strcmp(blank + 1, ".auth") == 0) return 1;
    extra = ".v300";
  }
  int result = tr_setup_auth(answer + 3, extra, list, state, stats);
  if (result != 0 || v300) return result;
  return tr_check_service(service, *list);
}

// A verify request on its way without a waiting asker.
struct VerifySent {
  char** list = nullptr;
  const char* service;
  const CONN_INFO* info;
  STATS_INFO* stats;
  TrVerifyDone done;
  void* argument;
};

void verify_done(void* argument, QueryResult result, int error, char* answer) {
  auto* sent = static_cast<VerifySent*>(argument);
  int verdict = TR_VERIFY_ASK_AGAIN;
  if (result != QueryResult::kAskAgain) {
    // Only the answer's bytes are written: the buffer is the size of the
    // longest answer, and every connection's answer passes through it.
    char copy[QUERY_ANSWER_BYTES];
    size_t n = result == QueryResult::kAnswered ? strnlen(answer, sizeof copy - 1) : 0;
    if (n > 0) memcpy(copy, answer, n);
    copy[n] = '\0';
    errno = error;
    verdict = verify_answered(&sent->list, sent->service, sent->info, nullptr, sent->stats,
                              result == QueryResult::kAnswered ? 0 : -1, copy);
  }
  TrVerifyDone done = sent->done;
  void* done_argument = sent->argument;
  char** list = sent->list;
  delete sent;
  done(done_argument, verdict, list);
}

}  // namespace

int tr_verify(char*** list, const char* service, const CONN_INFO* info, uint32_t id, AUTH_STATE** state,
              STATS_INFO* stats) {
  LineText line;
  if (!verify_line(service, info, id, stats, &line)) return -1;
  char letter = line.text[0];
  querywardhub_keep(1);
  char answer[QUERY_ANSWER_BYTES];
  int asked = ask_text(line, answer, sizeof answer);
  if (letter == 'Q' && (asked != 0 || !answer_ok(answer, 'Q'))) {
    // A daemon that did not answer in time is not asked again: the
    // connection is refused within the one wait.
    if (!(asked != 0 && errno == ETIMEDOUT)) {
      line.text[0] = 'V';
      ask_text(line, answer, sizeof answer);
    }
    return -1;
  }
  if (letter == 'Q') answer[0] = 'V';  // an answer of the letter asked
  return verify_answered(list, service, info, state, stats, asked, answer);
}

int tr_verify_send(const char* service, const CONN_INFO* info, uint32_t id, STATS_INFO* stats, TrVerifyDone done,
                   void* argument, bool more) {
  // A counting query's refusal is followed by a plain one, which only a
  // waiting asker sends.
  if (info->flags & CI_COUNTING) {
    errno = EWOULDBLOCK;
    return -1;
  }
  LineText line;
  if (!verify_line(service, info, id, stats, &line)) return -1;
  if (line.over || line.length > QUERY_LINE_MAX) {
    errno = E2BIG;
    return -1;
  }
  auto* sent = new (std::nothrow) VerifySent{nullptr, service, info, stats, done, argument};
  if (sent == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  if (querywardhub_send(line.text, QUERY_ANSWER_BYTES, verify_done, sent, more) != 0) {
    int error = errno;
    delete sent;
    errno = error;
    return -1;
  }
  return 0;
}

int tr_verify_user(char*** list, const char* service, const CONN_INFO* info, const char* user, uint32_t id,
                   AUTH_STATE** state, STATS_INFO* stats) {
  if (stats != nullptr && stats->user == nullptr && user != nullptr && user[0] != '\0') {
    stats->user = pooled(user, nullptr);
  }
  char answer[QUERY_ANSWER_BYTES];
  if (info->flags & CI_COUNTING) {
    std::string source_name = endpoint_name(info->source);
    std::string destination_name = endpoint_name(info->destination);
    if (!names_ok(service, source_name, destination_name) || !query_field_ok(user, QUERY_Q_USER_MAX)) {
      errno = EINVAL;
      return -1;
    }
    querywardhub_keep(1);
    std::string line = format("Q%s %s %s %s %s %u %d %s\n", service, address_field(info->source).c_str(),
                              source_name.c_str(), address_field(info->destination).c_str(),
                              destination_name.c_str(), id, suppress_log(stats) ? 1 : 0, user);
    if (ask_line(line, answer, sizeof answer) != 0 || !answer_ok(answer, 'Q')) return -1;
  } else {
    if (!query_field_ok(user, QUERY_USER_MAX)) {
      errno = EINVAL;
      return -1;
    }
    const QUERY_AUTH_HOOKS* hooks = auth_hooks.load();
    bool exists = hooks != nullptr && hooks->user_exists != nullptr && hooks->user_exists(user) == 1;
    if (!exists) return tr_setup_auth(DYNAMIC_ANSWER, nullptr, list, state, stats);
    std::string line = format("A%s %u\n", user, id);
    if (ask_line(line, answer, sizeof answer) != 0 || !answer_ok(answer, 'A')) return -1;
  }
  cut_line_feed(answer);
  return tr_setup_auth(answer + 3, ".v300", list, state, stats);
}

int tr_verify_auth(char*** list, const CONN_INFO* info, uint32_t id, AUTH_STATE** state, STATS_INFO* stats) {
  char user[64] = "";
  char status[256] = "";
  const QUERY_AUTH_HOOKS* hooks = auth_hooks.load();
  if (state != nullptr && hooks != nullptr) {
    if (hooks->get_user == nullptr || hooks->get_user(user, sizeof user, state) != 0) user[0] = '\0';
    if (hooks->status != nullptr) hooks->status(status, sizeof status, state);
    user[sizeof user - 1] = '\0';
    status[sizeof status - 1] = '\0';
    if (stats != nullptr) {
      if (stats->user == nullptr || strcmp(stats->user, user) != 0) {
        stats->user = user[0] ? pooled(user, stats->user) : nullptr;
      }
      stats->auth = status[0] ? pooled(status, stats->auth) : nullptr;
    }
  }
  char answer[QUERY_ANSWER_BYTES];

  if (list_has(*list, ".dynamic")) {
    char groups[512] = "";
    if (state == nullptr || hooks == nullptr || hooks->get_groups == nullptr ||
        hooks->get_groups(groups, sizeof groups, state) != 0) {
      groups[0] = '\0';
    }
    groups[sizeof groups - 1] = '\0';
    if (groups[0] == '\0') snprintf(groups, sizeof groups, "none");
    std::string prefix(status, strcspn(status, ":"));
    if (!query_field_ok(user, QUERY_USER_MAX) || (!prefix.empty() && !query_field_ok(prefix.c_str(), 255))) {
      errno = EINVAL;
      return -1;
    }
    std::string line = format("A%s %u ", user, id);
    std::string text = groups;
    size_t start = 0;
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      std::string group = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!group.empty()) {
        if (!query_field_ok(group.c_str(), 255)) {
          errno = EINVAL;
          return -1;
        }
        line += prefix + "-" + group + ",";
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (line.back() == ',') {
      line.back() = '\n';
    } else {
      line += "\n";
    }
    if (ask_line(line, answer, sizeof answer) != 0 || !answer_ok(answer, 'A')) return -1;
    free(*list);
    *list = nullptr;
    querywardhub_keep(0);
    cut_line_feed(answer);
    if (tr_parse_aok(answer + 3, nullptr, list) != 0) {
      if (stats != nullptr) stats->result = DYNAMIC_DENIED;
      return -1;
    }
    return 0;
  }

  if (list_has(*list, ".v300")) {
    querywardhub_keep(0);
    return 0;
  }

  if (!query_field_ok(user, QUERY_USER_MAX)) {
    querywardhub_keep(0);
    errno = EINVAL;
    return -1;
  }
  std::string line = format("G%s\n", user);
  int rc = ask_line(line, answer, sizeof answer);
  querywardhub_keep(0);
  if (rc != 0 || !answer_ok(answer, 'G')) return -1;
  cut_line_feed(answer);
  if (strcmp(answer + 3, " *ALL*") == 0) return 0;
  return tr_deny_log(info, user, tr_check_groups(user, answer + 3, *list));
}

// ---- answer tokens -----------------------------------------------------------

int tr_setup_auth(const char* answer, const char* extra, char*** list, AUTH_STATE** state, STATS_INFO* stats) {
  TOKENS t;
  if (!token_list(answer, extra, list, &t)) return -1;
  if (t.noauth_seen && t.noauth_mode) return 0;
  if (state != nullptr && start_sequence(t.auth_seen ? t.schemes : "", t.dynamic, state) != 0) return -1;
  return 2;
}

int tr_parse_aok(const char* answer, const char* extra, char*** list) {
  TOKENS t;
  if (!token_list(answer, extra, list, &t)) return -1;
  return (t.noauth_seen || t.auth_names_dynamic) ? 0 : -1;
}

int tr_deny_log(const CONN_INFO* info, const char* user, int result) {
  if (result == 0) return result;
  char safe[160];
  const char* name = user != nullptr && user[0] != '\0' ? user : "user";
  strnsafe(safe, name, sizeof safe, strlen(name));
  log_numbered("202 access denied for %s from %s to %s", safe, endpoint_name(info->source).c_str(),
               endpoint_name(info->destination).c_str());
  return result;
}

int tr_check_service(const char* service, char** list) {
  if (list == nullptr) return -1;
  size_t base = strcspn(service, ".");
  bool telnet = base == 6 && strncasecmp(service, "telnet", 6) == 0;
  int telnet_port = 23;
  char telnet_name[64] = "telnet";
  if (telnet && service[6] == '.') {
    telnet_port = atoi(service + 7);
    telnet_name[0] = '\0';
    servent entry, *found = nullptr;
    char scratch[1024];
    if (getservbyport_r(htons(static_cast<uint16_t>(telnet_port)), "tcp", &entry, scratch, sizeof scratch,
                        &found) == 0 &&
        found != nullptr) {
      snprintf(telnet_name, sizeof telnet_name, "%s", found->s_name);
    }
  }
  bool negated_seen = false;
  for (char** p = list; *p; p++) {
    const char* token = *p;
    if (telnet && strncmp(token, "telnet.", 7) == 0) {
      const char* x = token + 7;
      bool negated = strncasecmp(x, "no", 2) == 0;
      if (negated) x += 2;
      bool match = (*x >= '0' && *x <= '9' && atoi(x) == telnet_port) ||
                   (telnet_name[0] != '\0' && strcasecmp(x, telnet_name) == 0);
      if (match) return negated ? -1 : 0;
      if (negated) negated_seen = true;
      continue;
    }
    if (strcasecmp(token, service) == 0) return 0;
    if (strncasecmp(token, service, base) == 0 && token[base] == '.') return 0;
    if (strncasecmp(token, "no", 2) == 0 && strcasecmp(token + 2, service) == 0) return -1;
  }
  return negated_seen ? 0 : -1;
}

int tr_check_groups(const char* user, const char* groups, char** list) {
  // The user's groups, in order.
  std::string text = groups;
  std::vector<std::string> member;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) i++;
    size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t') end++;
    if (end > i) member.push_back(text.substr(i, end - i));
    i = end;
  }
  int best_position = -1;
  bool best_negated = false;
  bool any_group = false, last_group_negated = false;
  bool any_user = false, last_user_negated = false;
  for (char** p = list; p != nullptr && *p; p++) {
    const char* token = *p;
    bool is_user = strncasecmp(token, "user=", 5) == 0;
    bool is_group = strncasecmp(token, "group=", 6) == 0;
    if (!is_user && !is_group) continue;
    const char* names = token + (is_user ? 5 : 6);
    bool negated = *names == '!';
    if (negated) names++;
    if (*names == '[') names++;
    std::string items(names, strcspn(names, "]"));
    if (is_user) {
      any_user = true;
      last_user_negated = negated;
    } else {
      any_group = true;
      last_group_negated = negated;
    }
    size_t start = 0;
    while (start <= items.size()) {
      size_t comma = items.find(',', start);
      std::string name = items.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (is_user) {
        if (strcasecmp(name.c_str(), user) == 0 && !name.empty()) return negated ? -1 : 0;
      } else {
        for (size_t k = 0; k < member.size(); k++) {
          if (strcasecmp(member[k].c_str(), name.c_str()) != 0) continue;
          if (best_position < 0 || static_cast<int>(k) < best_position) {
            best_position = static_cast<int>(k);
            best_negated = negated;
          }
          break;
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (best_position >= 0) return best_negated ? -1 : 0;
  if (any_group) return last_group_negated ? 0 : -1;
  if (any_user) return last_user_negated ? 0 : -1;
  return 0;
}

}  // namespace ostrel
