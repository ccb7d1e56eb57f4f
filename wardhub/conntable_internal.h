// The connection table's state shared by its parts: the records
// (conntable.cc), the control client of LIST and KILL (csvrclient.cc) and
// the owner check (ownercheck.cc). Not for other users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "wardhub/conntable.h"

namespace ostrel::conntable_state {

// The records and their indexes, all with nodes from the block pool.
template <class K, class V>
using POOLED_HASH_MAP =
    std::unordered_map<K, V, std::hash<K>, std::equal_to<K>, POOL_ALLOCATOR<std::pair<const K, V>>>;
using ID_SET = std::unordered_set<uint32_t, std::hash<uint32_t>, std::equal_to<uint32_t>, POOL_ALLOCATOR<uint32_t>>;
using SEQUENCE_MAP =
    std::map<unsigned long, gwconn*, std::less<unsigned long>, POOL_ALLOCATOR<std::pair<const unsigned long, gwconn*>>>;

extern CONN_LIST g_table;
extern POOLED_HASH_MAP<uint32_t, CONN_LIST::iterator> g_index;
extern SEQUENCE_MAP g_by_sequence;
extern std::list<csvrdesc*> g_proxies;
// The ids the proxies listed: the current set of the last listing cycle and
// the one the running cycle fills.
extern ID_SET g_sets[2];
extern int g_current;  // index of the current set; the other is filling
// Bound of the ids a listing cycle collects.
constexpr size_t ID_SET_MAX = 1 << 20;

extern bool g_cycle_running;
extern time_t g_cycle_start;
extern time_t g_cycle_duration;
extern csvrdesc* g_listing;

ID_SET& current_set();
ID_SET& filling_set();
void set_insert(ID_SET& s, uint32_t id);
csvrdesc* find_proxy(uint16_t port, const std::string& service);

// The owner check in force: whether process pid owns the peer end of the
// query connection socket.
bool owns_peer(int pid, int socket);

}  // namespace ostrel::conntable_state
