// Statistics records, stats.cf, interval lines and the exit handler.
#include "lib/daemon/stats.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <new>

#include "lib/daemon/config.h"
#include "lib/daemon/dotted.h"
#include "lib/daemon/log.h"
#include "lib/daemon/log_escape.h"
#include "lib/daemon/log_internal.h"
#include "lib/daemon/restart.h"
#include "lib/daemon/threads.h"

namespace ostrel {

namespace {

// The registered records: an entry each (in the record itself), in one of
// kShards lists, each under a lock of its own. A thread registers into the list it was given
// (the loops and workers of a process take one each in turn), so records
// registered on different loops never meet under one lock; a record ended
// on another thread than its own (handed over) ends under the lock of the
// list that holds it. The exit handler merges the lists, oldest first.
struct Entry {
  STATS_INTERVAL iv;
  Entry* prev;
  Entry* next;
};
static_assert(sizeof(Entry) <= sizeof(STATS_INFO::entry_space) && alignof(Entry) <= 8,
              "a record's entry lives in the record");
struct alignas(64) Shard {
  std::mutex mutex;
  Entry* head = nullptr;
  Entry* tail = nullptr;
};
constexpr int kShards = 16;
Shard shards[kShards];
std::atomic<unsigned> shards_given{0};
thread_local int own_shard = -1;
std::atomic<bool> exit_handler_installed{false};

MUTEX cf_mutex;                       // the stats.cf list and the two settings
STATSCF* cf_list = nullptr;
bool cf_loaded = false;
// Set once a restartable daemon has loaded stats.cf and the two settings:
// a change of either file restarts it, so they hold for the process's
// life and are neither looked up nor locked again.
std::atomic<bool> cf_final{false};
FILECHANGE cf_state;
std::atomic<bool> log_names{false};
bool log_wardhub = false;
const STATSCF default_entry = {nullptr, 3600, 3600, false, nullptr};

// The last id given; 0 until the first, which is made from the clock.
std::atomic<uint32_t> last_id{0};
bool ids_enabled = false;

time_t real_clock() { return time(nullptr); }
time_t (*clock_fn)() = real_clock;

// The line is built in place, in one pass over the record: a line is
// written for every connection, and the C library's formatting (or a
// string grown part by part) costs several times the rest.
//
// The longest line a record can make: every text field escaped to its
// limit (kTextLimit bytes, quoted), the two addresses with interface names
// (16 bytes, each escaped to at most 4) and host names, the numbers at
// their widest, and the end message (kEndLimit).
constexpr size_t kTextLimit = 256;  // as escaped into a 256-byte buffer
constexpr size_t kEndLimit = 512;
constexpr size_t kLineMax = 16                          // "121 Statistics: "
                            + 9 + 11 + 1                // "duration=" or "interval=", a number
                            + 7 * (8 + kTextLimit + 3)  // user auth op arg result proto state
                            + 2 * (4 + 6 + 1)           // id= rid=, base 62
                            + 2 * (5 + 11 + 1)          // sent= rcvd=
                            + 2 * ((8 + 16 * 4 + 3)     // srcif= dstif=
                                   + (4 + 15 + 1 + 5 + 1)  // src= dst=
                                   + (8 + kTextLimit + 3))  // srcname= dstname=
                            + 2 + kEndLimit;            // (end message)

// Writes the id in base 62 at the end of buf; returns where it starts.
size_t base62(uint32_t id, char (&buf)[8]) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  size_t i = sizeof buf;
  do {
    buf[--i] = digits[id % 62];
    id /= 62;
  } while (id);
  return i;
}

struct Line {
  char text[kLineMax + 1];
  size_t n = 0;

