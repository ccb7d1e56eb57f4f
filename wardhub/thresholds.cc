#include "wardhub/thresholds.h"

#include <arpa/inet.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <thread>

#include "lib/daemon/config.h"
#include "lib/daemon/interfaces.h"
#include "wardhub/memstat.h"
#include "wardhub/runner.h"
#include "wardhub/server.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

// One counted access, in a ring per rule (newest first).
struct gwevent {
  time_t time;
  unsigned long sequence;
  std::string source;
  std::string destination;
  gwevent* older;
  gwevent* newer;
};

gwevent* ring_of(gwthr* list) { return static_cast<gwevent*>(list->ring); }

void free_event(gwevent* e) {
  delete e;
  memstat[MS_GWEVENT]--;
}

}  // namespace

const char* period_text(int seconds, char* out, size_t size) {
  std::string text;
  auto part = [&](int value, const char* unit) {
    if (value == 0) return;
    char piece[64];
    snprintf(piece, sizeof piece, "%s%d %s%s", text.empty() ? "" : ", ", value, unit, value > 1 ? "s" : "");
    text += piece;
  };
  int days = seconds / 86400;
  int rest = seconds % 86400;
  if (seconds >= 86400) part(days, "day");
  part(rest / 3600, "hour");
  part(rest % 3600 / 60, "minute");
  part(rest % 60, "second");
  snprintf(out, size, "%s", text.c_str());
  return out;
}

void count_access(gwthr* list, const char* source, const char* destination, const char* rule_tag,
                  uint32_t source_address) {
  if (!list) return;
  if (!list->next && list->period == 0) {
    wh_log("501 access from %s to %s%s: over 0 tries in 0 seconds", source, destination, rule_tag);
    start_traceroute(source_address);
    return;
  }
  time_t now = wh_now();
  gwevent* newest = ring_of(list);
  gwevent* e = new gwevent{now, newest ? newest->sequence + 1 : 1, source, destination, nullptr, nullptr};
  memstat[MS_GWEVENT]++;
  if (!newest) {
    e->older = e->newer = e;
    for (gwthr* t = list; t; t = t->next) t->window_start = e;
  } else {
    // The ring is circular: the oldest is the newest's older neighbour's
    // end; a new event goes between the oldest and the newest.
    gwevent* oldest = newest->newer;
    e->older = newest;
    e->newer = oldest;
    newest->newer = e;
    oldest->older = e;
  }
  list->ring = e;
  bool alarmed = false;
  for (gwthr* t = list; t; t = t->next) {
    gwevent* w = static_cast<gwevent*>(t->window_start);
    if (!w) w = e;
    while (w != e && (static_cast<long>(e->sequence - w->sequence) > t->tries || now - w->time > t->period)) {
      w = w->newer;
    }
    t->window_start = w;
    long count = static_cast<long>(e->sequence - w->sequence) + 1;
    if (count > t->tries) {
      char period[128];
      wh_log("501 access from %s to %s%s: over %d tries in %s", source, destination, rule_tag, t->tries,
             period_text(t->period, period, sizeof period));
      if (!alarmed) start_traceroute(source_address);
      alarmed = true;
    }
  }
  // Free every event older than the oldest window start.
  unsigned long keep_from = e->sequence;
  for (gwthr* t = list; t; t = t->next) {
    auto* w = static_cast<gwevent*>(t->window_start);
    if (w && w->sequence < keep_from) keep_from = w->sequence;
  }
  gwevent* oldest = e->newer;
  while (oldest != e && oldest->sequence < keep_from) {
    gwevent* next = oldest->newer;
    e->newer = next;
    next->older = e;
    free_event(oldest);
    oldest = next;
  }
}

void free_threshold_events(gwthr* list) {
  if (!list || !list->ring) return;
  gwevent* newest = ring_of(list);
  gwevent* e = newest->newer;
  while (e != newest) {
    gwevent* next = e->newer;
    free_event(e);
    e = next;
  }
  free_event(newest);
  list->ring = nullptr;
  for (gwthr* t = list; t; t = t->next) t->window_start = nullptr;
}

// ---- traceroute ----------------------------------------------------------

namespace {

struct TRACED {
  std::string host;
  time_t started;
};
std::list<TRACED> g_traced;
std::atomic<int> g_running{0};
bool g_traceroute_settings = false;
long g_traceroute_max = 100;
long g_traceroute_interval = 900;
// Bound of the remembered hosts; the oldest is forgotten beyond it.
constexpr size_t TRACED_MAX = 4096;

}  // namespace

int traceroutes_running() { return g_running.load(); }

void traceroute_reset() {
  g_traced.clear();
  g_traceroute_settings = false;
}

