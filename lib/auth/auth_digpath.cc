// The Digital Pathways scheme ("DigPath"): hands the whole dialog to a
// Digital Pathways server through the agent library. The argument lists
// server entries "host/key[/agent name]" separated by ','; the first entry
// that connects serves the dialog. The server's prompts reach the user as
// they come, the user's answers go back to it, and its outcome ends the
// dialog together with the user's details, which name his groups.
#include <openssl/crypto.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/auth/digpath_agent.h"
#include "lib/auth/digpath_record.h"
#include "lib/daemon/log.h"

namespace ostrel {
namespace {

constexpr int PENDING = -2;
constexpr const char* SWAPTOKE_HINT = "[Use 'swaptoke' as a password to change your password]\r\n";

struct DP_PRIVATE {
  int flags;
  bool first;
  bool done;
  unsigned connection;  // the agent connection this state made
  int session;          // 0 none
  char user[32];
  // The caller's prompt buffer while a respond runs.
  char* out;
  size_t out_size;
  size_t out_length;
  size_t text_at;       // where the text of the record in hand begins in it
  bool text_shown;      // the record in hand had a text
  int result;
  // The answer buffer of the waiting prompt.
  unsigned char* answer;
  size_t answer_size;
  bool user_prompt;
  bool have_details;
  DP_DETAILS details;
};

DP_PRIVATE* priv(AUTH_STATE* state) { return static_cast<DP_PRIVATE*>(state->priv); }

bool hex16(const std::string& key, unsigned char out[8]) {
  if (key.size() != 16) return false;
  for (size_t k = 0; k < 16; k++)
    if (!isxdigit(static_cast<unsigned char>(key[k]))) return false;
  for (int k = 0; k < 8; k++) out[k] = static_cast<unsigned char>(std::stoul(key.substr(2 * k, 2), nullptr, 16));
  return true;
}

// ---- callbacks of the agent library --------------------------------------

void append(DP_PRIVATE* p, const char* text) {
  if (!p->out || p->out_size == 0) return;
  size_t n = strlen(text);
  size_t room = p->out_size - 1 - p->out_length;
  if (n > room) n = room;
  memcpy(p->out + p->out_length, text, n);
  p->out_length += n;
  p->out[p->out_length] = '\0';
}

int on_output(void* context, const char* text) {
  DP_PRIVATE* p = static_cast<DP_PRIVATE*>(context);
  p->text_at = p->out_length;
  p->text_shown = true;
  append(p, text);
  return 0;
}

int on_input(void* context, unsigned char* answer, size_t size, int prompt_kind, int echo) {
  DP_PRIVATE* p = static_cast<DP_PRIVATE*>(context);
  bool shown = p->text_shown;
  p->text_shown = false;
  if (prompt_kind == DP_PROMPT_USER && p->user[0]) {
    // The user already gave his name: the prompt is not shown.
    if (shown && p->out && p->text_at <= p->out_length) {
      p->out_length = p->text_at;
      p->out[p->out_length] = '\0';
    }
    return 1;
  }
  p->result = echo > 0 ? AUTH_PROMPT_NOECHO : echo < 0 ? AUTH_PROMPT_TOKEN : AUTH_PROMPT_ECHO;
  p->answer = answer;
  p->answer_size = size;
  p->user_prompt = prompt_kind == DP_PROMPT_USER;
  return 0;
}

int on_end(void* context, int outcome, const unsigned char* details, size_t length) {
  DP_PRIVATE* p = static_cast<DP_PRIVATE*>(context);
  p->answer = nullptr;
  p->text_shown = false;
  if (outcome == -1 || length < DP_DETAILS_SIZE) {
    p->result = AUTH_REFUSED;
    return 0;
  }
  dp_details_parse(details, &p->details);
  p->have_details = true;
  if (strcmp(p->details.user, p->user) != 0) {
    char typed[128], authenticated[64];
    log_numbered("301 Internal warning: Digital Pathways: User started out as '%s', authenticated as '%s'",
                 strsafe(typed, p->user, sizeof typed), strsafe(authenticated, p->details.user, sizeof authenticated));
    p->result = AUTH_REFUSED;
    return 0;
  }
  p->result = AUTH_OK;
  return 0;
}

// ---- operations ----------------------------------------------------------

// One server entry: connected (0), passed over (1), or a bad key (-1).
int try_entry(const std::string& entry, bool first) {
  size_t slash = entry.find('/');
  std::string host = entry.substr(0, slash);
  std::string key, name;
  if (slash != std::string::npos) {
    std::string rest = entry.substr(slash + 1);
    size_t second = rest.find('/');
    key = rest.substr(0, second);
    if (second != std::string::npos) name = rest.substr(second + 1);
  }
  if (key.empty()) return 1;
  DP_PARAMS params = {};
  if (!hex16(key, params.key)) {
    // The key itself is a secret: only its length is named.
    char safe[300];
    log_numbered("343 digpath Warning: The shared key specified was not 16 hex digits: %s (key of %zu characters)",
                 strsafe(safe, host.c_str(), sizeof safe), key.size());
    return -1;
  }
  unsigned int address = 0;
  bool ok = auth_resolve_ipv4(host.c_str(), &address);
  if (ok) {
    params.first_entry = first;
    params.max_sessions = 2;
    params.wait_seconds = 5;
    if (name.empty()) {
      char here[256] = "";
      if (gethostname(here, sizeof here - 1) == 0) name = here;
    }
    auth_copy(params.agent_name, sizeof params.agent_name, name.c_str());
    ok = dp_connect(address, DP_PORT, params) == 0;
  }
  OPENSSL_cleanse(params.key, sizeof params.key);
  OPENSSL_cleanse(key.data(), key.size());
  return ok ? 0 : 1;
}

int digpath_start(const char* args, int flags, AUTH_STATE* state) {
  DP_PRIVATE* p = static_cast<DP_PRIVATE*>(calloc(1, sizeof(DP_PRIVATE)));
  if (!p) return 1;
  p->flags = flags;
  p->first = true;
  std::string list = args ? args : "";
  int found = 1;
  size_t at = 0;
  for (bool first = true; at <= list.size() && found == 1; first = false) {
    size_t comma = list.find(',', at);
    std::string entry = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    found = try_entry(entry, first);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  OPENSSL_cleanse(list.data(), list.size());
  if (found != 0) {
    free(p);
    return 1;
  }
  p->connection = dp_connection_number();
  state->priv = p;
  return 0;
}

void digpath_end(AUTH_STATE* state) {
  DP_PRIVATE* p = priv(state);
  if (p) {
    if (p->connection == dp_connection_number()) {
      if (p->session) dp_close_session(p->session);
      dp_close();
    }
    OPENSSL_cleanse(p, sizeof *p);
    free(p);
  }
  state->priv = nullptr;
}

// Processes records until the result is no longer pending, or, with
// `until_prompt`, also until a prompt waits; false when a wait or a record fails.
bool process(DP_PRIVATE* p, bool until_prompt) {
  while (p->result == PENDING && !(until_prompt && p->answer)) {
    if (p->connection != dp_connection_number() || dp_wait() != 0 || dp_process_record() != 0) return false;
  }
  return true;
}

int finish(DP_PRIVATE* p, int result) {
  p->out = nullptr;
  p->answer = result >= AUTH_PROMPT_ECHO ? p->answer : nullptr;
  if (result == AUTH_OK || result == AUTH_REFUSED) p->done = true;
  return result;
}

int digpath_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  DP_PRIVATE* p = priv(state);
  if (!p || p->done || p->connection != dp_connection_number() || size <= 0) return p ? finish(p, AUTH_REFUSED) : 1;
  p->out = prompt;
  p->out_size = static_cast<size_t>(size);
  p->out_length = 0;
  p->text_at = 0;
  p->text_shown = false;
  prompt[0] = '\0';
  const char* answer = response;
  if (p->first) {
    p->first = false;
    auth_copy(p->user, sizeof p->user, answer ? answer : "");
    DP_CALLBACKS callbacks = {on_input, on_output, on_end, p};
    if (dp_open_session(p->user, callbacks, &p->session) != 0) return finish(p, AUTH_REFUSED);
    if (p->flags & AUTH_F_CHANGE) append(p, SWAPTOKE_HINT);
    answer = nullptr;  // used up as the user name
  }
  p->result = PENDING;
  if (answer && !p->answer && !process(p, true)) return finish(p, AUTH_REFUSED);
  if (p->answer) {
    size_t n = strnlen(answer ? answer : "", p->answer_size - 1);
    memcpy(p->answer, answer ? answer : "", n);
    if (p->user_prompt) auth_copy(p->user, sizeof p->user, answer ? answer : "");
    p->answer = nullptr;
    if (dp_send_answer(p->session, n) != 0) return finish(p, AUTH_REFUSED);
    p->result = PENDING;
  } else if (answer) {
    return finish(p, AUTH_REFUSED);
  }
  if (!process(p, false)) return finish(p, AUTH_REFUSED);
  return finish(p, p->result);
}

int digpath_get_user(char* buffer, int size, AUTH_STATE* state) {
  DP_PRIVATE* p = priv(state);
  if (!p) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

int digpath_get_groups(char* buffer, int size, AUTH_STATE* state) {
  DP_PRIVATE* p = priv(state);
  if (!p || !p->have_details) return 1;
  auth_copy(buffer, static_cast<size_t>(size), p->details.groups);
  return buffer[0] ? 0 : 1;
}

}  // namespace

int auth_digpath_init(AUTH_OPS* ops) {
  ops->start = digpath_start;
  ops->end = digpath_end;
  ops->respond = digpath_respond;
  ops->get_user = digpath_get_user;
  ops->get_groups = digpath_get_groups;
  return 0;
}

}  // namespace ostrel