  void add(const char* s, size_t length) {
    memcpy(text + n, s, length);
    n += length;
  }
  template <size_t N>
  void add(const char (&s)[N]) {
    add(s, N - 1);
  }
  void add(char c) { text[n++] = c; }
  void add_int(int value) {
    auto [end, ec] = std::to_chars(text + n, text + n + 11, value);
    n = static_cast<size_t>(end - text);
  }
  void add_base62(uint32_t id) {
    char buf[8];
    size_t i = base62(id, buf);
    add(buf + i, sizeof buf - i);
  }
  // "name=value " with the value (at most length bytes) escaped as into a
  // buffer of `limit` bytes, quoted when the escaped text holds a blank.
  void field(const char* name, size_t name_length, const char* value, size_t length, size_t limit) {
    add(name, name_length);
    add('=');
    if (!memchr(value, ' ', length)) {
      n += escape_text(text + n, limit, value, length, nullptr);
    } else {
      // A blank in the source is quoted only if the escaping reached it.
      size_t taken = 0;
      size_t written = escape_text(text + n + 1, limit, value, length, &taken);
      if (memchr(value, ' ', taken)) {
        text[n] = '"';
        n += 1 + written;
        add('"');
      } else {
        memmove(text + n, text + n + 1, written);
        n += written;
      }
    }
    add(' ');
  }
  template <size_t N>
  void text_field(const char (&name)[N], const char* value) {
    if (!value || !*value) return;
    field(name, N - 1, value, strlen(value), kTextLimit);
  }
};

bool only_digits_and_dots(const char* s, size_t length) {
  for (size_t i = 0; i < length; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) return false;
  return true;
}

// side: "src" or "dst".
void address_fields(Line* line, const char (&side)[4], const char* ifname, const struct sockaddr_in& a,
                    const char* hostname, bool names) {
  char key[8];
  memcpy(key, side, 3);
  size_t ifname_length = strnlen(ifname, 16);
  if (ifname_length) {
    memcpy(key + 3, "if", 2);
    line->field(key, 5, ifname, ifname_length, kTextLimit);
  }
  if (a.sin_addr.s_addr != 0 || a.sin_port != 0) {
    line->add(side, 3);
    line->add('=');
    line->n += dotted_quad(a.sin_addr.s_addr, line->text + line->n);
    line->add('/');
    line->add_int(ntohs(a.sin_port));
    line->add(' ');
  }
  if (!names) return;
  size_t name_length = strnlen(hostname, 256);
  if (name_length && !only_digits_and_dots(hostname, name_length)) {
    memcpy(key + 3, "name", 4);
    line->field(key, 7, hostname, name_length, kTextLimit);
  }
}

// True when the comma-separated list names the label as a whole item.
bool list_has(const char* list, const char* label) {
  size_t n = strlen(label);
  if (n == 0) return false;
  for (const char* p = list; (p = strstr(p, label)) != nullptr; ++p) {
    bool starts = p == list || p[-1] == ',';
    char after = p[n];
    if (starts && (after == '\0' || after == ',' || after == ':')) return true;
  }
  return false;
}

void free_list(STATSCF* list) {
  while (list) {
    STATSCF* next = list->next;
    free(list->services);
    free(list);
    list = next;
  }
}

// Reads stats.cf into a new list; *wardhub is set when the file asks for
// countdeny logging by default.
STATSCF* read_stats_cf(bool* wardhub) {
  *wardhub = false;
  CFGFILE* f = cfgfile_open(STATS_CF_PATH, "r");
  if (!f) return nullptr;
  STATSCF* head = nullptr;
  STATSCF** tail = &head;
  char line[256];
  while (cfgfile_gets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = '\0';
    if (strncasecmp(line, "wardhub_msgs", 12) == 0) {
      *wardhub = true;
      continue;
    }
    int first = 0, interval = 0;
    char services[256];
    int n = sscanf(line, "%d:%d:%255s", &first, &interval, services);
    if (n < 1) continue;
    if (n == 1) interval = first;
    STATSCF* e = static_cast<STATSCF*>(calloc(1, sizeof(STATSCF)));
    if (!e || (n == 3 && !(e->services = strdup(services)))) {
      log_numbered("610 Internal error: unable to allocate memory to load STATSCF");
      exit(0);
    }
    e->excluded = first < 0;
    e->first = abs(first);
    e->interval = abs(interval);
    *tail = e;
    tail = &e->next;
  }
  cfgfile_close(f);
  return head;
}

int thread_shard() {
  if (own_shard < 0) own_shard = static_cast<int>(shards_given.fetch_add(1, std::memory_order_relaxed) % kShards);
  return own_shard;
}

// The list that holds the record while it is registered (a fresh record,
// zero-filled, names the first, where it is not found).
Shard& shard_of(const STATS_INFO* r) {
  auto k = static_cast<unsigned>(r->shard);
  return shards[k < kShards ? k : 0];
}

// Applies stats.cf to an entry of the record.
void apply_config(STATS_INTERVAL* e) {
  stats_load_config();
  STATS_INFO* r = e->record;
  // The list of a restartable daemon never changes once loaded.
  bool final = cf_final.load(std::memory_order_acquire);
  if (!final) mutex_lock(&cf_mutex);
  const STATSCF* use = &default_entry;
  for (STATSCF* c = cf_list; c; c = c->next) {
    if (!c->services || (r->label && list_has(c->services, r->label))) {
      use = c;
      break;
    }
  }
  e->next = r->start + use->first;
  e->interval = use->interval;
  if (use->excluded) e->flags |= STATS_INTERVAL_EXCLUDED;
  e->flags |= STATS_INTERVAL_APPLIED;
  if (log_wardhub)
    r->flags |= STATS_LOG_WARDHUB;
  else
    r->flags &= ~STATS_LOG_WARDHUB;
  if (!final) mutex_unlock(&cf_mutex);
}

// Builds the record's line into *line.
void format_line(STATS_INFO* r, STATS_INTERVAL* iv, Line* line) {
  time_t now = clock_fn();
  line->add("121 Statistics: ");
  if (r->start) {
    if (iv) {
      line->add("interval=");
      line->add_int(static_cast<int>(now - iv->last));
      iv->last = now;
    } else {
      line->add("duration=");
      line->add_int(static_cast<int>(now - r->start));
    }
    line->add(' ');
  }
  line->text_field("user", r->user);
  line->text_field("auth", r->auth);
  if (r->id) {
    line->add("id=");
    line->add_base62(r->id);
    line->add(' ');
  }
  if (r->id && r->rid) {
    line->add("rid=");
    line->add_base62(r->rid);
    line->add(' ');
  }
  int32_t sent = r->to_server > r->from_client ? r->to_server : r->from_client;
  int32_t rcvd = r->from_server > r->to_client ? r->from_server : r->to_client;
  if (iv) {
    int32_t* l = iv->last_counts;
    sent -= l[0] > l[3] ? l[0] : l[3];
    rcvd -= l[1] > l[2] ? l[1] : l[2];
    l[0] = r->to_server;
    l[1] = r->from_server;
    l[2] = r->to_client;
    l[3] = r->from_client;
  }
  if (sent > 0) {
    line->add("sent=");
    line->add_int(sent);
    line->add(' ');
  }
  if (rcvd > 0) {
    line->add("rcvd=");
    line->add_int(rcvd);
    line->add(' ');
  }
  bool names = log_names.load(std::memory_order_relaxed);
  address_fields(line, "src", r->srcif, r->src, r->srcname, names);
  address_fields(line, "dst", r->dstif, r->dst, r->dstname, names);
  line->text_field("op", r->op);
  line->text_field("arg", r->arg);
  line->text_field("result", r->result);
  line->text_field("proto", r->label);
  line->text_field("state", r->state);
  if (r->end_msg && *r->end_msg) {
    line->add('(');
    line->n += escape_text(line->text + line->n, kEndLimit, r->end_msg, static_cast<size_t>(-1), nullptr);
    line->add(')');
  }
  line->text[line->n] = '\0';
}

// Writes a line unless the record's service is excluded and the record has
// no end message. entry: the record's entry when the caller has it (none:
// the record's own, looked up, if it is registered).
void print_line(STATS_INFO* r, STATS_INTERVAL* iv, const STATS_INTERVAL* entry) {
  if (!r->end_msg) {
    bool excluded;
    if (entry) {
      excluded = entry->flags & STATS_INTERVAL_EXCLUDED;
    } else {
      Shard& sh = shard_of(r);
      std::lock_guard<std::mutex> hold(sh.mutex);
      const Entry* e = static_cast<const Entry*>(r->entry);
      excluded = e && (e->iv.flags & STATS_INTERVAL_EXCLUDED);
    }
    if (excluded) return;
  }
  Line line;
  format_line(r, iv, &line);
  // The finished text as it stands, with no format to read: at most 1024
  // bytes of it, up to a NUL should one lie within them.
  syslog_text_length(LOG_INFO, line.text, strnlen(line.text, 1024));
}

}  // namespace

