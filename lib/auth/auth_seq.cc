// The "sequence" scheme: runs the schemes of a rule's list one after the
// other with the user until one succeeds. Names in the list may be rules of
// authrule.cf standing for further lists; a user of the gateway password
// file may be restricted to a list of allowed schemes. When no scheme can
// talk to the user, a dummy prompt that never succeeds hides whether the
// user exists.
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/auth/gwpasswd.h"
#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

constexpr int STACK_SIZE = 32;
constexpr int TRIED_SLOTS = 64;
constexpr int USER_PROMPTS = 3;
constexpr int MAX_WORDS = 4096;  // words one state may look at in all
constexpr size_t RULE_LINE = 512;
// A sequence runs its schemes from inside its own calls, so a list that
// names "sequence" again nests one more dialog on the thread's stack. A list
// that leads back to itself would nest until the stack overflows: beyond
// this depth a sequence cannot be started.
constexpr int MAX_NESTED_SEQUENCES = 8;

thread_local int active_sequence_calls = 0;

// Counts a sequence call in progress on this thread.
struct ActiveSequenceCall {
  ActiveSequenceCall() { ++active_sequence_calls; }
  ~ActiveSequenceCall() { --active_sequence_calls; }
  ActiveSequenceCall(const ActiveSequenceCall&) = delete;
  ActiveSequenceCall& operator=(const ActiveSequenceCall&) = delete;
};

struct AUTH_RULE {
  std::string name;
  std::string list;
};
using RULE_LIST = std::vector<AUTH_RULE>;

RULE_LIST* rules = nullptr;  // swapped only while no sequence state lives
int live_states = 0;
time_t loaded_mtime = 0;
bool loaded_once = false;
MUTEX seq_mutex;

struct STACK_ENTRY {
  char* list;         // own copy
  size_t cursor;
  const char* rule;   // the rule that produced it (none for entry 0)
  bool allowed;
};

struct SEQ_STATE {
  int bits;  // bit 0: a scheme has answered; bits 1-3: dummy counter
  int top;   // entries on the stack
  char* allowed_list;
  int current;
  char* tried[TRIED_SLOTS];
  unsigned char responses[TRIED_SLOTS];
  STACK_ENTRY stack[STACK_SIZE];
  char user[32];
  AUTH_STATE* sub;
  int user_prompts;
  int flags;
  int last_result;
  char name[32];
  char args[256];
  int words_seen;
};

SEQ_STATE* priv(AUTH_STATE* state) { return static_cast<SEQ_STATE*>(state->priv); }
int dummy(const SEQ_STATE* s) { return (s->bits >> 1) & 7; }
void set_dummy(SEQ_STATE* s, int d) { s->bits = (s->bits & ~0xE) | ((d & 7) << 1); }

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char* copy_text(const char* text, const char* where) {
  char* c = strdup(text ? text : "");
  if (!c) auth_no_memory(where);
  return c;
}

const AUTH_RULE* find_rule(const char* name) {
  if (!rules) return nullptr;
  for (const AUTH_RULE& r : *rules)
    if (strcasecmp(r.name.c_str(), name) == 0) return &r;
  return nullptr;
}

bool entry_empty(const STACK_ENTRY& e) {
  if (!e.list) return true;
  for (const char* p = e.list + e.cursor; *p; p++)
    if (!is_white(*p)) return false;
  return true;
}

void pop(SEQ_STATE* s) {
  STACK_ENTRY& e = s->stack[--s->top];
  free(e.list);
  e = STACK_ENTRY{};
}

bool push(SEQ_STATE* s, const AUTH_RULE& rule, bool allowed) {
  if (s->top >= STACK_SIZE) return false;
  STACK_ENTRY& e = s->stack[s->top++];
  e.list = copy_text(rule.list.c_str(), "auth_seq_push");
  e.cursor = 0;
  e.rule = rule.name.c_str();
  e.allowed = allowed;
  return true;
}

void replace_entry0(SEQ_STATE* s, const char* text) {
  if (s->top == 0) {
    s->top = 1;
    s->stack[0] = STACK_ENTRY{};
  }
  free(s->stack[0].list);
  s->stack[0].list = copy_text(text, "set_schemes_allowed");
  s->stack[0].cursor = 0;
}

