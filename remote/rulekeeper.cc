// rulekeeper: the rule text, its load, the signature check, the managing
// unit, the rules port and the main loop.
#include "remote/rulekeeper.h"
#include "remote/pushcheck.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "lib/auth/auth.h"
#include "lib/daemon/compat.h"
#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "lib/daemon/unixio.h"
#include "remote/record.h"
#include "remote/server.h"
#include "remote/stream.h"

namespace ostrel {
namespace {

constexpr int kLimitSeconds = 60;
constexpr size_t kFetchRecord = 4096;
constexpr const char* kScavelRuntime = "/Velmor/Ostrel/sg/scavel.runtime";

RK_WATCHDOG_HOOKS g_hooks;

bool exists(const char* system_path, struct stat* st = nullptr) {
  struct stat local;
  return stat(sys_path(system_path).c_str(), st ? st : &local) == 0;
}

time_t mtime_of(const char* system_path) {
  struct stat st;
  return exists(system_path, &st) ? st.st_mtime : 0;
}

// A connection to address:port (network order) within the limit; -1 with
// errno set (ETIMEDOUT on expiry), or -2 when no socket could be had.
int connect_within(uint32_t address, int port, int seconds) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) return -2;
  if (fcntl(s, F_SETFD, FD_CLOEXEC) < 0 || fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) < 0) {
    close(s);
    return -2;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = address;
  long long deadline = rm_deadline(seconds * 1000);
  int r;
  do {
    r = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EINPROGRESS) {
    int w = rm_wait(s, POLLOUT, deadline);
    int error = 0;
    socklen_t length = sizeof error;
    if (w == 0)
      error = ETIMEDOUT;
    else if (w < 0)
      error = errno;
    else
      getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
    r = error == 0 ? 0 : -1;
    errno = error;
  }
  if (r != 0) {
    int saved = errno;
    close(s);
    errno = saved;
    return -1;
  }
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
  return s;
}

// The managing unit's pass phrase from skerrowkeys: by dotted address,
// then by name; false after the 446 line.
bool managing_unit_phrase(const char* name, uint32_t address, char* phrase) {
  char dotted[INET_ADDRSTRLEN] = "";
  in_addr a;
  a.s_addr = address;
  inet_ntop(AF_INET, &a, dotted, sizeof dotted);
  if (getpassrmgt(dotted, phrase, "rulekeeper") >= 0) return true;
  if (getpassrmgt(name, phrase, "rulekeeper") >= 0) return true;
  char safe[300];
  strsafe(safe, name, sizeof safe);
  log_numbered("446 %s: no entry for %s in password file %s", "rulekeeper", safe, SKERROWKEYS_PATH);
  return false;
}

// The managing unit's name (first word of ostrel.brool) and first address.
// 0 when found; -1 after the messages (431 only when asked).
int managing_unit(char name[66], uint32_t* address, bool log_open) {
  FILE* f = fopen(sys_path(RK_BROOL).c_str(), "r");
  if (f == nullptr) {
    if (log_open) log_numbered("431 Can't open %s (%s)", RK_BROOL, strerror(errno));
    return -1;
  }
  bool ok = brool_first_word(f, name);
  fclose(f);
  if (!ok) {
    log_numbered("432 Bad hostname in %s", RK_BROOL);
    return -1;
  }
  NETDB_HOST host;
  if (!netdb_gethostbyname(name, &host, nullptr) || host.count < 1) {
    char safe[300];
    strsafe(safe, name, sizeof safe);
    log_numbered("430 Can't lookup Ostrel hostname %s", safe);
    return -1;
  }
  *address = host.addresses[0];
  return 0;
}

// ---- process state -------------------------------------------------------

RULE_TEXT g_rules;
uint32_t g_managing = 0;
// The signed set as it was when rulekeeper last pushed it (in full or its
// changes): a request of the control daemon that finds it unchanged only
// reads the rules.
std::string g_pushed_state;
time_t g_nomad_mtime = 0;
time_t g_runtime_mtime = 0;
int g_period = 60;
time_t g_last_run = 0;
bool g_watchdog_disabled = false;
unsigned long g_served_local = 0;
LISTENER g_listener;

