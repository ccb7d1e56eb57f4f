// The rule-answer caches: lookups and statistics under a cache's read lock
// (many workers at once), updates and flushes under its write lock. An
// entry is found by the low bits of the two addresses, so a lookup is one
// index and five comparisons (the last of them the whole query); memory
// never grows beyond the fixed entry arrays, one query key of at most
// QUERY_LINE_MAX bytes per entry, and the option-set slots made at start.
#include "proxies/http/rulecache.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/stats.h"
#include "platform/process/thread.h"
#include "proxies/http/http.h"

namespace ostrel {
namespace {

enum class Mode { kRead, kWrite };

void lock_cache(RULE_CACHE* cache, Mode mode, const char*) {
  if (mode == Mode::kRead)
    RWLOCK_rdlock(&cache->lock);
  else
    RWLOCK_wrlock(&cache->lock);
}

// Caller names come with "!" in front for the unlocks.
void unlock_cache(RULE_CACHE* cache, Mode mode, const char* caller) {
  if (RWLOCK_unlock(&cache->lock, nullptr, mode == Mode::kRead ? 1 : 0) == 0) return;
  if (mode == Mode::kRead)
    log_numbered("401 Internal error: Could not unlock rule cache read lock. Caller was %s", caller);
  else
    log_numbered("401 Internal error: Could not unlock rule cache write lock. Caller was %s", caller);
  ExitProcess(1);
}

uint32_t index_of(const RULE_CACHE* cache, uint32_t client, uint32_t destination) {
  return ((ntohl(destination) & cache->destination_mask) << cache->source_bits) |
         (ntohl(client) & cache->source_mask);
}

int count_of(char* const* options) {
  int n = 0;
  while (options && options[n]) ++n;
  return n;
}

// One block: the null-terminated pointer array, then the texts. Freed with
// one free, like the query library's token lists.
char** copy_options(char* const* options, int count) {
  size_t bytes = (static_cast<size_t>(count) + 1) * sizeof(char*);
  for (int i = 0; i < count; ++i) bytes += strlen(options[i]) + 1;
  char* block = static_cast<char*>(malloc(bytes));
  if (block == nullptr) return nullptr;
  char** list = reinterpret_cast<char**>(block);
  char* text = block + (static_cast<size_t>(count) + 1) * sizeof(char*);
  for (int i = 0; i < count; ++i) {
    size_t n = strlen(options[i]) + 1;
    memcpy(text, options[i], n);
    list[i] = text;
    text += n;
  }
  list[count] = nullptr;
  return list;
}

bool same_set(const RULE_CACHE_SLOT& slot, char* const* options, int count) {
  if (slot.count != count) return false;
  for (int i = 0; i < count; ++i)
    if (strcmp(slot.texts[i], options[i]) != 0) return false;
  return true;
}

bool names_equal(const char* a, const char* b) { return strncmp(a, b, 16) == 0; }

void copy_name(char* to, const char* from) {
  strncpy(to, from ? from : "", 16);
  to[15] = '\0';
}

const char* name_or_dotted(const TR_ENDPOINT& e, char* buffer, size_t size) {
  if (e.hostname && *e.hostname) return e.hostname;
  inet_ntop(AF_INET, &e.address.sin_addr, buffer, static_cast<socklen_t>(size));
  return buffer;
}

struct CACHES {
  RULE_CACHE http, https, ftp;
  bool made = false;
};
CACHES& caches() {
  static auto* c = new CACHES;
  return *c;
}

}  // namespace

int tr_RCacheInitLock(RULE_CACHE* cache, const char*) {
  cache->use_section = 0;
  return RWLOCK_init(&cache->lock);
}

int tr_RCacheInit(RULE_CACHE* cache, int source_bits, int destination_bits, int slots, int) {
  if (tr_RCacheInitLock(cache, "tr_RCacheInitLock") != 0) {
    log_numbered("610 Internal error: Could not initialize rule cache locks.");
    ExitProcess(1);
  }
  cache->source_bits = source_bits;
  cache->destination_bits = destination_bits;
  cache->source_mask = (1u << source_bits) - 1;
  cache->destination_mask = (1u << destination_bits) - 1;
  cache->entry_count = 1u << (source_bits + destination_bits);
  cache->entries = static_cast<RULE_CACHE_ENTRY*>(calloc(cache->entry_count, sizeof(RULE_CACHE_ENTRY)));
  cache->slot_count = slots;
  cache->slots = static_cast<RULE_CACHE_SLOT*>(calloc(static_cast<size_t>(slots), sizeof(RULE_CACHE_SLOT)));
  if (cache->entries == nullptr || cache->slots == nullptr) {
    log_numbered("610 Internal error: Could not allocate cache memory");
    ExitProcess(1);
  }
  cache->hits = 0;
  cache->updates = 0;
  cache->accesses = 0;
  return 0;
}

int tr_RCacheHit(RULE_CACHE* cache, uint32_t client, uint32_t destination, const char* client_if,
                 const char* destination_if, const char* query, char*** options) {
  lock_cache(cache, Mode::kRead, "tr_RCacheHit");
  ++cache->accesses;
  const RULE_CACHE_ENTRY& e = cache->entries[index_of(cache, client, destination)];
  int hit = 0;
  if (e.client == client && e.destination == destination && names_equal(e.client_if, client_if) &&
      names_equal(e.destination_if, destination_if) && e.query != nullptr && query != nullptr &&
      strcmp(e.query, query) == 0 && e.slot >= 0 && e.slot < cache->slot_count &&
      cache->slots[e.slot].texts != nullptr) {
    const RULE_CACHE_SLOT& slot = cache->slots[e.slot];
    char** copy = copy_options(slot.texts, slot.count);
    if (copy == nullptr) {
      log_numbered("301 Internal warning: Could not allocate memory for rule limits.");
    } else {
      ++cache->hits;
      *options = copy;
      hit = 1;
    }
  }
  unlock_cache(cache, Mode::kRead, "!tr_RCacheHit");
  return hit;
}

// Under the write lock.
int tr_RCacheFindSlot(RULE_CACHE* cache, char* const* options) {
  int count = count_of(options);
  for (int i = 0; i < cache->slot_count; ++i) {
    RULE_CACHE_SLOT& slot = cache->slots[i];
    if (slot.texts == nullptr) {
      char** copy = copy_options(options, count);
      if (copy == nullptr) {
        log_numbered("301 Internal warning: Could not allocate memory for rule limits.");
        return -1;
      }
      slot.texts = copy;
      slot.count = count;
      return i;
    }
    if (same_set(slot, options, count)) return i;
  }
  return -1;
}

int tr_RCacheUpdate(RULE_CACHE* cache, uint32_t client, uint32_t destination, const char* client_if,
                    const char* destination_if, const char* query, char* const* options) {
  if (query == nullptr) return 0;
  // Made before the lock is taken; freed unless an entry takes it.
  char* key = strdup(query);
  if (key == nullptr) {
    log_numbered("301 Internal warning: Could not allocate memory for rule limits.");
    return 0;
  }
  lock_cache(cache, Mode::kWrite, "tr_RCacheUpdate");
  int slot = tr_RCacheFindSlot(cache, options);
  int stored = 0;
  if (slot >= 0) {
    ++cache->updates;
    RULE_CACHE_ENTRY& e = cache->entries[index_of(cache, client, destination)];
    free(e.query);
    e.query = key;
    key = nullptr;
    e.client = client;
    e.destination = destination;
    copy_name(e.client_if, client_if);
    copy_name(e.destination_if, destination_if);
    e.slot = slot;
    stored = 1;
  }
  unlock_cache(cache, Mode::kWrite, "!tr_RCacheUpdate");
  free(key);
  return stored;
}

int tr_RCacheReset(RULE_CACHE* cache, int free_sets) {
  lock_cache(cache, Mode::kWrite, "tr_RCacheReset");
  for (uint32_t i = 0; i < cache->entry_count; ++i) free(cache->entries[i].query);
  memset(cache->entries, 0, cache->entry_count * sizeof(RULE_CACHE_ENTRY));
  if (free_sets) {
    for (int i = 0; i < cache->slot_count; ++i) {
      free(cache->slots[i].texts);
      cache->slots[i] = RULE_CACHE_SLOT{};
    }
  }
  unlock_cache(cache, Mode::kWrite, "!tr_RCacheReset");
  return 1;
}

int tr_RCacheGetStats(RULE_CACHE* cache, uint32_t* hits, uint32_t* updates, uint32_t* accesses) {
  if (RWLOCK_rdlock(&cache->lock) != 0) return 0;
  *hits = cache->hits;
  *updates = cache->updates;
  *accesses = cache->accesses;
  unlock_cache(cache, Mode::kRead, "!tr_RCacheGetStats");
  return 1;
}

int tr_RCacheVerify(RULE_CACHE* cache, char*** options, const char* service, const CONN_INFO* info,
                    unsigned char* from_cache, STATS_INFO* stats, uint32_t id, AUTH_STATE** auth, int store,
                    int logging_mode) {
  const uint32_t client = info->source.address.sin_addr.s_addr;
  const uint32_t destination = info->destination.address.sin_addr.s_addr;
  // The key: everything the query sends. A query that cannot be sent is
  // left to tr_verify, which refuses it.
  char query[QUERY_LINE_MAX + 1];
  if (!tr_verify_key(service, info, stats, query, sizeof query)) {
    *from_cache = 0;
    return tr_verify(options, service, info, id, auth, stats);
  }
  if (tr_RCacheHit(cache, client, destination, info->source.ifname, info->destination.ifname, query, options)) {
    tr_fill_stats(stats, service, info, true);
    *from_cache = 1;
    if ((logging_mode & 1) && stats && (stats->flags & STATS_LOG_WARDHUB)) {
      char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN], sa[600], sb[600], ss[200];
      strsafe(sa, name_or_dotted(info->source, a, sizeof a), sizeof sa);
      strsafe(sb, name_or_dotted(info->destination, b, sizeof b), sizeof sb);
      strsafe(ss, service, sizeof ss);
      syslog(LOG_INFO, "105 %s[%u]: connection for %s to %s", ss, id, sa, sb);
    }
    return 0;
  }
  *from_cache = 0;
  int result = tr_verify(options, service, info, id, auth, stats);
  if (result == 0 && store) {
    bool nocache = false;
    for (char* const* o = *options; o && *o && !nocache; ++o) nocache = strcmp(*o, ".nocache") == 0;
    if (!nocache)
      tr_RCacheUpdate(cache, client, destination, info->source.ifname, info->destination.ifname, query, *options);
  }
  return result;
}

