// The connection table's records: recording, finding, dumping and dropping
// connections, the sweep of ended ones and the re-check of time windows.
// The control client of the proxies is csvrclient.cc, the owner check
// ownercheck.cc.
#include "wardhub/conntable.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "platform/process/procinfo.h"
#include "wardhub/conntable_internal.h"
#include "wardhub/handlers.h"
#include "lib/timespec/timespec.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace conntable_state {

CONN_LIST g_table;
// Every record of g_table by its id (ids are unique in the table), so that
// a rule query need not walk all the connections to find its own.
POOLED_HASH_MAP<uint32_t, CONN_LIST::iterator> g_index;
// The same records by sequence number, so that a dump finds the next record
// to send without walking the table from its start.
SEQUENCE_MAP g_by_sequence;
std::list<csvrdesc*> g_proxies;
ID_SET g_sets[2];
int g_current = 0;  // index of the current set; the other is filling
bool g_cycle_running = false;
time_t g_cycle_start = 0;
time_t g_cycle_duration = 0;
csvrdesc* g_listing = nullptr;

ID_SET& current_set() { return g_sets[g_current]; }
ID_SET& filling_set() { return g_sets[1 - g_current]; }

void set_insert(ID_SET& s, uint32_t id) {
  if (s.size() < ID_SET_MAX) s.insert(id);
}

csvrdesc* find_proxy(uint16_t port, const std::string& service) {
  for (csvrdesc* p : g_proxies) {
    if (p->port == port && p->service == service) return p;
  }
  return nullptr;
}

}  // namespace conntable_state

using namespace conntable_state;

namespace {

// A record owns its process pin.
struct RecordFree {
  void operator()(gwconn* c) const {
    if (c->pidfd >= 0) close(c->pidfd);
    delete c;
  }
};
using RECORD_PTR = std::unique_ptr<gwconn, RecordFree>;

// Takes a record out of the table, its index and the order of records; the
// record is freed when the result goes.
RECORD_PTR unlink_record(CONN_LIST::iterator it) {
  RECORD_PTR c(*it);
  g_table.erase(it);
  g_index.erase(c->id);
  g_by_sequence.erase(c->sequence);
  return c;
}

}  // namespace

CONN_LIST& connection_table() { return g_table; }
std::list<csvrdesc*>& proxy_table() { return g_proxies; }


namespace {

// Built without the formatter: an access line is logged for every request.
void append_rule_tag(std::string& out, const gwr* rule) {
  if (!rule) {
    out += " [default rule]";
    return;
  }
  bool id = rule->number < 0;
  out += id ? " [rule id " : " [rule line ";
  char digits[16];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, id ? -rule->number : rule->number).ptr);
  out += ']';
}

}  // namespace

std::string rule_tag(const gwr* rule) {
  std::string tag;
  append_rule_tag(tag, rule);
  return tag;
}

namespace {

// The access line of fields that need no escaping, built on the stack with
// one copy of each piece; false (nothing logged) when a field needs
// escaping or the line does not fit.
bool log_plain_access_line(std::string_view head, const char* service, uint32_t id, std::string_view verb,
                           const char* source, const char* destination, const gwr* rule, const char* extra_tag) {
  char line[512];
  char* p = line;
  char* const end = line + sizeof line - 1;  // room for the NUL
  auto put = [&](const char* text, size_t n) {
    if (n > static_cast<size_t>(end - p)) return false;
    memcpy(p, text, n);
    p += n;
    return true;
  };
  auto put_plain = [&](const char* text) {
    if (!text) return true;
    size_t n = wh_plain_length(text);
    return text[n] == '\0' && put(text, n);
  };
  if (!put(head.data(), head.size()) || !put_plain(service)) return false;
  // The id, the verb and the rule tag: at most 10, 10 and 22 bytes with
  // the verb's own; checked once together.
  if (verb.size() + 48 > static_cast<size_t>(end - p)) return false;
  *p++ = '[';
  p = std::to_chars(p, p + 10, id).ptr;
  memcpy(p, verb.data(), verb.size());
  p += verb.size();
  if (!put_plain(source) || !put(" to ", 4) || !put_plain(destination)) return false;
  if (!rule) {
    if (!put(" [default rule]", 15)) return false;
  } else {
    bool by_id = rule->number < 0;
    const std::string_view tag = by_id ? std::string_view(" [rule id ") : std::string_view(" [rule line ");
    // The tag, a number of at most 11 characters (the sign's room) and "]".
    if (tag.size() + 12 > static_cast<size_t>(end - p)) return false;
    memcpy(p, tag.data(), tag.size());
    p += tag.size();
    p = std::to_chars(p, p + 11, by_id ? -rule->number : rule->number).ptr;
    *p++ = ']';
  }
  if (extra_tag && !put(extra_tag, strlen(extra_tag))) return false;
  *p = '\0';
  wh_log_line(line, static_cast<size_t>(p - line));
  return true;
}

}  // namespace