bool is_allowed(const SEQ_STATE* s, const char* key) {
  if (s->top > 0 && s->stack[s->top - 1].allowed) return true;
  return auth_seq_word_allowed(s->allowed_list, key);
}

bool passed_over(const SEQ_STATE* s, const char* key) {
  for (int i = 0; i < TRIED_SLOTS; i++)
    if (s->tried[i] && strcasecmp(s->tried[i], key) == 0) return true;
  for (int i = 0; i < s->top; i++)
    if (s->stack[i].rule && strcasecmp(s->stack[i].rule, key) == 0) return true;
  return false;
}

int record_tried(SEQ_STATE* s, const char* key) {
  for (int i = 0; i < TRIED_SLOTS; i++) {
    if (s->tried[i]) continue;
    s->tried[i] = copy_text(key, "auth_seq_select");
    s->responses[i] = 0;
    return i;
  }
  return -1;
}

// Starts the next scheme of the list: 0 started, 1 none left.
int select_next(SEQ_STATE* s) {
  auth_end(&s->sub);
  while (s->top > 0) {
    STACK_ENTRY& e = s->stack[s->top - 1];
    const char* p = e.list ? e.list + e.cursor : "";
    while (is_white(*p)) p++;
    if (!*p) {
      pop(s);
      continue;
    }
    if (++s->words_seen > MAX_WORDS) {
      while (s->top > 0) pop(s);
      break;
    }
    // The key runs to the first white space, cut at its first '/'; the
    // argument starts after the key's first ':' (or after the key) and runs
    // to the next white space.
    const char* word_end = p;
    while (*word_end && !is_white(*word_end)) word_end++;
    const char* key_end = p;
    while (key_end < word_end && *key_end != '/') key_end++;
    std::string key(p, key_end);
    size_t colon = key.find(':');
    const char* arg_begin = colon != std::string::npos ? p + colon + 1 : key_end;
    std::string arg(arg_begin, word_end);
    if (arg.size() > 511) arg.resize(511);
    e.cursor = static_cast<size_t>(word_end - e.list);

    if (passed_over(s, key.c_str())) continue;
    bool allowed = is_allowed(s, key.c_str());
    std::string scheme = key.substr(0, colon);
    if (allowed) {
      int slot = record_tried(s, key.c_str());
      if (slot >= 0) s->current = slot;
      int r = auth_start(scheme.c_str(), arg.c_str(), s->flags, &s->sub);
      if (r == 0) {
        auth_copy(s->name, sizeof s->name, scheme.c_str());
        auth_copy(s->args, sizeof s->args, arg.c_str());
        return 0;
      }
      if (r == -1) continue;
    }
    const AUTH_RULE* rule = find_rule(scheme.c_str());
    if (rule) {
      if (push(s, *rule, allowed)) continue;
      // Nested deeper than the stack holds: the rule cannot be used.
    }
    if (!(s->flags & AUTH_F_DYNAMIC)) {
      char safe[128];
      strsafe(safe, key.c_str(), sizeof safe);
      log_numbered("301 Internal warning: The authentication scheme '%s' is not found or cannot be started.", safe);
    }
  }
  if (s->bits & 1) return 1;
  int d = dummy(s);
  if (d == 0) {
    set_dummy(s, 1);
    if (s->name[0] && auth_start(s->name, s->args, s->flags | AUTH_F_DUMMY, &s->sub) == 0) return 0;
    d = 1;
  }
  if (d == 1) {
    set_dummy(s, 2);
    if (auth_start("gwpasswd", "", s->flags | AUTH_F_DUMMY, &s->sub) == 0) {
      auth_copy(s->name, sizeof s->name, "gwpasswd");
      s->args[0] = '\0';
      return 0;
    }
  }
  char safe[64];
  strsafe(safe, s->name, sizeof safe);
  log_numbered("301 Internal warning: Unable to find an authentication scheme to perform a dummy password prompt. "
               "Tried both '%s' and 'gwpasswd'.",
               safe);
  return 1;
}

