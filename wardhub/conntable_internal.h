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

extern std::list<gwconn*> g_table;
extern std::unordered_map<uint32_t, std::list<gwconn*>::iterator> g_index;
extern std::map<unsigned long, gwconn*> g_by_sequence;
extern std::list<csvrdesc*> g_proxies;
// The ids the proxies listed: the current set of the last listing cycle and
// the one the running cycle fills.
extern std::unordered_set<uint32_t> g_sets[2];
extern int g_current;  // index of the current set; the other is filling
// Bound of the ids a listing cycle collects.
constexpr size_t ID_SET_MAX = 1 << 20;

extern bool g_cycle_running;
extern time_t g_cycle_start;
extern time_t g_cycle_duration;
extern csvrdesc* g_listing;

std::unordered_set<uint32_t>& current_set();
std::unordered_set<uint32_t>& filling_set();
void set_insert(std::unordered_set<uint32_t>& s, uint32_t id);
csvrdesc* find_proxy(uint16_t port, const std::string& service);

// The owner check in force: whether process pid owns the peer end of the
// query connection socket.
bool owns_peer(int pid, int socket);

}  // namespace ostrel::conntable_state
