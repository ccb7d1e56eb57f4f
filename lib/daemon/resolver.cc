// The forward and reverse resolver caches. Every name lookup of the library
// goes through here: answers and failures are kept for configurable times,
// and addresses of a host that did not respond are taken out of rotation.
#include "lib/daemon/resolver.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"

namespace ostrel {

namespace {

constexpr time_t USED_LIST_LIFETIME = 43200;  // 12 hours out of rotation
constexpr int WSA_TRY_AGAIN = 11002;
constexpr int WSA_NO_RECOVERY = 11003;

struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

struct RESOLVER_ENTRY {
  std::vector<uint32_t> addresses;  // those in rotation first
  size_t rotation = 0;
  time_t expiry = 0;
  time_t used_expiry = 0;
  std::vector<uint32_t> used;
};

struct REVERSE_ENTRY {
  bool found = false;
  std::string name;
  time_t expiry = 0;
};

std::mutex resolver_mutex;
std::map<std::string, RESOLVER_ENTRY, NoCase> forward_cache;
std::map<uint32_t, REVERSE_ENTRY> reverse_cache;
std::atomic<bool> settings_read{false};
std::atomic<long> cache_ok{600};
std::atomic<long> cache_addr_fail{600};
std::atomic<long> cache_name_fail{60};
bool full_logged = false;
thread_local int settings_deferred = 0;

std::atomic<time_t (*)()> test_clock{nullptr};

// Reads the cache lifetimes once, outside the resolver mutex. A lookup made
// while config.cf itself is being read (its host sections ask whether a name
// is this host) uses the defaults and leaves the reading to a later lookup.
void read_settings() {
  if (settings_deferred > 0 || settings_read.load()) return;
  if (settings_read.exchange(true)) return;
  cache_ok = config_get_int("resolver.cache_ok", 600);
  cache_addr_fail = config_get_int("resolver.cache_addr_fail", 600);
  cache_name_fail = config_get_int("resolver.cache_name_fail", 60);
}

// Makes room for one more entry: drops expired entries when the cache is
// full. False when it stays full.
template <typename Map>
bool make_room(Map& cache, time_t now) {
  if (cache.size() < RESOLVER_CACHE_MAX) return true;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second.expiry <= now) {
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
  if (cache.size() < RESOLVER_CACHE_MAX) return true;
  if (!full_logged) {
    full_logged = true;
    log_numbered("301 Internal warning: resolver cache full (%zu entries); new answers are not kept",
                 cache.size());
  }
  return false;
}

bool is_dotted(const char* name, uint32_t* address) {
  in_addr a;
  if (inet_aton(name, &a) == 0) return false;
  *address = a.s_addr;
  return true;
}

// Moves the used addresses among the answer to its end; returns the number
// of the others, or the number stored when all are used.
int resolver_order_used(uint32_t* addresses, int count, const std::vector<uint32_t>& used) {
  std::vector<uint32_t> fresh, stale;
  for (int i = 0; i < count; i++) {
    if (std::find(used.begin(), used.end(), addresses[i]) != used.end()) {
      stale.push_back(addresses[i]);
    } else {
      fresh.push_back(addresses[i]);
    }
  }
  int n = 0;
  for (uint32_t a : fresh) addresses[n++] = a;
  for (uint32_t a : stale) addresses[n++] = a;
  return fresh.empty() ? count : static_cast<int>(fresh.size());
}

// Takes the entry's valid used addresses out of its rotation; an expired
// list is cleared and the whole array is in rotation.
void resolver_apply_used(RESOLVER_ENTRY& e, time_t now) {
  e.rotation = e.addresses.size();
  if (e.used.empty()) return;
  if (now >= e.used_expiry) {
    e.used.clear();
    return;
  }
  for (uint32_t u : e.used) {
    for (size_t i = 0; i < e.rotation; i++) {
      if (e.addresses[i] == u) {
        std::swap(e.addresses[i], e.addresses[e.rotation - 1]);
        e.rotation--;
        break;
      }
    }
  }
  if (e.rotation == 0) e.rotation = e.addresses.size();
}

}  // namespace

void resolver_defer_settings(bool on) { settings_deferred += on ? 1 : -1; }

void tr_set_clock(time_t (*clock)()) { test_clock.store(clock); }

time_t tr_time() {
  time_t (*clock)() = test_clock.load();
  return clock ? clock() : time(nullptr);
}

void resolver_reset() {
  std::lock_guard<std::mutex> lock(resolver_mutex);
  forward_cache.clear();
  reverse_cache.clear();
  settings_read = false;
  cache_ok = 600;
  cache_addr_fail = 600;
  cache_name_fail = 60;
  full_logged = false;
}

int resolver_lookup(const char* name, uint32_t* addresses, int room) {
  if (name == nullptr || name[0] == '\0') return 0;
  uint32_t dotted;
  if (is_dotted(name, &dotted)) {
    if (room < 1) return 0;
    addresses[0] = dotted;
    return 1;
  }
  if (room < 0) room = 0;

  read_settings();
  std::vector<uint32_t> old_used;
  time_t now;
  {
    std::lock_guard<std::mutex> lock(resolver_mutex);
    now = tr_time();
    auto it = forward_cache.find(name);
    if (it != forward_cache.end()) {
      RESOLVER_ENTRY& e = it->second;
      if (now < e.expiry) {
        int n = std::min<int>(room, static_cast<int>(e.rotation));
        for (int i = 0; i < n; i++) addresses[i] = e.addresses[i];
        return n;
      }
      if (now < e.used_expiry) old_used = e.used;
    }
  }

  // The system lookup runs without the mutex: two threads may resolve the
  // same name at once, and the later answer wins.
  NETDB_HOST* host = new NETDB_HOST;
  int error = 0;
  int found = netdb_gethostbyname(name, host, &error);
  int count = found ? host->count : 0;
  int stored = std::min(count, room);
  for (int i = 0; i < stored; i++) addresses[i] = host->addresses[i];
  int result = stored;
  if (stored > 0 && !old_used.empty()) result = resolver_order_used(addresses, stored, old_used);
  bool temporary = count == 0 && (error == WSA_TRY_AGAIN || error == WSA_NO_RECOVERY);

  {
    std::lock_guard<std::mutex> lock(resolver_mutex);
    now = tr_time();
    time_t fail_time = temporary ? cache_name_fail.load() / 10 : cache_name_fail.load();
    auto it = forward_cache.find(name);
    if (it == forward_cache.end()) {
      if (make_room(forward_cache, now)) it = forward_cache.emplace(name, RESOLVER_ENTRY{}).first;
    }
    if (it != forward_cache.end()) {
      RESOLVER_ENTRY& e = it->second;
      e.addresses.assign(host->addresses, host->addresses + count);
      e.expiry = now + (count > 0 ? cache_ok.load() : fail_time);
      resolver_apply_used(e, now);
    }
  }
  delete host;
  return result;
}

int resolver_reverse(uint32_t address, char* name, size_t size) {
  read_settings();
  {
    std::lock_guard<std::mutex> lock(resolver_mutex);
    time_t now = tr_time();
    auto it = reverse_cache.find(address);
    if (it != reverse_cache.end() && now < it->second.expiry) {
      if (!it->second.found) return 0;
      if (size > 0) {
        size_t n = std::min(size - 1, it->second.name.size());
        memcpy(name, it->second.name.data(), n);
        name[n] = '\0';
      }
      return 1;
    }
  }

  NETDB_HOST* host = new NETDB_HOST;
  int found = netdb_gethostbyaddr(&address, 4, AF_INET, host);
  std::string answer = found ? host->name : "";
  delete host;

  {
    std::lock_guard<std::mutex> lock(resolver_mutex);
    time_t now = tr_time();
    auto it = reverse_cache.find(address);
    if (it == reverse_cache.end()) {
      if (make_room(reverse_cache, now)) it = reverse_cache.emplace(address, REVERSE_ENTRY{}).first;
    }
    if (it != reverse_cache.end()) {
      it->second.found = found != 0;
      it->second.name = answer;
      it->second.expiry = now + (found ? cache_ok.load() : cache_addr_fail.load());
    }
  }
  if (!found) return 0;
  if (size > 0) {
    size_t n = std::min(size - 1, answer.size());
    memcpy(name, answer.data(), n);
    name[n] = '\0';
  }
  return 1;
}

int resolver_note_address(const char* name, uint32_t address) {
  if (name == nullptr) return 0;
  std::lock_guard<std::mutex> lock(resolver_mutex);
  auto it = forward_cache.find(name);
  if (it == forward_cache.end()) return 0;
  RESOLVER_ENTRY& e = it->second;
  time_t now = tr_time();
  if (now < e.used_expiry) {
    if (std::find(e.used.begin(), e.used.end(), address) != e.used.end()) return 1;
  } else {
    e.used.clear();
  }
  if (e.used.empty()) e.used_expiry = now + USED_LIST_LIFETIME;
  e.used.push_back(address);
  int result = 1;
  for (size_t i = 0; i < e.rotation; i++) {
    if (e.addresses[i] == address) {
      std::swap(e.addresses[i], e.addresses[e.rotation - 1]);
      e.rotation--;
      break;
    }
  }
  if (e.rotation == 0) {
    e.rotation = e.addresses.size();
    result = 0;
  }
  return result;
}

}  // namespace ostrel