// Reads a fresh text; on success it replaces the current one, else the
// current one stays (405).
bool reload_rules(int stream) {
  RULE_TEXT fresh;
  if (load_rules(&fresh, stream) != 0) {
    log_numbered("405 re-read of %s failed; using previous config file", RK_GATEWAY_CF);
    return false;
  }
  rules_free(&g_rules);
  g_rules = fresh;
  return true;
}

// The rules port: 303 when a copy runs; else the listener (retried).
void rules_listen() {
  if (rm_already_running(RULES_PORT)) {
    log_numbered("303 %s is already running", "rulekeeper");
    exit(1);
  }
  g_listener = LISTENER{0, LISTENER_STREAM, static_cast<uint16_t>(RULES_PORT), -1, 0};
  for (int attempt = 0; attempt < 13; attempt++) {
    if (attempt > 0) rk_sleep(static_cast<unsigned>(5 * (attempt - 1)));
    if (user_listen(&g_listener, 1, 1) == 0 && g_listener.sock >= 0) {
      fcntl(g_listener.sock, F_SETFD, FD_CLOEXEC);
      return;
    }
  }
  log_numbered("401 Internal error: can't make Ostrel port (%s)", strerror(errno));
  exit(1);
}

// A push of the whole set or its changes to every managed unit, remembering
// what was pushed.
void push_changes(int type) {
  g_pushed_state = signed_set_state();
  push_all_units(type);
}

void write_rules(int s) {
  for (RULE_CHUNK* c = g_rules.first; c != nullptr; c = c->next) {
    size_t done = 0;
    while (done < c->length) {
      ssize_t n = send(s, c->text + done, c->length - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        log_numbered("401 Internal error: write failed (%s)", strerror(n < 0 ? errno : EIO));
        return;
      }
      done += static_cast<size_t>(n);
    }
  }
}

void serve_local(int s) {
  reload_rules(-1);
  // The control daemon's first load and its answers to rulekeeper's own
  // pokes come with no change behind them: they only read. A request that
  // finds the files changed since the last push passes the change on, once.
  // The files are looked at as they were loaded, before the peer hears of
  // them, so a change made after the answer waits for the next request.
  bool changed = signed_set_state() != g_pushed_state;
  write_rules(s);
  close(s);
  // A reload also repeats the pushes that failed (a unit's key may have
  // been mended since); the control daemon's first load at its start is no
  // reload.
  if (g_served_local++ > 0 && !changed) retry_failed_pushes();
  if (!changed) return;
  poke_421('A');
  push_changes(PUSH_CHANGED);
  struct stat st;
  if (exists(RK_NOMAD_ADDR, &st) && st.st_mtime != g_nomad_mtime) g_nomad_mtime = st.st_mtime;
}

void serve_managing_unit(int s) {
  bool ok = reload_rules(s);
  close(s);
  if (!ok) return;
  poke_wardhub();
  push_changes(PUSH_CHANGED);
}

void dispatch(int s, const sockaddr_in& peer) {
  uint32_t address = peer.sin_addr.s_addr;
  if (address == htonl(INADDR_LOOPBACK)) {
    long uid = -1;
    // Only root and this daemon's own user may have the rules.
    if (!thissystem_trusted_peer(s, &uid)) {
      log_numbered("301 Internal warning: rules request from uid %ld refused", uid);
      close(s);
      return;
    }
    serve_local(s);
  } else if (g_managing != 0 && address == g_managing) {
    serve_managing_unit(s);
  } else {
    unit_connected(s, address);
    close(s);
  }
}

void watch_nomad() {
  struct stat st;
  if (!exists(RK_NOMAD_ADDR, &st) || st.st_mtime == g_nomad_mtime) return;
  if (!exists(RK_BROOL)) {
    push_all_units(PUSH_MOBILE);
    g_nomad_mtime = st.st_mtime;
  } else if (exists(RK_GATEWAY_SIG)) {
    g_nomad_mtime = st.st_mtime;
    poke_421('A');
  }
}

