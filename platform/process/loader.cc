// The table of loader routines and the error mode.
#include "platform/base/forklock.h"
#include "platform/process/loader.h"

#include <atomic>

namespace ostrel {
namespace {

constexpr int kRoutines = 16;
std::atomic<LoaderRoutine> g_routines[kRoutines];
std::atomic<int> g_count{0};
std::atomic<bool> g_process_detached OSTREL_FORK_STATE{false};
std::atomic<UINT> g_error_mode{0};

}  // namespace

bool loader_register(LoaderRoutine routine) {
  int slot = g_count.load();
  do {
    if (slot >= kRoutines) return false;
  } while (!g_count.compare_exchange_weak(slot, slot + 1));
  g_routines[slot].store(routine);
  return true;
}

void loader_notify(DWORD reason) {
  int n = g_count.load();
  if (reason == DLL_PROCESS_DETACH) {
    if (g_process_detached.exchange(true)) return;
    for (int i = n - 1; i >= 0; --i)
      if (LoaderRoutine r = g_routines[i].load()) r(reason);
    return;
  }
  if (reason == DLL_THREAD_DETACH) {
    for (int i = n - 1; i >= 0; --i)
      if (LoaderRoutine r = g_routines[i].load()) r(reason);
    return;
  }
  for (int i = 0; i < n; ++i)
    if (LoaderRoutine r = g_routines[i].load()) r(reason);
}

UINT SetErrorMode(UINT mode) { return g_error_mode.exchange(mode); }

}  // namespace ostrel
