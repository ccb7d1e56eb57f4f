// The rule-answer caches of the HTTP proxy: per scheme, a direct-mapped
// table of answers that allowed a connection without authentication, with
// the answers' option sets kept in a small slot table. An entry is found by
// the client and destination addresses and holds for exactly the query
// that was answered: its key is everything the query sent (tr_verify_key),
// so a request for another host name, service or interface asks again.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/daemon/threads.h"
#include "platform/net/winsock.h"

namespace ostrel {

struct AUTH_STATE;
struct CONN_INFO;
struct STATS_INFO;

struct RULE_CACHE_ENTRY {
  uint32_t client;      // network byte order
  uint32_t destination;
  char client_if[16];
  char destination_if[16];
  char* query;  // tr_verify_key of the answered query (owned); null when empty
  int32_t slot;
};

// An option set: a null-terminated array of allocated texts; empty when
// the array is null.
struct RULE_CACHE_SLOT {
  char** texts;
  int count;
};

struct RULE_CACHE {
  RWLOCK lock;
  CRITICAL_SECTION section;  // never selected: the RWLOCK is always used
  int use_section;
  int source_bits, destination_bits;
  uint32_t source_mask, destination_mask;
  uint32_t entry_count;
  RULE_CACHE_ENTRY* entries;
  int slot_count;
  RULE_CACHE_SLOT* slots;
  // Counted under the shared read lock by many workers at once.
  std::atomic<uint32_t> hits, updates, accesses;
};

int tr_RCacheInit(RULE_CACHE* cache, int source_bits, int destination_bits, int slots, int ignored);
int tr_RCacheInitLock(RULE_CACHE* cache, const char* caller);
// query is the query's key (tr_verify_key).
// 1 hit (*options is a fresh copy, freed with one free), 0 miss.
int tr_RCacheHit(RULE_CACHE* cache, uint32_t client, uint32_t destination, const char* client_if,
                 const char* destination_if, const char* query, char*** options);
// 1 stored, 0 not stored (no slot for the option set, or no memory).
int tr_RCacheUpdate(RULE_CACHE* cache, uint32_t client, uint32_t destination, const char* client_if,
                    const char* destination_if, const char* query, char* const* options);
int tr_RCacheReset(RULE_CACHE* cache, int free_sets);
int tr_RCacheGetStats(RULE_CACHE* cache, uint32_t* hits, uint32_t* updates, uint32_t* accesses);
int tr_RCacheFindSlot(RULE_CACHE* cache, char* const* options);
// tr_verify through the cache: a hit answers 0 with the cached options and
// sets *from_cache. logging_mode bit 1 logs the 105 line of a hit.
int tr_RCacheVerify(RULE_CACHE* cache, char*** options, const char* service, const CONN_INFO* info,
                    unsigned char* from_cache, STATS_INFO* stats, uint32_t id, AUTH_STATE** auth, int store,
                    int logging_mode);
void tr_RCacheSendStats(RULE_CACHE* cache, SOCKET s, const char* service);

// The process's three caches (http, https, ftp).
// Creates them; false (logged 401) when one could not be created, and rule
// caching is then to be turned off.
bool InitRuleCaches();
void ResetRuleCaches();
// The cache of a scheme index, or null (no cache for it, or none made).
RULE_CACHE* RuleCacheFor(int scheme_index);
// The three report lines of RULECACHE, in the order http, https, ftp.
void SendRuleCacheStats(SOCKET s);

}  // namespace ostrel