void watch_runtime() {
  struct stat st;
  if (!exists(kScavelRuntime, &st) || st.st_mtime == g_runtime_mtime) return;
  if (g_hooks.read_runtime != nullptr) g_hooks.read_runtime(&g_period, &g_watchdog_disabled);
  g_runtime_mtime = st.st_mtime;
}

}  // namespace

// ---- the rule text ---------------------------------------------------------

bool rules_append(RULE_TEXT* text, const char* data, size_t length) {
  if (length > 0xffff) return false;
  RULE_CHUNK* c = new (std::nothrow) RULE_CHUNK{nullptr, static_cast<uint16_t>(length), nullptr};
  if (c == nullptr) return false;
  c->text = new (std::nothrow) char[length > 0 ? length : 1];
  if (c->text == nullptr) {
    delete c;
    return false;
  }
  memcpy(c->text, data, length);
  if (text->last == nullptr)
    text->first = c;
  else
    text->last->next = c;
  text->last = c;
  return true;
}

void rules_free(RULE_TEXT* text) {
  RULE_CHUNK* c = text->first;
  while (c != nullptr) {
    RULE_CHUNK* next = c->next;
    delete[] c->text;
    delete c;
    c = next;
  }
  text->first = text->last = nullptr;
}

size_t rules_size(const RULE_TEXT& text) {
  size_t n = 0;
  for (RULE_CHUNK* c = text.first; c != nullptr; c = c->next) n += c->length;
  return n;
}

