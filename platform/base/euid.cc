// The kept effective user id. Thread-local, so a scope on one thread never
// answers for another; a fork child inherits the value with the ids it
// belongs to. The platform's id changes count in a process-wide number,
// so that a scope on any thread asks anew after a change made on another.
#include "platform/base/euid.h"

#include <unistd.h>

#include <atomic>

namespace ostrel {

namespace {

thread_local int t_depth = 0;
thread_local uid_t t_euid = 0;
thread_local unsigned t_changes = 0;
std::atomic<unsigned> g_changes{0};

// Asks the host, storing only what differs (the thread's block is then
// written by the scope's depth alone).
void ask(unsigned changes) {
  uid_t now = geteuid();
  if (t_euid != now) t_euid = now;
  if (t_changes != changes) t_changes = changes;
}

}  // namespace

uid_t platform_geteuid() {
  if (t_depth == 0) return geteuid();
  unsigned changes = g_changes.load(std::memory_order_acquire);
  if (changes != t_changes) ask(changes);
  return t_euid;
}

void euid_refresh() {
  unsigned changes = g_changes.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (t_depth > 0) ask(changes);
}

EuidKept::EuidKept() {
  if (t_depth++ == 0) ask(g_changes.load(std::memory_order_acquire));
}

EuidKept::~EuidKept() { --t_depth; }

}  // namespace ostrel
