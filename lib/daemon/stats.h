// Statistics of proxied connections: the "121 Statistics: " lines, interval
// lines per stats.cf, and the exit handler that ends every registered record.
#pragma once

#include <cstdint>
#include <ctime>
#include <netinet/in.h>
#include <string>

namespace ostrel {

constexpr const char* STATS_CF_PATH = "/Velmor/Ostrel/sg/stats.cf";

constexpr int STATS_LOG_WARDHUB = 1;  // ask the control daemon to log countdeny queries
constexpr int STATS_REGISTERED = 2;

// Texts are owned by the proxy (never freed here).
struct STATS_INFO {
  time_t start;
  const char* user;
  const char* label;       // service label, "%d/tcp" or "%d/udp"
  struct sockaddr_in src;
  struct sockaddr_in dst;
  char srcif[16];
  char dstif[16];
  int32_t to_server;       // written to the server
  int32_t from_server;     // read from the server
  int32_t to_client;       // written to the client
  int32_t from_client;     // read from the client
  const char* op;
  const char* arg;
  const char* result;
  const char* state;
  const char* end_msg;     // "Killed by operator", "Idle timeout", ...
  const char* auth;        // authentication scheme name
  int flags;
  uint32_t id;
  uint32_t rid;
  char srcname[256];
  char dstname[256];
  // The record's entry among the registered ones, and the part of the
  // registry that holds it (stats.cc's own; zero in a fresh record).
  void* entry;
  int shard;
  // Where the entry lives while the record is registered: registering
  // allocates nothing.
  alignas(8) unsigned char entry_space[64];
};

constexpr int STATS_INTERVAL_APPLIED = 1;
constexpr int STATS_INTERVAL_EXCLUDED = 2;

struct STATS_INTERVAL {
  STATS_INFO* record;
  time_t last;             // time of the last line
  int32_t last_counts[4];  // the four counters at the last line
  int flags;
  int interval;            // seconds, 0 = none
  time_t next;             // next interval line, 0 = none
};

struct STATSCF {
  STATSCF* next;
  int first;               // first delay, seconds
  int interval;            // seconds
  bool excluded;
  char* services;          // "21/tcp,23/tcp", or none
};

STATS_INFO* stats_alloc();
// Makes a record that its owner keeps in storage of its own (zeroed, with
// an id as stats_alloc gives one); it is ended with stats_end and never
// given to stats_free.
void stats_init(STATS_INFO* record);
STATS_INFO* stats_copy(const STATS_INFO* record);
void stats_register(STATS_INFO* record);
int stats_interval(STATS_INFO* record, int force);
void stats_end(STATS_INFO* record, int print);
void stats_print(STATS_INFO* record);
void stats_free(STATS_INFO* record);
void stats_exit_handler();
uint32_t stats_new_id();
void stats_load_config();

// Process-wide switch: records get ids at allocation (off by default).
void stats_enable_ids(bool on);

// The text of a statistics line (without writing it): what stats_print
// writes for a final line. Exposed for tests and tools.
std::string stats_format_line(STATS_INFO* record, STATS_INTERVAL* interval);
// Test seam: the clock that statistics read (null restores the real one).
void stats_set_clock(time_t (*now)());
// Test seam: forget the loaded stats.cf, so that the next use reads it again.
void stats_config_reset();
// Base-62 form of an id (0-9, a-z, A-Z; most significant first).
std::string stats_base62(uint32_t id);

}  // namespace ostrel
