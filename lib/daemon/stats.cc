// Statistics records, stats.cf, interval lines and the exit handler.
#include "lib/daemon/stats.h"

#include <arpa/inet.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/restart.h"
#include "lib/daemon/threads.h"

namespace ostrel {

namespace {

MUTEX table_mutex;                    // the interval table
std::vector<STATS_INTERVAL> table;
bool exit_handler_installed = false;

MUTEX cf_mutex;                       // the stats.cf list and the two settings
STATSCF* cf_list = nullptr;
bool cf_loaded = false;
FILECHANGE cf_state;
bool log_names = false;
bool log_wardhub = false;
const STATSCF default_entry = {nullptr, 3600, 3600, false, nullptr};

MUTEX id_mutex;
uint32_t last_id = 0;
bool ids_enabled = false;

time_t real_clock() { return time(nullptr); }
time_t (*clock_fn)() = real_clock;

void appendf(std::string* s, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* s, const char* format, ...) {
  char buf[600];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  *s += buf;
}

// "name=value " with the value escaped, quoted when it holds a blank.
void text_field(std::string* s, const char* name, const char* value) {
  if (!value || !*value) return;
  char safe[256];
  strsafe(safe, value, sizeof safe);
  const char* q = strchr(safe, ' ') ? "\"" : "";
  appendf(s, "%s=%s%s%s ", name, q, safe, q);
}

bool only_digits_and_dots(const char* s) {
  for (; *s; ++s)
    if (!((*s >= '0' && *s <= '9') || *s == '.')) return false;
  return true;
}

void address_fields(std::string* s, const char* side, const char* ifname,
                    const struct sockaddr_in& a, const char* hostname, bool names) {
  char key[16];
  snprintf(key, sizeof key, "%sif", side);
  char ifbuf[17];
  memcpy(ifbuf, ifname, 16);
  ifbuf[16] = '\0';
  text_field(s, key, ifbuf);
  if (a.sin_addr.s_addr != 0 || a.sin_port != 0) {
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, dotted, sizeof dotted);
    appendf(s, "%s=%s/%d ", side, dotted, ntohs(a.sin_port));
  }
  char namebuf[257];
  memcpy(namebuf, hostname, 256);
  namebuf[256] = '\0';
  if (names && namebuf[0] && !only_digits_and_dots(namebuf)) {
    snprintf(key, sizeof key, "%sname", side);
    text_field(s, key, namebuf);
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

STATS_INTERVAL* find_entry(const STATS_INFO* r) {
  for (auto& e : table)
    if (e.record == r) return &e;
  return nullptr;
}

// Applies stats.cf to a table entry; table lock held.
void apply_config(STATS_INTERVAL* e) {
  stats_load_config();
  STATS_INFO* r = e->record;
  mutex_lock(&cf_mutex);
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
  mutex_unlock(&cf_mutex);
}

std::string format_line(STATS_INFO* r, STATS_INTERVAL* iv) {
  time_t now = clock_fn();
  std::string s = "121 Statistics: ";
  if (r->start) {
    if (iv) {
      appendf(&s, "interval=%d ", static_cast<int>(now - iv->last));
      iv->last = now;
    } else {
      appendf(&s, "duration=%d ", static_cast<int>(now - r->start));
    }
  }
  text_field(&s, "user", r->user);
  text_field(&s, "auth", r->auth);
  if (r->id) appendf(&s, "id=%s ", stats_base62(r->id).c_str());
  if (r->id && r->rid) appendf(&s, "rid=%s ", stats_base62(r->rid).c_str());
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
  if (sent > 0) appendf(&s, "sent=%d ", sent);
  if (rcvd > 0) appendf(&s, "rcvd=%d ", rcvd);
  mutex_lock(&cf_mutex);
  bool names = log_names;
  mutex_unlock(&cf_mutex);
  address_fields(&s, "src", r->srcif, r->src, r->srcname, names);
  address_fields(&s, "dst", r->dstif, r->dst, r->dstname, names);
  text_field(&s, "op", r->op);
  text_field(&s, "arg", r->arg);
  text_field(&s, "result", r->result);
  text_field(&s, "proto", r->label);
  text_field(&s, "state", r->state);
  if (r->end_msg && *r->end_msg) {
    char safe[512];
    strsafe(safe, r->end_msg, sizeof safe);
    appendf(&s, "(%s)", safe);
  }
  return s;
}

// Writes a line unless the record's service is excluded and the record has
// no end message. entry: the record's table entry when the caller has it.
void print_line(STATS_INFO* r, STATS_INTERVAL* iv, const STATS_INTERVAL* entry, bool locked) {
  if (!r->end_msg) {
    bool excluded;
    if (entry) {
      excluded = entry->flags & STATS_INTERVAL_EXCLUDED;
    } else {
      if (!locked) mutex_lock(&table_mutex);
      const STATS_INTERVAL* e = find_entry(r);
      excluded = e && (e->flags & STATS_INTERVAL_EXCLUDED);
      if (!locked) mutex_unlock(&table_mutex);
    }
    if (excluded) return;
  }
  std::string s = format_line(r, iv);
  syslog(LOG_INFO, "%.1024s", s.c_str());
}

}  // namespace

std::string stats_base62(uint32_t id) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char buf[8];
  int i = sizeof buf;
  do {
    buf[--i] = digits[id % 62];
    id /= 62;
  } while (id);
  return std::string(buf + i, sizeof buf - i);
}

std::string stats_format_line(STATS_INFO* r, STATS_INTERVAL* iv) { return format_line(r, iv); }

void stats_set_clock(time_t (*now)()) { clock_fn = now ? now : real_clock; }

void stats_config_reset() {
  mutex_lock(&cf_mutex);
  cf_loaded = false;
  cf_state = FILECHANGE{};
  mutex_unlock(&cf_mutex);
}

void stats_enable_ids(bool on) { ids_enabled = on; }

uint32_t stats_new_id() {
  mutex_lock(&id_mutex);
  if (last_id == 0)
    last_id = static_cast<uint32_t>(static_cast<uint64_t>(clock_fn()) * 100u) + 1u;
  else
    ++last_id;
  if (last_id == 0) last_id = 1;  // 0 means "no id"
  uint32_t id = last_id;
  mutex_unlock(&id_mutex);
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
  mutex_lock(&table_mutex);
  if (!(r->flags & STATS_REGISTERED)) {
    if (!exit_handler_installed) {
      exit_handler_installed = true;
      atexit(stats_exit_handler);
    }
    STATS_INTERVAL e = {};
    e.record = r;
    e.last = r->start;
    table.push_back(e);
    apply_config(&table.back());
    r->flags |= STATS_REGISTERED;
  }
  mutex_unlock(&table_mutex);
}

int stats_interval(STATS_INFO* r, int force) {
  mutex_lock(&table_mutex);
  STATS_INTERVAL* e = find_entry(r);
  if (!e) {
    mutex_unlock(&table_mutex);
    return 86400;
  }
  if (!(e->flags & STATS_INTERVAL_APPLIED)) apply_config(e);
  time_t now = clock_fn();
  if ((e->next && now >= e->next) || force) {
    print_line(r, e, e, true);
    e->next = e->interval ? now + e->interval : 0;
  }
  int left = e->next ? static_cast<int>(e->next - now) : 86400;
  mutex_unlock(&table_mutex);
  return left;
}

void stats_end(STATS_INFO* r, int print) {
  mutex_lock(&table_mutex);
  STATS_INTERVAL removed = {};
  bool found = false;
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].record == r) {
      removed = table[i];
      table.erase(table.begin() + i);
      found = true;
      break;
    }
  }
  r->flags &= ~STATS_REGISTERED;
  mutex_unlock(&table_mutex);
  if (print) print_line(r, nullptr, found ? &removed : nullptr, false);
}

void stats_print(STATS_INFO* r) { print_line(r, nullptr, nullptr, false); }

void stats_free(STATS_INFO* r) {
  if (!r) return;
  if (r->flags & STATS_REGISTERED) stats_end(r, 1);
  free(r);
}

void stats_exit_handler() {
  for (;;) {
    mutex_lock(&table_mutex);
    STATS_INFO* r = table.empty() ? nullptr : table.front().record;
    mutex_unlock(&table_mutex);
    if (!r) return;
    stats_end(r, 1);
  }
}

void stats_load_config() {
  mutex_lock(&cf_mutex);
  log_names = config_get_bool("stats.log_names", false);
  bool changed;
  if (csvr_daemon_restartable()) {
    // Loaded once; a change of the file restarts the daemon.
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
  mutex_unlock(&cf_mutex);
}

}  // namespace ostrel
