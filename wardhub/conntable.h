// The connection table: one record per allowed or registered connection,
// the records of the multi-connection proxies with their kill queues, the
// listing cycles over the proxies' control servers, kills by signal for the
// one-connection proxies, and the periodic checks of the timer.
#pragma once

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "wardhub/blockpool.h"
#include "wardhub/rules.h"
#include "wardhub/server.h"

namespace ostrel {

// Ids below this are process ids of one-connection proxies.
constexpr uint32_t PROCESS_ID_LIMIT = 67108864;

constexpr int GWCONN_SIGTERM_SENT = 0x2;
constexpr int GWCONN_KILLED_BY_OPERATOR = 0x4;

struct gwconn final {
  std::string service;
  std::string source;
  std::string destination;
  std::string timespec;
  bool has_timespec = false;
  uint32_t id = 0;
  bool logged = false;
  int deny = 0;
  time_t start = 0;
  unsigned long sequence = 0;
  std::vector<gwr*, POOL_ALLOCATOR<gwr*>> candidates;  // one rule: a block of the pool
  const gwr* rule = nullptr;
  int uid = -1;  // user authorized by request A, -1 none
  long owner = -1;  // owner of the query connection that registered the id
  uint32_t source_address = 0;  // of the recording request, host byte order
  int flags = 0;
  // Process id records: a pidfd of the process that registered the id,
  // confirmed to own the registering query connection; -1 when it could not
  // be confirmed (such a process is never signalled).
  int pidfd = -1;

  // Records come from the table's block pool, their memory kept for the
  // next record (final: the pool's blocks have this type's size).
  static void* operator new(size_t) { return POOL_ALLOCATOR<gwconn>::POOL::take(); }
  static void operator delete(void* p) noexcept { POOL_ALLOCATOR<gwconn>::POOL::give(p); }
};

constexpr int CSVR_FAILED = 0x1;

struct csvrdesc {
  std::string service;
  uint16_t port = 0;
  int use = 0;
  int flags = 0;
  std::vector<uint32_t> kill_queue;  // 0 = free slot
  int kill_fd = -1;
  unsigned long kill_serial = 0;
  uint32_t kill_sent = 0;  // the id whose reply the KILL connection awaits
};

// Bounds of what the proxies can make the daemon hold.
constexpr size_t KILL_QUEUE_MAX = 4096;
constexpr size_t CSVR_REPLY_MAX = 1 << 20;
constexpr size_t CONNTABLE_MAX = 1 << 20;

// The table, newest first; its nodes come from the block pool.
using CONN_LIST = std::list<gwconn*, POOL_ALLOCATOR<gwconn*>>;
CONN_LIST& connection_table();
std::list<csvrdesc*>& proxy_table();

gwconn* find_connection(uint32_t id);
// The newest record whose sequence number is below the given one (the
// newest of all for 0); null when there is none.
gwconn* connection_before(unsigned long sequence);
// Null (after a log line) when a new record would pass CONNTABLE_MAX.
gwconn* add_connection(const char* service, const char* source, const char* destination, uint32_t id,
                       bool log105, int deny, const char* timespec, const std::vector<gwr*>* candidates,
                       const gwr* rule, const char* extra_tag);
void drop_connection(uint32_t id, int kill_flag);
// Whether the request being handled may record or drop the id: an id is
// its registrant's. Another user's request over it is refused (after a log
// line); root or the daemon's user takes it back from another user who
// registered it first, whose record goes without a kill.
bool connection_id_open_to_request(uint32_t id, const char* service);
int connection_alive(uint32_t id);
// " [rule id %d]" / " [rule line %d]" / " [default rule]".
std::string rule_tag(const gwr* rule);
// Logs an access line, "<head><service>[<id><verb><source> to
// <destination><rule tag><extra tag>" with the request's fields escaped,
// built without the formatter in storage kept from line to line: one is
// logged for every request.
void log_access_line(std::string_view head, const char* service, uint32_t id, std::string_view verb,
                     const char* source, const char* destination, const gwr* rule, const char* extra_tag);

// Kills through a proxy's control server.
void csvr_KILL(csvrdesc* proxy, uint32_t id);
void csvrkillall(csvrdesc* proxy);
// After the rules changed: asks every HTTP proxy known by a connection it
// registered to empty its rule-answer caches ("RECONFIG" on its control
// port), without waiting for the answers.
void csvr_flush_rule_caches();
// Read and write sides of a control connection for the server loop; the
// results are those of the loop (0 close, 1 read, 2 write, 3 neither).
int csvr_read(fddesc* d);
int csvr_write(fddesc* d);
// Called when a control connection record is closed.
void csvr_forget(fddesc* d);

// Timer pieces.
void listing_cycle_start();
bool listing_cycle_running();
time_t listing_cycle_duration();
void check_deadlines();
void sweep_dead_connections();
void check_time_windows();

// Empties the table at shutdown (operator kills), then KILLALL to every
// proxy.
void shutdown_connections();
// Forgets everything (tests) without signalling anybody.
void conntable_reset();

// Test seam: replaces the check that a process owns the query connection
// peer (the default reads /proc).
void conntable_set_owner_check(bool (*owns_peer)(int pid, int socket));

}  // namespace ostrel
