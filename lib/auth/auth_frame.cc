// The scheme table and the authentication frame: start a scheme by name,
// pass the user's answers to it, report the outcome, the user, the groups
// and a status text; and the central authentication server of a remotely
// managed unit.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query_auth.h"
#include "lib/daemon/restart.h"

namespace ostrel {

const AUTH_SCHEME_ENTRY auth_schemes[] = {
    {"gwpasswd", auth_gwpass_init},
    {"sequence", auth_seq_init},
    {"Tacacsp", auth_tacacs_init},
    {"Tacacs+", auth_tacacs_init},
    {"radius", auth_radius_init},
    {"DigPath", auth_digpath_init},
    {"cryptocard", auth_cryptocard_init},
    {"skey", auth_skey_init},
    {"ace", auth_ace_init},
    {"ntdomain", auth_ntdomain_init},
    {nullptr, nullptr},
};

namespace {

constexpr const char* BROOL_PATH = "/Velmor/Ostrel/sg/ostrel.brool";
constexpr size_t CENTRAL_SIZE = 256 + 1 + 16 + 1;

MUTEX init_mutex;
bool initialised = false;
AUTH_SCHEME* scheme_list = nullptr;
char central_server[CENTRAL_SIZE];
time_t last_reload = 0;
bool reloaded_once = false;

// The calls the rule queries of the daemon library make, installed by auth_init.
const QUERY_AUTH_HOOKS query_hooks = {auth_start_sequence, auth_get_user, auth_get_groups, auth_status,
                                      gwpass_user_exists};

AUTH_SCHEME* find_scheme(const char* name) {
  if (!name) return nullptr;
  for (AUTH_SCHEME* s = scheme_list; s; s = s->next)
    if (strcasecmp(s->name, name) == 0) return s;
  return nullptr;
}

bool valid(AUTH_STATE** st) { return st && *st && (*st)->scheme; }

// Leading and trailing white space removed; a backspace or DEL removes
// itself and the character before it.
void edit_response(char* text) {
  if (!text) return;
  size_t out = 0;
  for (size_t in = 0; text[in]; in++) {
    unsigned char c = static_cast<unsigned char>(text[in]);
    if (c == 8 || c == 127) {
      if (out) out--;
      continue;
    }
    text[out++] = static_cast<char>(c);
  }
  text[out] = '\0';
  while (out && isspace(static_cast<unsigned char>(text[out - 1]))) text[--out] = '\0';
  size_t lead = 0;
  while (text[lead] && isspace(static_cast<unsigned char>(text[lead]))) lead++;
  if (lead) memmove(text, text + lead, out - lead + 1);
}

void load_central_server() {
  central_server[0] = '\0';
  FILE* f = auth_open_system_file(BROOL_PATH, "r");
  if (!f) return;
  char server[256];
  bool got = auth_read_line(f, server, sizeof server);
  fclose(f);
  if (!got || !server[0]) return;
  char key[GETPASS_KEY_SIZE];
  if (getpassrmgt(server, key, "authentication") < 1) return;
  char secret[17];
  auth_server_secret(key, secret);
  snprintf(central_server, sizeof central_server, "%s/%s", server, secret);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(secret, sizeof secret);
}

}  // namespace

bool auth_user_name_ok(const char* name) {
  if (!name || !*name) return false;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
    if (*p <= ' ' || *p == 127 || *p == ':') return false;
  return true;
}

bool auth_is_restartable() { return csvr_daemon_restartable(); }
void auth_watch_file(const char* path) { csvr_daemon_watch_file(path); }
const char* auth_central_server() { return central_server; }

void auth_server_secret(const char* key, char* out) {
  static const char salt[] = "Salt line 1996 Fenwick Marlow Grp";
  static const char tag[] = "Tag text Orrin Quillbey";
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) auth_no_memory("auth_server_secret");
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, salt, sizeof salt - 1);
  EVP_DigestUpdate(ctx, key, strlen(key));
  EVP_DigestUpdate(ctx, tag, sizeof tag - 1);
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  for (int i = 0; i < 16; i++) {
    int c = digest[i] & 0x7f;
    if (c <= 32) c += 65;
    if (c == 127) c = 97;
    if (c == '/') c = 'P';
    if (c == '\\') c = 'J';
    if (c == ',') c = 'S';
    out[i] = static_cast<char>(c);
  }
  out[16] = '\0';
  OPENSSL_cleanse(digest, sizeof digest);
}