void set_schemes_allowed(SEQ_STATE* s) {
  GWPASS_ENTRY e;
  int listed = gwpass_lookup(s->user, &e, true);
  bool entry0_empty = s->top == 0 || entry_empty(s->stack[0]);
  const char* fallback = find_rule("default") ? "default" : "gwpasswd";
  if (listed && e.allowed[0]) {
    free(s->allowed_list);
    s->allowed_list = copy_text(e.allowed, "set_schemes_allowed");
    if (entry0_empty) {
      std::string list(e.allowed);
      for (char& c : list)
        if (c == ',') c = ' ';
      replace_entry0(s, list.c_str());
    }
  } else if (entry0_empty) {
    if (listed) {
      free(s->allowed_list);
      s->allowed_list = copy_text(fallback, "set_schemes_allowed");
    }
    replace_entry0(s, fallback);
  }
  OPENSSL_cleanse(&e, sizeof e);
}

void count_response(SEQ_STATE* s) {
  if (s->current >= 0 && s->current < TRIED_SLOTS && s->tried[s->current] && s->responses[s->current] < 255)
    s->responses[s->current]++;
}

int finish(SEQ_STATE* s, int r) {
  s->bits |= 1;
  if (r == AUTH_OK && dummy(s) != 0) {
    char safe[64];
    strsafe(safe, s->user, sizeof safe);
    log_numbered("301 Internal warning: The user '%s' authenticated successfully when given a dummy password "
                 "prompt! Access has been denied.",
                 safe);
    r = AUTH_REFUSED;
  }
  return r;
}

// One answer through the current scheme: `step` runs the sub-state.
template <typename Step>
int run_answer(SEQ_STATE* s, const char* response, Step step) {
  std::string answer = response ? response : "";
  for (;;) {
    int r = step(answer);
    if (!answer.empty() && answer != s->user) count_response(s);
    if (!s->user[0] && s->sub) auth_get_user(s->user, sizeof s->user, &s->sub);
    if (r != AUTH_REFUSED) {
      OPENSSL_cleanse(answer.data(), answer.size());
      return finish(s, r);
    }
    OPENSSL_cleanse(answer.data(), answer.size());
    if (select_next(s) != 0) return AUTH_REFUSED;
    answer = s->user;
  }
}

// The user-name part of a dialog. Returns -2 when the answer was the user
// name and the dialog goes on with the first scheme, else the result.
int take_user_name(SEQ_STATE* s, const char* answer, char* prompt, int size) {
  if (!answer || !*answer) {
    if (s->user_prompts > USER_PROMPTS) return AUTH_REFUSED;
    s->user_prompts++;
    auth_copy(prompt, static_cast<size_t>(size), "Enter Username: ");
    return AUTH_PROMPT_ECHO;
  }
  if (!auth_user_name_ok(answer)) return AUTH_REFUSED;
  auth_copy(s->user, sizeof s->user, answer);
  set_schemes_allowed(s);
  s->user_prompts = 0;
  if (select_next(s) != 0) return AUTH_REFUSED;
  return -2;
}

int seq_start(const char* list, int flags, AUTH_STATE* state) {
  if (active_sequence_calls >= MAX_NESTED_SEQUENCES) return 1;
  SEQ_STATE* s = static_cast<SEQ_STATE*>(calloc(1, sizeof(SEQ_STATE)));
  if (!s) return 1;
  s->top = 1;
  s->stack[0].list = strdup(list ? list : "");
  if (!s->stack[0].list) {
    free(s);
    return 1;
  }
  s->current = -1;
  s->user_prompts = 1;
  s->flags = flags;
  s->last_result = AUTH_INCOMPLETE;
  state->priv = s;
  mutex_lock(&seq_mutex);
  live_states++;
  mutex_unlock(&seq_mutex);
  return 0;
}

void seq_end(AUTH_STATE* state) {
  SEQ_STATE* s = priv(state);
  if (!s) return;
  auth_end(&s->sub);
  while (s->top > 0) pop(s);
  for (char*& t : s->tried) free(t);
  free(s->allowed_list);
  OPENSSL_cleanse(s, sizeof *s);
  free(s);
  state->priv = nullptr;
  mutex_lock(&seq_mutex);
  live_states--;
  mutex_unlock(&seq_mutex);
}

