// The S/Key and OTP scheme ("skey"). Real logins run as a TACACS+ sub-dialog
// with the port text "skey" at the central authentication server, or at a
// daemon on this host without a key. Dummy prompts run the local dialog over
// skeykeys: a genuine challenge for a listed user, an invented but stable
// one for anyone else, the verification and the re-initialisation of a key
// whose count runs low.
//
// Every step that reads the user's line opens skeykeys and takes an
// exclusive advisory lock on it; verification re-reads and rewrites the line
// under that lock, so two processes can never both accept one one-time
// password (the concurrent-login guard only sees its own process).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/auth/login_guard.h"
#include "lib/auth/skey_otp.h"
#include "lib/auth/skeykeys.h"
#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

constexpr off_t MAX_FILE = 4 << 20;  // skeykeys is read whole; beyond this it is refused
constexpr size_t MAX_CANDIDATES = 64;

// Dialog states.
constexpr int ST_USER = 0;
constexpr int ST_RESPONSE = 1;
constexpr int ST_NEW_COUNT = 2;
constexpr int ST_NEW_RESPONSE = 3;
constexpr int ST_DONE = 4;

struct SKEY_PRIVATE {
  int state;
  bool first;
  int flags;
  bool claimed;
  int ticket;
  AUTH_STATE* sub;  // the TACACS+ dialog of a real login
  char user[32];
  bool listed;      // the user has a line (else the challenge is invented)
  long count;
  char seed[64];
  char tag[16];
  long new_count;
  char new_seed[64];
};

SKEY_PRIVATE* priv(AUTH_STATE* state) { return static_cast<SKEY_PRIVATE*>(state->priv); }

// skeykeys opened and locked, read whole.
struct KEYFILE {
  int fd = -1;
  std::string text;
  ~KEYFILE() {
    if (fd >= 0) close(fd);  // closing drops the lock
  }
};