std::string stats_base62(uint32_t id) {
  char buf[8];
  size_t i = base62(id, buf);
  return std::string(buf + i, sizeof buf - i);
}

std::string stats_format_line(STATS_INFO* r, STATS_INTERVAL* iv) {
  Line line;
  format_line(r, iv, &line);
  return std::string(line.text, line.n);
}

void stats_set_clock(time_t (*now)()) { clock_fn = now ? now : real_clock; }

void stats_config_reset() {
  mutex_lock(&cf_mutex);
  cf_loaded = false;
  cf_final.store(false, std::memory_order_release);
  cf_state = FILECHANGE{};
  mutex_unlock(&cf_mutex);
}

void stats_enable_ids(bool on) { ids_enabled = on; }

uint32_t stats_new_id() {
  uint32_t last = last_id.load(std::memory_order_relaxed);
  uint32_t id;
  do {
    if (last == 0)
      id = static_cast<uint32_t>(static_cast<uint64_t>(clock_fn()) * 100u) + 1u;
    else
      id = last + 1;
    if (id == 0) id = 1;  // 0 means "no id"
  } while (!last_id.compare_exchange_weak(last, id, std::memory_order_relaxed));
  return id;
}

STATS_INFO* stats_alloc() {
  STATS_INFO* r = static_cast<STATS_INFO*>(calloc(1, sizeof(STATS_INFO)));
  if (!r) {
    log_numbered("701 FATAL: can't allocate memory for STATS_INFO structure: %m");
    exit(1);
  }
  if (ids_enabled) r->id = stats_new_id();
  return r;
}