int seq_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  ActiveSequenceCall active;
  SEQ_STATE* s = priv(state);
  if (!s) return AUTH_REFUSED;
  if (s->user_prompts) {
    int r = take_user_name(s, response, prompt, size);
    if (r != -2) return s->last_result = r;
    response = s->user;
  }
  int r = run_answer(s, response, [&](std::string& answer) {
    prompt[0] = '\0';
    return auth_respond(prompt, size, answer.data(), &s->sub);
  });
  return s->last_result = r;
}

int seq_dialog(AUTH_OUTPUT* out, AUTH_INPUT* in, AUTH_STATE* state) {
  ActiveSequenceCall active;
  SEQ_STATE* s = priv(state);
  if (!s || !out || !out->buffer || out->length <= 0) return AUTH_REFUSED;
  const int entry_length = out->length;
  const int entry_flags = out->flags;
  std::string response;
  if (in && in->text && in->length != 0) {
    size_t available = strlen(in->text);
    size_t n = in->length > 0 && static_cast<size_t>(in->length) < available ? static_cast<size_t>(in->length)
                                                                               : available;
    response.assign(in->text, n);
  }
  if (s->user_prompts) {
    int r = take_user_name(s, response.c_str(), out->buffer, entry_length);
    if (r != -2) {
      out->length = static_cast<int>(strlen(out->buffer));
      return s->last_result = r;
    }
    response = s->user;
  }
  int r = run_answer(s, response.c_str(), [&](std::string& answer) {
    // Each scheme tried sees the output record as the caller gave it.
    out->length = entry_length;
    out->flags = entry_flags;
    out->buffer[0] = '\0';
    std::vector<char> text(answer.begin(), answer.end());
    text.push_back('\0');
    AUTH_INPUT sub_in = {-1, text.data(), 0, 0};
    int result = auth_dialog(out, &sub_in, &s->sub);
    OPENSSL_cleanse(text.data(), text.size());
    return result;
  });
  OPENSSL_cleanse(response.data(), response.size());
  return s->last_result = r;
}

int seq_check(const char* user, const char* password, AUTH_STATE* state) {
  ActiveSequenceCall active;
  SEQ_STATE* s = priv(state);
  if (!s) return AUTH_REFUSED;
  if (!(s->flags & AUTH_F_CHECK_BY_RESPOND)) s->flags |= AUTH_F_CHECK_ONLY;
  if (!auth_user_name_ok(user)) return s->last_result = AUTH_REFUSED;
  auth_copy(s->user, sizeof s->user, user);
  set_schemes_allowed(s);
  s->user_prompts = 0;
  if (select_next(s) != 0) return s->last_result = AUTH_REFUSED;
  for (;;) {
    s->bits |= 1;
    int r = auth_check(user, password, &s->sub);
    if (r == AUTH_REFUSED) {
      count_response(s);
    } else if (r != AUTH_INCOMPLETE) {
      return s->last_result = finish(s, r);
    }
    if (select_next(s) != 0) return s->last_result = AUTH_REFUSED;
  }
}

int seq_get_user(char* buffer, int size, AUTH_STATE* state) {
  SEQ_STATE* s = priv(state);
  if (!s) return 1;
  auth_copy(buffer, static_cast<size_t>(size), s->user);
  return buffer[0] ? 0 : 1;
}

int seq_get_groups(char* buffer, int size, AUTH_STATE* state) {
  SEQ_STATE* s = priv(state);
  if (!s || !s->sub) return 1;
  return auth_get_groups(buffer, size, &s->sub);
}

int seq_status(char* buffer, int size, AUTH_STATE* state) {
  SEQ_STATE* s = priv(state);
  if (!s) return 0;
  std::string text;
  if (s->last_result == AUTH_OK) {
    text = s->current >= 0 && s->tried[s->current] ? s->tried[s->current] : "None??";
  } else if (s->last_result == AUTH_REFUSED && dummy(s) == 2) {
    text = gwpass_user_exists(s->user) ? "gwpasswd [dummy]" : "user does not exist on firewall";
  } else if (s->last_result == AUTH_REFUSED) {
    for (int i = 0; i < TRIED_SLOTS; i++) {
      if (!s->tried[i] || !s->responses[i]) continue;
      if (!text.empty()) text += ',';
      text += s->tried[i];
    }
    if (text.empty()) text = "none";
    if (dummy(s)) text += " [dummy]";
    if (text.size() > 255) text.resize(255);
  } else {
    text = "Incomplete";
  }
  auth_copy(buffer, static_cast<size_t>(size), text.c_str());
  return 0;
}