void log_access_line(std::string_view head, const char* service, uint32_t id, std::string_view verb,
                     const char* source, const char* destination, const gwr* rule, const char* extra_tag) {
  if (log_plain_access_line(head, service, id, verb, source, destination, rule, extra_tag)) return;
  // The daemon is one thread: the storage of one line serves the next.
  static std::string line;
  line = head;
  wh_append_safe(line, service);
  char digits[16];
  line += '[';
  line.append(digits, std::to_chars(digits, digits + sizeof digits, id).ptr);
  line += verb;
  wh_append_safe(line, source);
  line += " to ";
  wh_append_safe(line, destination);
  append_rule_tag(line, rule);
  if (extra_tag) line += extra_tag;
  wh_log_line(line);
}

gwconn* find_connection(uint32_t id) {
  auto found = g_index.find(id);
  return found == g_index.end() ? nullptr : *found->second;
}

gwconn* connection_before(unsigned long sequence) {
  if (g_by_sequence.empty()) return nullptr;
  if (sequence == 0) return g_by_sequence.rbegin()->second;
  auto it = g_by_sequence.lower_bound(sequence);
  if (it == g_by_sequence.begin()) return nullptr;
  return std::prev(it)->second;
}

gwconn* add_connection(const char* service, const char* source, const char* destination, uint32_t id, bool log105,
                       int deny, const char* timespec, const std::vector<gwr*>* candidates, const gwr* rule,
                       const char* extra_tag) {
  if (log105) {
    log_access_line("105 ", service, id, "]: connection for ", source, destination, rule, extra_tag);
  }
  // One look in the index: the slot of a new id is filled below, or given
  // back when the table is full.
  auto [slot, added] = g_index.try_emplace(id);
  if (!added) {
    gwconn* c = *slot->second;
    c->service = service;
    c->source = source;
    c->destination = destination;
    c->has_timespec = timespec != nullptr;
    if (timespec) {
      c->timespec = timespec;
    } else {
      c->timespec.clear();
    }
    c->logged = c->logged || log105;
    c->deny |= deny;
    if (candidates) {
      c->candidates.assign(candidates->begin(), candidates->end());
    } else {
      c->candidates.clear();
    }
    c->rule = rule;
    return c;
  }
  if (g_table.size() >= CONNTABLE_MAX) {
    g_index.erase(slot);
    wh_log("301 Internal warning: connection table full (%zu), %s[%u] not recorded", CONNTABLE_MAX,
           wh_safe(service).c_str(), id);
    return nullptr;
  }
  gwconn* c = new gwconn;
  c->service = service;
  c->source = source;
  c->destination = destination;
  // A new record's time range is empty: only a range is written.
  c->has_timespec = timespec != nullptr;
  if (timespec) c->timespec = timespec;
  c->id = id;
  c->owner = wh_request_uid();
  c->logged = log105;
  c->deny = deny;
  c->start = wh_now();
  c->sequence = g_by_sequence.empty() ? 1 : g_by_sequence.rbegin()->first + 1;
  if (candidates) c->candidates.assign(candidates->begin(), candidates->end());
  c->rule = rule;
  g_table.push_front(c);
  slot->second = g_table.begin();
  // The newest record has the highest number: it goes at the end.
  g_by_sequence.emplace_hint(g_by_sequence.end(), c->sequence, c);
  if (id >= PROCESS_ID_LIMIT) {
    set_insert(current_set(), id);
    set_insert(filling_set(), id);
    uint16_t port = static_cast<uint16_t>(id >> 16);
    csvrdesc* p = find_proxy(port, service);
    if (p) {
      for (uint32_t& q : p->kill_queue) {
        if (q == id) q = 0;
      }
    } else {
      p = new csvrdesc;
      p->service = service;
      p->port = port;
      g_proxies.push_front(p);
    }
  } else {
    // Remember exactly the process that registered the id: a pidfd keeps
    // naming it even when the number is reused later. Only a process that
    // owns the registering query connection may ever be signalled.
    int fd = process_pin_open(static_cast<pid_t>(id));
    if (fd >= 0) {
      int sock = wh_request_socket();
      if (sock >= 0 && owns_peer(static_cast<int>(id), sock)) {
        c->pidfd = fd;
      } else {
        close(fd);
      }
    }
  }
  return c;
}