int rules_read_file(const char* path, RULE_TEXT* text) {
  std::string linux_path = sys_path(path);
  struct stat st;
  if (stat(linux_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_numbered("402 Can't get config file %s", path);
    return -1;
  }
  if (st.st_size == 0) {
    if (rules_append(text, "deny\n", 5)) return 0;
    log_numbered("701 FATAL: can't allocate memory");
    return -1;
  }
  FILE* f = fopen(linux_path.c_str(), "r");
  if (f == nullptr) {
    log_numbered("403 Can't read config file %s", path);
    return -1;
  }
  char line[4096];
  while (fgets_crlf(line, sizeof line, f) != nullptr) {
    if (!rules_append(text, line, strlen(line))) {
      log_numbered("701 FATAL: can't allocate memory");
      fclose(f);
      rules_free(text);
      return -1;
    }
  }
  fclose(f);
  return 0;
}

void restore_backups() {
  std::string sig = std::string(RK_BACKUP_DIR) + "/gateway.sig";
  if (!exists(sig.c_str())) return;
  // Backups beside a live remote-management session belong to a push under
  // way: restoring them now would undo part of it. They are restored once
  // no session is left, if the push never finished.
  int lock = pushed_set_lock();
  if (lock == kPushedSetBusy) return;
  pushed_set_restore();
  if (lock >= 0) close(lock);
}

int load_rules(RULE_TEXT* out, int stream) {
  restore_backups();
  if (exists(RK_GATEWAY_CF) && check_signature()) return rules_read_file(RK_GATEWAY_CF, out);
  struct stat st;
  if (!exists(RK_BROOL, &st)) {
    log_numbered("403 Can't read config file %s", RK_GATEWAY_CF);
    return -1;
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) {
    log_numbered("402 Can't get config file %s", RK_BROOL);
    return -1;
  }
  char phrase[GETPASS_KEY_SIZE] = {0};
  int s = stream;
  if (s < 0) {
    s = connect_managing_unit(phrase, sizeof phrase);
    if (s < 0) return -1;
  } else {
    // The managing unit's poke is keyed like the fetch.
    char name[66] = "";
    uint32_t address = 0;
    if (managing_unit(name, &address, true) != 0 || !managing_unit_phrase(name, address, phrase)) {
      OPENSSL_cleanse(phrase, sizeof phrase);
      return -1;
    }
  }
  RM_SESSION session;
  rm_session_clear(&session);
  session.sock = s;
  rm_session_keys(&session, phrase, sizeof phrase);
  enc_reset();
  int result = 0;
  bool any = false;
  static unsigned char record[kFetchRecord];
  for (;;) {
    int n = enc_read(s, record, static_cast<int>(kFetchRecord), &session.read_schedule, &session.read_iv,
                     kLimitSeconds * 1000);
    if (n == ENC_TIMEOUT) {
      log_numbered("401 Internal error: net read timed out");
      result = -1;
      break;
    }
    if (n < 0) {
      log_numbered("401 Internal error: net read failed");
      result = -1;
      break;
    }
    if (n == 0) break;
    if (!rules_append(out, reinterpret_cast<char*>(record), static_cast<size_t>(n))) {
      log_numbered("701 FATAL: can't allocate memory");
      result = -1;
      break;
    }
    any = true;
  }
  enc_reset();
  rm_session_clear(&session);
  if (stream < 0) close(s);
  if (result != 0) {
    rules_free(out);
    return -1;
  }
  if (any) return 0;
  // No rule text came: the push that ended the stream has written the
  // files, which count when their signature holds.
  restore_backups();
  if (exists(RK_GATEWAY_CF) && check_signature()) return rules_read_file(RK_GATEWAY_CF, out);
  return -1;
}

// ---- the signature -----------------------------------------------------------

int check_signature() {
  if (!exists(RK_BROOL)) return 1;
  if (!exists(RK_GATEWAY_SIG) || !exists(RK_GATEWAY_CF)) return 0;
  char digest[33];
  if (!config_signature(sys_path(RK_GATEWAY_CF).c_str(), digest)) {
    log_numbered("434 Error reading config file: %s", RK_GATEWAY_CF);
    return 0;
  }
  FILE* f = fopen(sys_path(RK_GATEWAY_SIG).c_str(), "r");
  if (f == nullptr) {
    log_numbered("434 Error reading config file: %s", RK_GATEWAY_SIG);
    return 0;
  }
  bool match = signature_stream_matches(f, digest);
  fclose(f);
  return match ? 1 : 0;
}

// ---- the managing unit ---------------------------------------------------------

uint32_t managing_unit_address(bool log) {
  char name[66] = "";
  uint32_t address = 0;
  if (!exists(RK_BROOL)) return 0;
  (void)log;
  return managing_unit(name, &address, false) == 0 ? address : 0;
}

int connect_managing_unit(char* phrase, size_t size) {
  char name[66] = "";
  uint32_t address = 0;
  if (managing_unit(name, &address, true) != 0) return -1;
  g_managing = address;
  if (!managing_unit_phrase(name, address, phrase)) {
    OPENSSL_cleanse(phrase, size);
    return -1;
  }
  int s = connect_within(address, RULES_PORT, kLimitSeconds);
  if (s == -2) {
    log_numbered("401 Internal error: socket failed (%s)", strerror(errno));
  } else if (s < 0) {
    char safe[300];
    strsafe(safe, name, sizeof safe);
    log_numbered("433 Can't connect to %s (%m)", safe);
  }
  if (s < 0) OPENSSL_cleanse(phrase, size);
  return s < 0 ? -1 : s;
}

// ---- pokes -------------------------------------------------------------------

int poke_wardhub() {
  for (;;) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      log_numbered("401 Internal error: socket failed (%s)", strerror(errno));
      return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(419);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      int error = errno;
      close(s);
      if (error == EINTR || error == EAGAIN) {
        sleep(1);
        continue;
      }
      return -1;
    }
    ssize_t n = send(s, "R\n", 2, MSG_NOSIGNAL);
    if (n != 2) log_numbered("401 Internal error: write failed (%s)", strerror(n < 0 ? errno : EIO));
    close(s);
    return n == 2 ? 0 : -1;
  }
}