bool open_keyfile(KEYFILE* f, bool write) {
  std::string path = sys_path(SKEYKEYS_PATH);
  f->fd = open(path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (f->fd < 0) return false;
  struct stat st;
  while (sys_flock(f->fd, write ? LOCK_EX : LOCK_SH) != 0)
    if (errno != EINTR) return false;
  if (fstat(f->fd, &st) != 0) return false;
  // The keys decide who passes: a file another user can change is not used.
  if (!auth_file_guarded(f->fd, SKEYKEYS_PATH)) return false;
  if (st.st_size > MAX_FILE) {
    log_numbered("401 Internal error: %s is larger than %ld bytes", SKEYKEYS_PATH, static_cast<long>(MAX_FILE));
    return false;
  }
  f->text.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < f->text.size()) {
    ssize_t n = sys_pread(f->fd, f->text.data() + got, f->text.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  f->text.resize(got);
  return true;
}

// The user's line: its offset and parsed fields; false when there is none.
bool find_line(const KEYFILE& f, const char* user, SKEY_LINE* line, size_t* offset) {
  size_t at = 0;
  while (at < f.text.size()) {
    size_t end = f.text.find('\n', at);
    if (end == std::string::npos) end = f.text.size();
    if (skeykeys_parse_line(f.text.data() + at, end - at, line) == 0 && strcmp(line->user, user) == 0) {
      *offset = at;
      return true;
    }
    at = end + 1;
  }
  return false;
}

// Rewrites the user's line in place; false (with a 401 line) when the new
// text does not fit the old bytes or cannot be written.
bool rewrite_line(const KEYFILE& f, const SKEY_LINE& old, size_t offset, long count, const char* seed,
                  const char* key) {
  char text[512];
  if (!skeykeys_format_line(old, count, seed, key, time(nullptr), text, sizeof text)) {
    char safe[128];
    log_numbered("401 Internal error: the skeykeys line of %s cannot be rewritten in place",
                 strsafe(safe, old.user, sizeof safe));
    return false;
  }
  size_t length = strlen(text);
  ssize_t n = sys_pwrite(f.fd, text, length, static_cast<off_t>(offset));
  if (n != static_cast<ssize_t>(length) || fsync(f.fd) != 0) {
    log_numbered("401 Internal error: write failed (%s)", SKEYKEYS_PATH);
    return false;
  }
  return true;
}

uint64_t parse_key(const char* hex) {
  uint64_t v = 0;
  skey_decode_hex(hex, &v);
  return v;
}

// Checks an answer against the user's line and, when it matches, spends it:
// the key becomes the answer, the count goes down by one.
bool verify(SKEY_PRIVATE* p, const char* answer) {
  if (!p->listed) return false;
  KEYFILE f;
  SKEY_LINE line;
  size_t offset;
  SkeyAlgorithm algorithm;
  if (!open_keyfile(&f, true) || !find_line(f, p->user, &line, &offset) || line.count < 1 ||
      !skey_algorithm_of(line.tag, &algorithm))
    return false;
  uint64_t candidates[MAX_CANDIDATES];
  size_t count = 0;
  uint64_t v;
  bool otp = line.tag[0] != '\0';
  bool hex = skey_decode_hex(answer, &v);
  if (strchr(answer, ' ') || strchr(answer, '\t')) {
    if (skey_decode_words(answer, nullptr, &v) || hex || (otp && skey_decode_words(answer, &algorithm, &v)))
      candidates[count++] = v;
  } else if (!hex) {
    count = skey_decode_joined(answer, candidates, MAX_CANDIDATES - 1);
  }
  // A text that also reads as hexadecimal is tried that way too.
  if (hex && skey_decode_hex(answer, &v)) candidates[count++] = v;
  uint64_t key = parse_key(line.key);
  bool ok = false;
  for (size_t i = 0; i < count && !ok; i++) {
    uint64_t next;
    if (!skey_f(algorithm, candidates[i], &next) || next != key) continue;
    char hex[17];
    skey_hex(candidates[i], hex);
    ok = rewrite_line(f, line, offset, line.count - 1, line.seed, hex);
    if (ok) p->count = line.count - 1;
  }
  OPENSSL_cleanse(candidates, sizeof candidates);
  return ok;
}

const char* tag_text(const SKEY_PRIVATE* p) { return p->tag[0] ? p->tag : "S/Key"; }

void append(char* prompt, int size, const char* text) {
  size_t used = strlen(prompt);
  auth_copy(prompt + used, static_cast<size_t>(size) - used, text);
}

int show_prompt(SKEY_PRIVATE* p, char* prompt, int size) {
  char text[256];
  switch (p->state) {
    case ST_USER:
      append(prompt, size, "Enter S/Key Username: ");
      break;
    case ST_RESPONSE:
      snprintf(text, sizeof text, "[ %s %ld %s ]\r\nResponse: ", tag_text(p), p->count - 1, p->seed);
      append(prompt, size, text);
      break;
    case ST_NEW_COUNT:
      append(prompt, size, "Enter new count (between 10 and 10000): ");
      break;
    case ST_NEW_RESPONSE:
      snprintf(text, sizeof text, "[ %s %ld %s ]\r\nEnter new response: ", tag_text(p), p->new_count - 1,
               p->new_seed);
      append(prompt, size, text);
      break;
    default:
      return AUTH_REFUSED;
  }
  return AUTH_PROMPT_ECHO;
}

int refuse(char* prompt, int size, const char* message) {
  append(prompt, size, message);
  return AUTH_REFUSED;
}

// State 0: the user name. Claims the user and finds his line, or invents a
// challenge for a dummy prompt.
int take_user(SKEY_PRIVATE* p, char* prompt, int size, const char* answer) {
  if (!auth_user_name_ok(answer)) return AUTH_REFUSED;
  auth_copy(p->user, sizeof p->user, answer);
  if (login_claim(p->user, "skey", &p->ticket) != 0)
    return refuse(prompt, size, "Username already in use for authentication\r\n");
  p->claimed = true;
  KEYFILE f;
  SKEY_LINE line;
  size_t offset;
  SkeyAlgorithm algorithm;
  if (open_keyfile(&f, false) && find_line(f, p->user, &line, &offset) && line.count >= 1 &&
      skey_algorithm_of(line.tag, &algorithm)) {
    p->listed = true;
    p->count = line.count;
    auth_copy(p->seed, sizeof p->seed, line.seed);
    auth_copy(p->tag, sizeof p->tag, line.tag);
  } else if (p->flags & AUTH_F_DUMMY) {
    // Stable for a name, so a second attempt cannot tell it from a real one.
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p->user);
    unsigned long mix = u[1] + 256ul * u[0];
    unsigned long number = (mix + 65536ul * u[2]) % 100000;
    snprintf(p->seed, sizeof p->seed, "p%c%05lu", static_cast<char>('a' + mix % 26), number);
    p->count = 93;
    p->tag[0] = '\0';
  } else {
    return AUTH_REFUSED;
  }
  p->state = ST_RESPONSE;
  return show_prompt(p, prompt, size);
}

// State 2: the new count.
int take_new_count(SKEY_PRIVATE* p, char* prompt, int size, const char* answer) {
  KEYFILE f;
  SKEY_LINE line;
  size_t offset;
  if (!open_keyfile(&f, false) || !find_line(f, p->user, &line, &offset)) return AUTH_REFUSED;
  char* end = nullptr;
  errno = 0;
  long value = strtol(answer, &end, 10);
  if (errno || end == answer || *end || value < 10 || value > 9999) {
    append(prompt, size, "The value must be between 10 and 10000\r\n");
    return show_prompt(p, prompt, size);
  }
  auth_copy(p->new_seed, sizeof p->new_seed, line.seed);
  skey_seed_advance(p->new_seed);
  p->new_count = value + 1;
  p->state = ST_NEW_RESPONSE;
  return show_prompt(p, prompt, size);
}

// State 3: the six words of the first password of the new key.
int take_new_response(SKEY_PRIVATE* p, char* prompt, int size, const char* answer) {
  bool otp = p->tag[0] != '\0';
  uint64_t v;
  if (!skey_decode_words(answer, nullptr, &v)) {
    append(prompt, size,
           otp ? "You must enter the 6 English words from running OTP\r\n"
               : "You must enter the 6 English words from running S/Key\r\n");
    return show_prompt(p, prompt, size);
  }
  KEYFILE f;
  SKEY_LINE line;
  size_t offset;
  char hex[17];
  skey_hex(v, hex);
  // The line gets the count its new challenge showed, with the answer as key.
  if (!open_keyfile(&f, true) || !find_line(f, p->user, &line, &offset) ||
      !rewrite_line(f, line, offset, p->new_count - 1, p->new_seed, hex))
    return AUTH_REFUSED;
  p->state = ST_DONE;
  append(prompt, size, otp ? "OTP password reinitialized\r\n" : "S/Key password reinitialized\r\n");
  return AUTH_OK;
}

int skey_respond(char* prompt, int size, const char* response, AUTH_STATE* state) {
  SKEY_PRIVATE* p = priv(state);
  if (!p) return AUTH_REFUSED;
  if (p->sub) {
    char copy[512];
    auth_copy(copy, sizeof copy, response ? response : "");
    int r = auth_respond(prompt, size, copy, &p->sub);
    OPENSSL_cleanse(copy, sizeof copy);
    return r;
  }
  bool first = p->first;
  p->first = false;
  const char* answer = response ? response : "";
  if (!*answer) {
    if (p->state == ST_NEW_COUNT) answer = "100";
    else if (first) return show_prompt(p, prompt, size);
    else return AUTH_REFUSED;
  }
  if (p->state != ST_USER && p->claimed && login_claim_lost(p->ticket))
    return refuse(prompt, size, "Timed out during authentication\r\n");
  switch (p->state) {
    case ST_USER:
      return take_user(p, prompt, size, answer);
    case ST_RESPONSE: {
      p->state = ST_DONE;
      if (!verify(p, answer)) return AUTH_REFUSED;
      bool renew = (p->flags & AUTH_F_CHANGE) || (p->count <= 5 && !(p->flags & AUTH_F_NO_NEW_KEY));
      if (!renew) return AUTH_OK;
      p->state = ST_NEW_COUNT;
      return show_prompt(p, prompt, size);
    }
    case ST_NEW_COUNT:
      return take_new_count(p, prompt, size, answer);
    case ST_NEW_RESPONSE:
      return take_new_response(p, prompt, size, answer);
    default:
      return AUTH_REFUSED;
  }
}

int skey_start(const char* args, int flags, AUTH_STATE* state) {
  (void)args;
  SKEY_PRIVATE* p = static_cast<SKEY_PRIVATE*>(calloc(1, sizeof(SKEY_PRIVATE)));
  if (!p) return 1;
  p->flags = flags;
  if (flags & AUTH_F_DUMMY) {
    int fd = open(sys_path(SKEYKEYS_PATH).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      free(p);
      return 1;
    }
    close(fd);
    p->first = true;
    state->priv = p;
    return 0;
  }
  const char* central = auth_central_server();
  std::string target = central[0] ? std::string(central) + "/skey" : "127.0.0.1//skey";
  int r = auth_start("tacacs+", target.c_str(), flags | AUTH_F_SUBAUTH, &p->sub);
  OPENSSL_cleanse(target.data(), target.size());
  if (r != 0) {
    free(p);
    return 1;
  }
  state->priv = p;
  return 0;
}

void skey_end(AUTH_STATE* state) {
  SKEY_PRIVATE* p = priv(state);
  if (!p) return;
  auth_end(&p->sub);
  if (p->claimed) login_release(p->ticket);
  OPENSSL_cleanse(p, sizeof *p);
  free(p);
  state->priv = nullptr;
}

int skey_get_user(char* buffer, int size, AUTH_STATE* state) {
  SKEY_PRIVATE* p = priv(state);
  if (!p) return 1;
  if (p->sub) return auth_get_user(buffer, size, &p->sub);
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

}  // namespace

int auth_skey_init(AUTH_OPS* ops) {
  ops->start = skey_start;
  ops->end = skey_end;
  ops->respond = skey_respond;
  ops->get_user = skey_get_user;
  return 0;
}

}  // namespace ostrel