void seq_lock(int, AUTH_STATE*) {}

RULE_LIST* read_rules() {
  RULE_LIST* list = new (std::nothrow) RULE_LIST;
  if (!list) auth_no_memory("auth_seq_load_config");
  // A refused file (owner or mode, logged) gives no sequences, as a missing
  // one does.
  FILE* f = auth_open_guarded_file(AUTHRULE_CF_PATH);
  if (!f) return list;
  for (AUTH_RULE_LINE& rule : auth_seq_parse_rules(f))
    list->push_back(AUTH_RULE{std::move(rule.name), std::move(rule.list)});
  fclose(f);
  return list;
}

}  // namespace

std::vector<AUTH_RULE_LINE> auth_seq_parse_rules(FILE* file) {
  std::vector<AUTH_RULE_LINE> out;
  // One character more than a line keeps tells a cut line from a full one.
  char line[RULE_LINE + 1];
  int n = 0;
  while (auth_read_line(file, line, sizeof line)) {
    ++n;
    bool cut = strlen(line) >= RULE_LINE;
    line[RULE_LINE - 1] = '\0';
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (!*p || *p == '#') continue;
    char* name_end = p;
    while (*name_end && *name_end != ' ' && *name_end != '\t' && *name_end != ':') name_end++;
    char* rest = name_end;
    while (*rest == ' ' || *rest == '\t' || *rest == ':') rest++;
    out.push_back(AUTH_RULE_LINE{n, cut, std::string(p, name_end), std::string(rest)});
  }
  return out;
}

bool auth_seq_word_allowed(const char* allowed_list, const char* key) {
  if (!allowed_list) return true;
  const char* colon = strchr(key, ':');
  size_t prefix = colon ? static_cast<size_t>(colon - key) : 0;
  size_t key_length = strlen(key);
  const char* p = allowed_list;
  while (*p) {
    const char* end = strchr(p, ',');
    size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n == key_length && strncasecmp(p, key, n) == 0) return true;
    if (colon && n == prefix && strncasecmp(p, key, n) == 0) return true;
    if (!end) break;
    p = end + 1;
  }
  return false;
}

int auth_seq_load_config() {
  // The mutex is recursive: the reload calls this while it holds it.
  mutex_lock(&seq_mutex);
  if (live_states > 0) {
    mutex_unlock(&seq_mutex);
    return 0;
  }
  RULE_LIST* fresh = read_rules();
  RULE_LIST* old = rules;
  rules = fresh;
  delete old;
  mutex_unlock(&seq_mutex);
  return 1;
}

void auth_seq_reload() {
  mutex_lock(&seq_mutex);
  if (auth_is_restartable()) {
    if (!loaded_once && auth_seq_load_config()) {
      loaded_once = true;
      auth_watch_file(AUTHRULE_CF_PATH);
    }
    mutex_unlock(&seq_mutex);
    return;
  }
  struct stat st;
  std::string path = sys_path(AUTHRULE_CF_PATH);
  time_t mtime = 0;
  bool examined = stat(path.c_str(), &st) == 0;
  if (examined) mtime = st.st_mtime;
  bool missing_first = !examined && !loaded_once;
  if ((examined && (!loaded_once || mtime != loaded_mtime)) || missing_first) {
    if (auth_seq_load_config()) {
      loaded_once = true;
      loaded_mtime = mtime;
    }
  }
  mutex_unlock(&seq_mutex);
}

int auth_seq_init(AUTH_OPS* ops) {
  ops->start = seq_start;
  ops->end = seq_end;
  ops->respond = seq_respond;
  ops->dialog = seq_dialog;
  ops->check = seq_check;
  ops->get_user = seq_get_user;
  ops->get_groups = seq_get_groups;
  ops->status = seq_status;
  ops->lock = seq_lock;
  if (!auth_is_restartable()) ops->reload = auth_seq_reload;
  auth_seq_reload();
  return 0;
}

}  // namespace ostrel