[[noreturn]] void auth_no_memory(const char* where) {
  if (where)
    log_numbered("610 Internal error: Exiting - unable to allocate memory %s%s%s", " (", where, ")");
  else
    log_numbered("610 Internal error: Exiting - unable to allocate memory %s%s%s", "", "", "");
  exit(1);
}

void auth_init() {
  mutex_lock(&init_mutex);
  if (initialised) {
    mutex_unlock(&init_mutex);
    return;
  }
  load_central_server();
  for (const AUTH_SCHEME_ENTRY* e = auth_schemes; e->name; e++) {
    AUTH_OPS ops;
    memset(&ops, 0, sizeof ops);
    if (e->init(&ops) != 0) continue;
    AUTH_SCHEME* s = static_cast<AUTH_SCHEME*>(calloc(1, sizeof(AUTH_SCHEME)));
    if (!s) auth_no_memory(nullptr);
    s->name = e->name;
    s->ops = ops;
    s->next = scheme_list;
    scheme_list = s;
  }
  initialised = true;
  query_set_auth_hooks(&query_hooks);
  mutex_unlock(&init_mutex);
}

void auth_lock(AUTH_SCHEME* scheme, int on, AUTH_STATE* state) {
  if (!scheme) return;
  if (scheme->ops.lock) {
    scheme->ops.lock(on, state);
  } else if (on) {
    mutex_lock(&scheme->mutex);
  } else {
    mutex_unlock(&scheme->mutex);
  }
}

void auth_reload(int force) {
  if (auth_is_restartable()) return;
  time_t now = time(nullptr);
  mutex_lock(&init_mutex);
  bool due = force || !reloaded_once || now - last_reload > 60;
  if (due) {
    reloaded_once = true;
    last_reload = now;
  }
  mutex_unlock(&init_mutex);
  if (!due) return;
  for (AUTH_SCHEME* s = scheme_list; s; s = s->next) {
    if (!s->ops.reload) continue;
    auth_lock(s, 1, nullptr);
    s->ops.reload();
    auth_lock(s, 0, nullptr);
  }
}

int auth_start(const char* name, const char* args, int flags, AUTH_STATE** st) {
  if (!st) return 1;
  AUTH_SCHEME* s = find_scheme(name);
  if (!s || !s->ops.start) return 1;
  AUTH_STATE scratch;
  memset(&scratch, 0, sizeof scratch);
  if ((flags & AUTH_F_CHECK_ONLY) && !s->ops.check) return -1;
  auth_lock(s, 1, &scratch);
  int r = s->ops.start(args, flags, &scratch);
  auth_lock(s, 0, &scratch);
  if (r != 0) return 1;
  scratch.scheme = s;
  scratch.flags = flags;
  AUTH_STATE* state = static_cast<AUTH_STATE*>(malloc(sizeof(AUTH_STATE)));
  if (!state) {
    if (s->ops.end) {
      auth_lock(s, 1, &scratch);
      s->ops.end(&scratch);
      auth_lock(s, 0, &scratch);
    }
    return 1;
  }
  *state = scratch;
  state->last_result = AUTH_INCOMPLETE;
  *st = state;
  return 0;
}

int auth_start_sequence(const char* list, int flags, AUTH_STATE** st) {
  char text[256];
  auth_copy(text, sizeof text, list ? list : "");
  for (char* p = text; *p; p++)
    if (*p == ',') *p = ' ';
  return auth_start("sequence", text, flags, st);
}

int auth_respond(char* prompt, int size, char* response, AUTH_STATE** st) {
  if (!valid(st) || !prompt || size <= 0) return 1;
  AUTH_STATE* state = *st;
  edit_response(response);
  prompt[0] = '\0';
  AUTH_SCHEME* s = state->scheme;
  if (!s->ops.respond) {
    state->last_result = 1;
    return 1;
  }
  auth_lock(s, 1, state);
  int r = s->ops.respond(prompt, size, response, state);
  auth_lock(s, 0, state);
  prompt[size - 1] = '\0';
  state->last_result = r;
  return r;
}