int poke_421(char letter) {
  int s = connect_within(htonl(INADDR_LOOPBACK), 421, kLimitSeconds);
  if (s < 0) return -1;
  char line[8];
  int length = snprintf(line, sizeof line, "%c \n", letter);
  if (send(s, line, static_cast<size_t>(length), MSG_NOSIGNAL) != length) {
    close(s);
    return -1;
  }
  long long deadline = rm_deadline(kLimitSeconds * 1000);
  if (rm_wait(s, POLLIN, deadline) == 0) {
    log_numbered("401 Internal error: read timed out");
  } else {
    char answer[1024];
    (void)recv(s, answer, sizeof answer, MSG_DONTWAIT);
  }
  close(s);
  return 0;
}

// ---- seams -------------------------------------------------------------------

unsigned rk_sleep_ms(unsigned seconds) {
  const char* text = getenv("OSTREL_RK_SECOND_MS");
  if (text != nullptr) {
    long v = strtol(text, nullptr, 10);
    if (v >= 0 && v <= 1000) return seconds * static_cast<unsigned>(v);
  }
  return seconds * 1000u;
}

int rk_window_seconds() {
  const char* text = getenv("OSTREL_RK_WINDOW");
  if (text != nullptr) {
    long v = strtol(text, nullptr, 10);
    if (v >= 0 && v <= 360) return static_cast<int>(v);
  }
  return 360;
}

void rk_sleep(unsigned seconds) {
  unsigned ms = rk_sleep_ms(seconds);
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

void rk_set_watchdog_hooks(const RK_WATCHDOG_HOOKS& hooks) { g_hooks = hooks; }

// ---- the program ---------------------------------------------------------------

int rulekeeper_main(int, char**) {
  signal(SIGPIPE, SIG_IGN);
  install_push_reaper();
  openlog("rulekeeper", 5, LOG_LOCAL0);
  if (!config_enabled("rulekeeper")) {
    closelog();
    return 1;
  }
  if (daemonize(0, 1, 1, "rulekeeper", 0) < 0) {
    log_numbered("603 fork failed (%m)");
    return 1;
  }
  rm_detach_stdio();
  rules_listen();
  g_managing = managing_unit_address(true);
  reload_rules(-1);
  poke_wardhub();
  push_changes(PUSH_FULL);
  g_nomad_mtime = mtime_of(RK_NOMAD_ADDR);
  if (g_hooks.host_check != nullptr) g_hooks.host_check();

  for (;;) {
    push_reaper_drain();
    watch_nomad();
    watch_runtime();
    walk_push_list();
    time_t now = time(nullptr);
    time_t left = g_last_run + g_period - now;
    if (left < 0) left = 0;
    // A failed push is repeated when its time comes, also in a quiet loop.
    long long retry = push_retry_wait_ms();
    suseconds_t left_us = 0;
    if (retry >= 0 && retry < static_cast<long long>(left) * 1000) {
      left = static_cast<time_t>(retry / 1000);
      left_us = static_cast<suseconds_t>(retry % 1000) * 1000;
    }
    fd_set set;
    FD_ZERO(&set);
    FD_SET(g_listener.sock, &set);
    int reaper = push_reaper_fd();
    int top = g_listener.sock;
    if (reaper >= 0) {
      FD_SET(reaper, &set);
      if (reaper > top) top = reaper;
    }
    timeval tv{left, left_us};
    int r = select(top + 1, &set, nullptr, nullptr, &tv);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log_numbered("301 Internal warning: select failed (%s)", strerror(errno));
      close(g_listener.sock);
      rules_listen();
      continue;
    }
    now = time(nullptr);
    if (now >= g_last_run + g_period) {
      if (!g_watchdog_disabled && g_hooks.scan != nullptr) g_hooks.scan();
      g_last_run = now;
    }
    if (r == 0 || !FD_ISSET(g_listener.sock, &set)) continue;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int s = accept(g_listener.sock, reinterpret_cast<sockaddr*>(&peer), &length);
    if (s < 0) {
      if (errno != EINTR && errno != EAGAIN) log_numbered("301 Internal warning: accept failed (%s)", strerror(errno));
      continue;
    }
    fcntl(s, F_SETFD, FD_CLOEXEC);
    dispatch(s, peer);
  }
}

}  // namespace ostrel
