// The live connections of the HTTP proxy: the list of live records with
// their ids (the control port's number in the high 16 bits, a counter that
// skips counters still live in the low ones), the pool of records for
// reuse and its cleanup, the close of a record, the kill of records the
// control port asks for, and the end of connections whose header is late.
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/log.h"
#include "lib/daemon/stats.h"
#include "platform/sync/sync.h"
#include "platform/net/winsock.h"
#include "proxies/http/http.h"

namespace ostrel {
namespace {

// A header not ended this long after accept ends the connection.
constexpr long long HEADER_LIMIT_MS = 60000;

CRITICAL_SECTION g_list_lock;
CRITICAL_SECTION g_pool_lock;
TC* g_head = nullptr;
TC* g_tail = nullptr;
uint16_t g_counter = 1;
uint64_t g_live_ids[65536 / 64];  // bit n: a live record holds counter n
int g_open = 0, g_highest = 0, g_accepted = 0, g_removed = 0;
TC* g_pool = nullptr;
int g_pool_count = 0;
HANDLE g_cleanup_event = nullptr;

uint32_t* g_id_list = nullptr;
size_t g_id_capacity = 0;

bool counter_live(uint16_t c) { return (g_live_ids[c / 64] >> (c % 64)) & 1; }
void counter_set(uint16_t c, bool on) {
  if (on)
    g_live_ids[c / 64] |= uint64_t{1} << (c % 64);
  else
    g_live_ids[c / 64] &= ~(uint64_t{1} << (c % 64));
}

void set_linger_zero(SOCKET s) {
  linger l = {1, 0};
  wsa_setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Ends one live record: flagged and put in the closing state under its
// lock; both sockets are shut down so the reads it waits on complete and
// the record closes by its own path. List lock held by the caller.
void kill_record(TC* tc) {
  EnterCriticalSection(&tc->lock);
  tc->killed = 1;
  tc->state = 7;
  if (tc->client_sock != INVALID_SOCKET) shutdown(tc->client_sock, SHUT_RDWR);
  if (tc->server_sock != INVALID_SOCKET) shutdown(tc->server_sock, SHUT_RDWR);
  LeaveCriticalSection(&tc->lock);
}

}  // namespace

void conn_init_locks() {
  static bool done = false;
  if (done) return;
  done = true;
  InitializeCriticalSection(&g_list_lock);
  InitializeCriticalSection(&g_pool_lock);
}

bool conn_make_cleanup_event() {
  g_cleanup_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return g_cleanup_event != nullptr;
}

long long conn_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void AddTC(TC* tc) {
  conn_init_locks();
  EnterCriticalSection(&g_list_lock);
  ++g_accepted;
  do {
    ++g_counter;  // wraps from 65535 to 0
  } while (counter_live(g_counter));
  counter_set(g_counter, true);
  tc->id = (static_cast<uint32_t>(webward_settings().control_port) << 16) | g_counter;
  tc->next = nullptr;
  tc->previous = g_tail;
  if (g_tail) g_tail->next = tc;
  else g_head = tc;
  g_tail = tc;
  if (++g_open > g_highest) g_highest = g_open;
  LeaveCriticalSection(&g_list_lock);
}

void RemoveTC(TC* tc) {
  conn_init_locks();
  EnterCriticalSection(&g_list_lock);
  ++g_removed;
  bool found = false;
  for (TC* p = g_head; p && !found; p = p->next) found = p == tc;
  if (!found) {
    syslog(LOG_ERR, "%s", "401 Internal error: RemoveTC failed");
    LeaveCriticalSection(&g_list_lock);
    return;
  }
  if (tc->previous) tc->previous->next = tc->next;
  else g_head = tc->next;
  if (tc->next) tc->next->previous = tc->previous;
  else g_tail = tc->previous;
  tc->next = tc->previous = nullptr;
  counter_set(static_cast<uint16_t>(tc->id & 0xFFFF), false);
  --g_open;
  LeaveCriticalSection(&g_list_lock);
}

TC* GetTC() {
  conn_init_locks();
  EnterCriticalSection(&g_pool_lock);
  TC* tc = g_pool;
  if (tc) {
    g_pool = tc->next;
    --g_pool_count;
  }
  LeaveCriticalSection(&g_pool_lock);
  if (tc) memset(static_cast<void*>(tc), 0, sizeof *tc);
  else tc = static_cast<TC*>(calloc(1, sizeof(TC)));
  return tc;
}

void FreeTC(TC* tc) {
  conn_init_locks();
  EnterCriticalSection(&g_pool_lock);
  tc->next = g_pool;
  g_pool = tc;
  bool signal = ++g_pool_count > webward_settings().recycle_limit + 10;
  LeaveCriticalSection(&g_pool_lock);
  if (signal && g_cleanup_event) SetEvent(g_cleanup_event);
}

TC_COUNTS tc_counts() {
  conn_init_locks();
  TC_COUNTS c;
  EnterCriticalSection(&g_list_lock);
  c.open = g_open;
  c.highest = g_highest;
  c.accepted = g_accepted;
  c.removed = g_removed;
  LeaveCriticalSection(&g_list_lock);
  EnterCriticalSection(&g_pool_lock);
  c.pooled = g_pool_count;
  LeaveCriticalSection(&g_pool_lock);
  return c;
}

void CleanupPool() {
  conn_init_locks();
  int highest = tc_counts().highest;
  int keep = webward_settings().recycle_limit < highest ? webward_settings().recycle_limit : highest;
  EnterCriticalSection(&g_pool_lock);
  while (g_pool_count > keep && g_pool) {
    TC* tc = g_pool;
    g_pool = tc->next;
    --g_pool_count;
    free(tc);
  }
  LeaveCriticalSection(&g_pool_lock);
}

bool CloseTC(TC* tc, bool abort) {
  int scheme = tc->scheme_index;
  uint32_t id = tc->id;
  bool from_cache = tc->answer_from_cache != 0;
  tc->answer_from_cache = 0;
  // Read now: once the record is freed below it must not be touched.
  bool stats_logging = (tc->stats.flags & STATS_LOG_WARDHUB) != 0;
  tc->state = 7;
  if (tc->local_file != nullptr) {
    CloseHandle(tc->local_file);
    tc->local_file = nullptr;
  }
  if (tc->server_sock != INVALID_SOCKET) {
    if (abort) set_linger_zero(tc->server_sock);
    closesocket(tc->server_sock);
    tc->server_sock = INVALID_SOCKET;
  }
  if (tc->client_sock != INVALID_SOCKET) {
    if (abort) {
      set_linger_zero(tc->client_sock);
    } else {
      shutdown(tc->client_sock, SHUT_WR);
      // Unread bytes at the close would reset the connection and could cost
      // the client the end of its answer: read what is there.
      char sink[4096];
      for (int i = 0; i < 64 && wsa_recv_nowait(tc->client_sock, sink, sizeof sink) > 0; ++i) {
      }
    }
    closesocket(tc->client_sock);
    tc->client_sock = INVALID_SOCKET;
  }
  bool freed = false;
  if (tc->outstanding < 1) {
    stats_end(&tc->stats, 1);
    tr_free_conn_info(&tc->conn);
    LeaveCriticalSection(&tc->lock);
    EnterCriticalSection(&g_list_lock);
    EnterCriticalSection(&tc->lock);
    LeaveCriticalSection(&tc->lock);
    DeleteCriticalSection(&tc->lock);
    RemoveTC(tc);
    FreeTC(tc);
    LeaveCriticalSection(&g_list_lock);
    freed = true;
  }
  if (from_cache && (webward_settings().logging_mode & 2) && stats_logging && scheme >= 0 && scheme < SCHEME_NONE)
    syslog(LOG_INFO, "103 %s[%u]: closing connection", http_schemes[scheme].name, id);
  return freed;
}

void conn_kill_all() {
  EnterCriticalSection(&g_list_lock);
  for (TC* tc = g_head; tc; tc = tc->next) kill_record(tc);
  LeaveCriticalSection(&g_list_lock);
}

bool conn_kill(uint32_t id) {
  bool found = false;
  EnterCriticalSection(&g_list_lock);
  for (TC* tc = g_head; tc && !found; tc = tc->next) {
    if (tc->id != id) continue;
    kill_record(tc);
    found = true;
  }
  LeaveCriticalSection(&g_list_lock);
  return found;
}

size_t conn_live_ids(const uint32_t** ids) {
  conn_init_locks();
  size_t count = 0;
  EnterCriticalSection(&g_list_lock);
  for (TC* tc = g_head; tc; tc = tc->next) {
    if (count == g_id_capacity) {
      size_t grown = g_id_capacity == 0 ? 1024 : g_id_capacity + 256;
      void* bigger = realloc(g_id_list, grown * sizeof *g_id_list);
      if (bigger == nullptr) {
        syslog(LOG_CRIT, "%s", "701 FATAL: can't allocate memory");
        webward_exit(1);
      }
      g_id_list = static_cast<uint32_t*>(bigger);
      g_id_capacity = grown;
    }
    g_id_list[count++] = tc->id;
  }
  LeaveCriticalSection(&g_list_lock);
  *ids = g_id_list;
  return count;
}

// Ends connections whose header has not arrived in time: their read comes
// back with 0 bytes and closes them like a client that sent nothing.
DWORD conn_header_watch_thread(void*) {
  for (;;) {
    Sleep(1000);
    long long limit = conn_now_ms() - HEADER_LIMIT_MS;
    EnterCriticalSection(&g_list_lock);
    for (TC* tc = g_head; tc; tc = tc->next) {
      // A record a worker holds is busy, not silent; waiting for it would
      // hold the list (and so every accept) behind that worker.
      if (!TryEnterCriticalSection(&tc->lock)) continue;
      if (tc->state == 0 && !tc->header_timed_out && tc->accepted_ms < limit && tc->client_sock != INVALID_SOCKET) {
        tc->header_timed_out = 1;
        shutdown(tc->client_sock, SHUT_RDWR);
      }
      LeaveCriticalSection(&tc->lock);
    }
    LeaveCriticalSection(&g_list_lock);
  }
}

DWORD conn_cleanup_thread(void*) {
  for (;;) {
    WaitForSingleObject(g_cleanup_event, 1800000);
    CleanupPool();
  }
}

}  // namespace ostrel