void tr_RCacheSendStats(RULE_CACHE* cache, SOCKET s, const char* service) {
  uint32_t hits = 0, updates = 0, accesses = 0;
  char line[256];
  if (tr_RCacheGetStats(cache, &hits, &updates, &accesses))
    snprintf(line, sizeof line, "%s Rule Cache accesses: %u, Hits: %u Updates: %u\n", service, accesses, hits,
             updates);
  else
    snprintf(line, sizeof line, "%s", "Error obtaining rule cache statistics.");
  send(s, line, strlen(line), MSG_NOSIGNAL);
}

bool InitRuleCaches() {
  CACHES& c = caches();
  if (c.made) return true;
  bool ok = tr_RCacheInit(&c.http, 4, 8, 64, 0) == 0 && tr_RCacheInit(&c.https, 4, 4, 32, 0) == 0 &&
            tr_RCacheInit(&c.ftp, 4, 4, 32, 0) == 0;
  if (!ok) {
    log_numbered("401 Internal error: Could not initialize rule caches. Performance may be degraded.");
    return false;
  }
  c.made = true;
  return true;
}

void ResetRuleCaches() {
  CACHES& c = caches();
  if (!c.made) return;
  tr_RCacheReset(&c.http, 1);
  tr_RCacheReset(&c.https, 1);
  tr_RCacheReset(&c.ftp, 1);
}

RULE_CACHE* RuleCacheFor(int scheme_index) {
  CACHES& c = caches();
  if (!c.made) return nullptr;
  switch (scheme_index) {
    case SCHEME_FTP: return &c.ftp;
    case SCHEME_HTTP: return &c.http;
    case SCHEME_HTTPS: return &c.https;
    default: return nullptr;
  }
}

void SendRuleCacheStats(SOCKET s) {
  CACHES& c = caches();
  if (!c.made) return;
  tr_RCacheSendStats(&c.http, s, "http");
  tr_RCacheSendStats(&c.https, s, "http-https");
  tr_RCacheSendStats(&c.ftp, s, "http-ftp");
}

}  // namespace ostrel