int auth_dialog(AUTH_OUTPUT* out, AUTH_INPUT* in, AUTH_STATE** st) {
  if (!valid(st)) return 1;
  AUTH_STATE* state = *st;
  AUTH_SCHEME* s = state->scheme;
  int r = 1;
  if (s->ops.dialog && out) {
    r = s->ops.dialog(out, in, state);
  } else if (!s->ops.dialog && out && out->buffer && in && in->flags == 0) {
    char* text = in->text;
    char* copy = nullptr;
    size_t available = text ? strlen(text) : 0;
    if (in->length > 0 && static_cast<size_t>(in->length) <= available) {
      copy = static_cast<char*>(malloc(static_cast<size_t>(in->length) + 1));
      if (!copy) {
        state->last_result = 1;
        return 1;
      }
      memcpy(copy, text, static_cast<size_t>(in->length));
      copy[in->length] = '\0';
      text = copy;
    } else if (in->length == 0 && text) {
      text[0] = '\0';
    }
    r = auth_respond(out->buffer, out->length, text, st);
    if (copy) {
      OPENSSL_cleanse(copy, static_cast<size_t>(in->length));
      free(copy);
    }
    out->length = out->length > 0 ? static_cast<int>(strlen(out->buffer)) : 0;
    out->flags = 0;
  }
  state->last_result = r;
  return r;
}

int auth_check(const char* user, const char* password, AUTH_STATE** st) {
  if (!st || !*st) return 1;
  AUTH_STATE* state = *st;
  AUTH_SCHEME* s = state->scheme;
  if (!s) {
    state->last_result = 1;
    return 1;
  }
  int r;
  if (!auth_user_name_ok(user)) {
    r = 1;  // never reaches a scheme
  } else if (s->ops.check) {
    auth_lock(s, 1, state);
    r = s->ops.check(user, password ? password : "", state);
    auth_lock(s, 0, state);
  } else if (state->flags & AUTH_F_CHECK_BY_RESPOND) {
    char scratch[16];
    char answer[256];
    auth_copy(answer, sizeof answer, user);
    r = auth_respond(scratch, sizeof scratch, answer, st);
    if (r != 0 && r != 1) {
      auth_copy(answer, sizeof answer, password ? password : "");
      r = auth_respond(scratch, sizeof scratch, answer, st);
    }
    OPENSSL_cleanse(answer, sizeof answer);
  } else {
    r = AUTH_INCOMPLETE;
  }
  state->last_result = r;
  return r;
}

int auth_get_user(char* buffer, int size, AUTH_STATE** st) {
  if (!valid(st) || !buffer || size <= 0) return 1;
  AUTH_SCHEME* s = (*st)->scheme;
  if (!s->ops.get_user) return 1;
  auth_lock(s, 1, *st);
  int r = s->ops.get_user(buffer, size, *st);
  auth_lock(s, 0, *st);
  buffer[size - 1] = '\0';
  if (r == 0 && !auth_user_name_ok(buffer)) {
    // A name a scheme or its server gave back is checked like a typed one.
    buffer[0] = '\0';
    return 1;
  }
  return r;
}

int auth_get_groups(char* buffer, int size, AUTH_STATE** st) {
  if (!valid(st) || !buffer || size <= 0) return 1;
  AUTH_SCHEME* s = (*st)->scheme;
  if (!s->ops.get_groups) return 1;
  auth_lock(s, 1, *st);
  int r = s->ops.get_groups(buffer, size, *st);
  auth_lock(s, 0, *st);
  buffer[size - 1] = '\0';
  if (r == 0)
    for (char* p = buffer; *p; p++)
      if (!isalnum(static_cast<unsigned char>(*p)) && *p != ',') *p = '-';
  return r;
}

int auth_status(char* buffer, int size, AUTH_STATE** st) {
  if (!valid(st) || !buffer || size <= 0) return 1;
  AUTH_STATE* state = *st;
  AUTH_SCHEME* s = state->scheme;
  if (s->ops.status) {
    auth_lock(s, 1, state);
    int r = s->ops.status(buffer, size, state);
    auth_lock(s, 0, state);
    buffer[size - 1] = '\0';
    return r;
  }
  const char* text = (state->last_result == 0 || state->last_result == 1) ? s->name : "Incomplete";
  auth_copy(buffer, static_cast<size_t>(size), text);
  return 0;
}

void auth_end(AUTH_STATE** st) {
  if (!st || !*st) return;
  AUTH_STATE* state = *st;
  *st = nullptr;
  AUTH_SCHEME* s = state->scheme;
  if (s && s->ops.end) {
    auth_lock(s, 1, state);
    s->ops.end(state);
    auth_lock(s, 0, state);
  }
  free(state);
}

}  // namespace ostrel