void stats_init(STATS_INFO* r) {
  memset(r, 0, sizeof *r);
  if (ids_enabled) r->id = stats_new_id();
}

STATS_INFO* stats_copy(const STATS_INFO* from) {
  STATS_INFO* r = stats_alloc();
  r->user = from->user;
  r->label = from->label;
  r->src = from->src;
  r->dst = from->dst;
  memcpy(r->srcif, from->srcif, sizeof r->srcif);
  memcpy(r->dstif, from->dstif, sizeof r->dstif);
  memcpy(r->srcname, from->srcname, sizeof r->srcname);
  memcpy(r->dstname, from->dstname, sizeof r->dstname);
  r->auth = from->auth;
  r->rid = from->id;
  return r;
}

void stats_register(STATS_INFO* r) {
  if (r->start == 0) r->start = clock_fn();
  if (r->flags & STATS_REGISTERED) return;
  if (!exit_handler_installed.load(std::memory_order_relaxed) && !exit_handler_installed.exchange(true))
    atexit(stats_exit_handler);
  auto* e = new (r->entry_space) Entry{};
  e->iv.record = r;
  e->iv.last = r->start;
  apply_config(&e->iv);
  int k = thread_shard();
  Shard& sh = shards[k];
  std::lock_guard<std::mutex> hold(sh.mutex);
  e->prev = sh.tail;
  if (sh.tail)
    sh.tail->next = e;
  else
    sh.head = e;
  sh.tail = e;
  r->entry = e;
  r->shard = k;
  r->flags |= STATS_REGISTERED;
}

int stats_interval(STATS_INFO* r, int force) {
  Shard& sh = shard_of(r);
  std::lock_guard<std::mutex> hold(sh.mutex);
  auto* entry = static_cast<Entry*>(r->entry);
  if (!entry) return 86400;
  STATS_INTERVAL* e = &entry->iv;
  if (!(e->flags & STATS_INTERVAL_APPLIED)) apply_config(e);
  time_t now = clock_fn();
  if ((e->next && now >= e->next) || force) {
    print_line(r, e, e);
    e->next = e->interval ? now + e->interval : 0;
  }
  return e->next ? static_cast<int>(e->next - now) : 86400;
}

void stats_end(STATS_INFO* r, int print) {
  Entry* e;
  {
    Shard& sh = shard_of(r);
    std::lock_guard<std::mutex> hold(sh.mutex);
    e = static_cast<Entry*>(r->entry);
    if (e) {
      (e->prev ? e->prev->next : sh.head) = e->next;
      (e->next ? e->next->prev : sh.tail) = e->prev;
      r->entry = nullptr;
    }
    r->flags &= ~STATS_REGISTERED;
  }
  if (print) {
    // Not registered: no entry says it is excluded.
    STATS_INTERVAL none = {};
    print_line(r, nullptr, e ? &e->iv : &none);
  }
  if (e) e->~Entry();
}

void stats_print(STATS_INFO* r) { print_line(r, nullptr, nullptr); }

void stats_free(STATS_INFO* r) {
  if (!r) return;
  if (r->flags & STATS_REGISTERED) stats_end(r, 1);
  free(r);
}

void stats_exit_handler() {
  for (;;) {
    // The oldest of the lists' first records (each list is in the order
    // its records were registered).
    STATS_INFO* r = nullptr;
    for (Shard& sh : shards) {
      std::lock_guard<std::mutex> hold(sh.mutex);
      if (sh.head && (!r || sh.head->iv.record->start < r->start)) r = sh.head->iv.record;
    }
    if (!r) return;
    stats_end(r, 1);
  }
}

void stats_load_config() {
  if (cf_final.load(std::memory_order_acquire)) return;
  mutex_lock(&cf_mutex);
  log_names.store(config_get_bool("stats.log_names", false), std::memory_order_relaxed);
  bool changed;
  bool restartable = csvr_daemon_restartable();
  if (restartable) {
    // Loaded once; a change of the file, or of config.cf, restarts the
    // daemon.
    if (!cf_loaded) csvr_daemon_watch_file(STATS_CF_PATH);
    changed = !cf_loaded;
  } else {
    changed = file_changed(STATS_CF_PATH, &cf_state, 30) != 0 || !cf_loaded;
  }
  if (changed) {
    bool wardhub_default = false;
    STATSCF* fresh = read_stats_cf(&wardhub_default);
    STATSCF* old = cf_list;
    cf_list = fresh;
    free_list(old);
    log_wardhub = config_get_bool("stats.log_wardhub", wardhub_default);
    cf_loaded = true;
  }
  if (restartable) cf_final.store(true, std::memory_order_release);
  mutex_unlock(&cf_mutex);
}

}  // namespace ostrel