void drop_connection(uint32_t id, int kill_flag) {
  auto found = g_index.find(id);
  if (found == g_index.end()) return;
  auto it = found->second;
  gwconn* c = *it;
  if (kill_flag > 0) {
    if (kill_flag == 2) c->flags |= GWCONN_KILLED_BY_OPERATOR;
    if (id >= PROCESS_ID_LIMIT) {
      if (csvrdesc* p = find_proxy(static_cast<uint16_t>(id >> 16), c->service)) csvr_KILL(p, id);
    } else if (c->pidfd >= 0) {
      int sig = (c->flags & GWCONN_SIGTERM_SENT) ? SIGKILL : SIGTERM;
      if (process_pin_signal(c->pidfd, sig) == 0 && sig == SIGTERM) {
        c->flags |= GWCONN_SIGTERM_SENT;
        return;
      }
    }
  }
  if (kill_flag != 0 && (c->logged || (c->flags & GWCONN_KILLED_BY_OPERATOR))) {
    wh_log("103 %s[%u]: closing connection%s", wh_safe(c->service).c_str(), id,
           (c->flags & GWCONN_KILLED_BY_OPERATOR) ? " (killed by operator)" : "");
  }
  unlink_record(it);
}

bool connection_id_open_to_request(uint32_t id, const char* service) {
  gwconn* held = find_connection(id);
  long uid = wh_request_uid();
  if (held == nullptr || (held->owner == uid && uid >= 0)) return true;
  if (!wh_request_trusted()) {
    wh_log("301 Internal warning: %s[%u]: connection registered by uid %ld, refused to uid %ld",
           wh_safe(service).c_str(), id, held->owner, uid);
    return false;
  }
  wh_log("301 Internal warning: %s[%u]: connection registered by uid %ld, taken back by uid %ld",
         wh_safe(service).c_str(), id, held->owner, uid);
  drop_connection(id, 0);
  return true;
}

int connection_alive(uint32_t id) {
  if (id >= PROCESS_ID_LIMIT) return current_set().count(id) ? 1 : 0;
  gwconn* c = find_connection(id);
  if (c && c->pidfd >= 0) {
    // A null signal only tests.
    return process_pin_signal(c->pidfd, 0) == 0 || errno != ESRCH ? 1 : 0;
  }
  return kill(static_cast<pid_t>(id), 0) == 0 || errno != ESRCH ? 1 : 0;
}

void sweep_dead_connections() {
  std::vector<uint32_t> dead;
  for (gwconn* c : g_table) {
    if (!connection_alive(c->id)) dead.push_back(c->id);
  }
  for (uint32_t id : dead) drop_connection(id, -1);
}

namespace {

// Re-check of a record whose time window closed.
void recheck(gwconn* c) {
  uint32_t id = c->id;
  wh_log("112 %s[%u]: rule expired, re-scanning rules", wh_safe(c->service).c_str(), id);
  if (wh_settings().mode == MODE_ENHANCED && !c->candidates.empty()) {
    c->has_timespec = false;
    c->timespec.clear();
    c->rule = nullptr;
    const gwu* user = c->uid >= 0 && wh_users() ? user_by_uid(wh_users(), c->uid) : nullptr;
    if (user) {
      char request[600];
      snprintf(request, sizeof request, "%.500s %u", user->name.c_str(), id);
      if (strcmp(authorize_command(request, 1), "NO") != 0) return;
    }
  }
  drop_connection(id, 1);
}

}  // namespace

void check_time_windows() {
  auto it = g_table.begin();
  while (it != g_table.end()) {
    gwconn* c = *it;
    bool needs;
    if (c->deny) {
      needs = !c->has_timespec || check_timespec(c->timespec.c_str()) != 0;
    } else {
      needs = c->has_timespec && check_timespec(c->timespec.c_str()) != 1;
    }
    if (!needs) {
      ++it;
      continue;
    }
    // Find the position again after the re-check: the record may be gone.
    auto next = std::next(it);
    gwconn* after = next == g_table.end() ? nullptr : *next;
    recheck(c);
    it = after ? std::find(g_table.begin(), g_table.end(), after) : g_table.end();
  }
}

void shutdown_connections() {
  for (int pass = 0; pass < 3 && !g_table.empty(); pass++) {
    std::vector<uint32_t> ids;
    for (gwconn* c : g_table) ids.push_back(c->id);
    for (uint32_t id : ids) {
      gwconn* c = find_connection(id);
      if (!c) continue;
      if (id < PROCESS_ID_LIMIT) {
        drop_connection(id, 2);
      } else {
        wh_log("103 %s[%u]: closing connection (killed by operator)", wh_safe(c->service).c_str(), id);
        unlink_record(g_index.find(id)->second);
      }
    }
  }
  // A control server serves one connection at a time: a LIST or KILL
  // connection still open would keep it from reading the KILLALL.
  fd_each([](fddesc* d) {
    if (d->type == FD_CONTROL) fd_close(d);
  });
  for (csvrdesc* p : g_proxies) csvrkillall(p);
}

void conntable_reset() {
  for (gwconn* c : g_table) RecordFree()(c);
  g_table.clear();
  g_index.clear();
  g_by_sequence.clear();
  for (csvrdesc* p : g_proxies) delete p;
  g_proxies.clear();
  g_sets[0].clear();
  g_sets[1].clear();
  g_current = 0;
  g_cycle_running = false;
  g_cycle_start = 0;
  g_cycle_duration = 0;
  g_listing = nullptr;
}

}  // namespace ostrel