void start_traceroute(uint32_t address) {
  if (address == 0) return;
  if (!g_traceroute_settings) {
    g_traceroute_max = config_get_int("wardhub.traceroute_max", 100);
    g_traceroute_interval = config_get_int("wardhub.traceroute_interval", 900);
    g_traceroute_settings = true;
  }
  time_t now = wh_now();
  if (g_running.load() >= g_traceroute_max) return;
  // A unit without the program traces nothing (said once at start).
  if (!outside_program_present(TRACEROUTE_PROGRAM)) return;
  std::string host = dotted(address);
  for (const TRACED& t : g_traced) {
    if (strcasecmp(t.host.c_str(), host.c_str()) == 0 && now - t.started < g_traceroute_interval) return;
  }
  for (auto it = g_traced.begin(); it != g_traced.end();) {
    if (strcasecmp(it->host.c_str(), host.c_str()) == 0) {
      it = g_traced.erase(it);
    } else {
      ++it;
    }
  }
  g_traced.push_front(TRACED{host, now});
  if (g_traced.size() > TRACED_MAX) g_traced.pop_back();
  g_running++;
  // The address is the checked dotted form, one argument; nothing from a
  // host name reaches the command line.
  pid_t pid;
  {
    char arg0[] = "traceroute.exe";
    std::string target = host;
    char* argv[] = {arg0, target.data(), nullptr};
    pid = spawn_detached(TRACEROUTE_PROGRAM, argv, -1);
  }
  if (pid < 0) {
    g_running--;
    wh_log("605 Can't execute %s (%m)", TRACEROUTE_PROGRAM);
  } else {
    try {
      std::thread([pid] {
        wait_detached(pid);
        g_running--;
      }).detach();
    } catch (...) {
      wait_detached(pid);
      g_running--;
      wh_log("605 Can't execute %s (%m)", TRACEROUTE_PROGRAM);
    }
  }
  for (auto it = g_traced.begin(); it != g_traced.end();) {
    if (now - it->started > g_traceroute_interval) {
      it = g_traced.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Ethernet check ------------------------------------------------------

bool parse_arp_line(const char* line, uint8_t out[6]) {
  const char* dash = strchr(line, '-');
  if (!dash || dash - line < 2) return false;
  const char* p = dash - 2;
  for (int i = 0; i < 6; i++) {
    if (!isxdigit(static_cast<unsigned char>(p[0])) || !isxdigit(static_cast<unsigned char>(p[1]))) return false;
    char pair[3] = {p[0], p[1], 0};
    out[i] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    char sep = p[2];
    if (i < 5 ? sep != '-' && sep != ' ' : sep != '-' && sep != ' ' && sep != '\t' && sep != '\n' && sep != '\0') {
      return false;
    }
    p += 3;
  }
  return true;
}

namespace {

// 1 found, 0 not found, -1 the runner failed.
int arp_lookup(const std::string& address, uint8_t out[6]) {
  char arg0[] = "arp.exe";
  char opt[] = "-a";
  std::string target = address;
  char* argv[] = {arg0, opt, target.data(), nullptr};
  RUNNER r;
  if (!runner_open(&r, ARP_PROGRAM, argv, "r")) {
    wh_log("401 Internal error: popen failed, command = %s -a %s", ARP_PROGRAM, address.c_str());
    return -1;
  }
  char line[512];
  int found = 0;
  int lines = 0;
  while (runner_gets(&r, line, sizeof line) && lines++ < 10000) {
    if (!found && parse_arp_line(line, out)) found = 1;
  }
  runner_close(&r);
  return found;
}

void ping_once(const std::string& address) {
  char arg0[] = "ping.exe";
  char n[] = "-n", n3[] = "3", l[] = "-l", l64[] = "64", w[] = "-w", w1000[] = "1000";
  std::string target = address;
  char* argv[] = {arg0, n, n3, l, l64, w, w1000, target.data(), nullptr};
  RUNNER r;
  if (!runner_open(&r, PING_PROGRAM, argv, "r")) {
    wh_log("401 Internal error: popen failed, command = %s -n 3 -l 64 -w 1000 %s", PING_PROGRAM, address.c_str());
    return;
  }
  char line[512];
  int lines = 0;
  while (runner_gets(&r, line, sizeof line) && lines++ < 10000) {
    if (strstr(line, "Reply")) break;
  }
  runner_close(&r);
}

// 1 the address is one of this host's interfaces, 0 not, -1 no list.
int check_if(uint32_t address) {
  ifreq entries[64];
  ifconf conf;
  memset(&conf, 0, sizeof conf);
  conf.length = sizeof entries;
  conf.req = entries;
  if (getinterfacelist(&conf) < 0) return -1;
  int count = conf.length / static_cast<int>(sizeof(ifreq));
  for (int i = 0; i < count && i < 64; i++) {
    uint32_t a;
    memcpy(&a, reinterpret_cast<const char*>(&entries[i]) + 20, sizeof a);
    if (ntohl(a) == address) return 1;
  }
  return 0;
}

}  // namespace

int check_macaddr_at(const uint8_t ether[6], uint32_t address, const char* name) {
  static const uint8_t zero[6] = {};
  if (memcmp(ether, zero, 6) == 0) return 0;
  std::string where = name && *name ? std::string(name) : dotted(address);
  int own = check_if(address);
  if (own > 0) return 0;
  if (own < 0) {
    // Without the interface list the address cannot be told from ours: the
    // check cannot be carried out, so the connection is refused.
    wh_log("311 Warning: can't verify ethernet address for %s", where.c_str());
    return 1;
  }
  std::string text = dotted(address);
  uint8_t found[6];
  int r = arp_lookup(text, found);
  if (r == 0) {
    ping_once(text);
    r = arp_lookup(text, found);
  }
  if (r <= 0) {
    wh_log("311 Warning: can't verify ethernet address for %s", where.c_str());
    return 1;
  }
  if (memcmp(found, ether, 6) == 0) return 0;
  wh_log("502 ethernet address mismatch for %s: ARP returns %1.2x:%1.2x:%1.2x:%1.2x:%1.2x:%1.2x", where.c_str(),
         found[0], found[1], found[2], found[3], found[4], found[5]);
  return 1;
}

int check_macaddr(const uint8_t ether[6], const gwloc* location) {
  return check_macaddr_at(ether, location->address, location->name.c_str());
}

}  // namespace ostrel
