// The per-thread guard stack and the long-jump-safe critical section.
#include "emulation/kernel/zan_guard.h"

#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

thread_local ZanGuardRecord* t_guards = nullptr;
thread_local uint64_t t_sequence = 0;

}  // namespace

ZanGuard::ZanGuard(void (*close)(void*), void* argument) : record_{close, argument, t_guards, ++t_sequence} {
  t_guards = &record_;
}

ZanGuard::~ZanGuard() {
  // A long jump over this block ran and popped the record already.
  if (t_guards != &record_) return;
  t_guards = record_.previous;
  record_.close(record_.argument);
}

void ZanRunGuardsDownTo(const ZanGuardRecord* keep) {
  while (t_guards && t_guards != keep) {
    ZanGuardRecord* r = t_guards;
    t_guards = r->previous;
    r->close(r->argument);
  }
}

uint64_t ZanGuardMark() { return t_sequence; }

void ZanRunGuardsAfter(uint64_t mark) {
  while (t_guards && t_guards->sequence > mark) {
    ZanGuardRecord* r = t_guards;
    t_guards = r->previous;
    r->close(r->argument);
  }
}

const ZanGuardRecord* ZanCurrentGuard() { return t_guards; }

void ZanInitializeCriticalSection(ZAN_CRITICAL_SECTION* cs) {
  cs->OwningThread.store(0);
  cs->RecursionCount = 0;
}

void ZanDeleteCriticalSection(ZAN_CRITICAL_SECTION* cs) { cs->OwningThread.store(0); }

void ZanEnterCriticalSection(ZAN_CRITICAL_SECTION* cs) {
  uint32_t me = GetCurrentThreadId();
  if (cs->OwningThread.load(std::memory_order_acquire) == me) {
    ++cs->RecursionCount;
    return;
  }
  for (;;) {
    uint32_t seen = 0;
    if (cs->OwningThread.compare_exchange_strong(seen, me, std::memory_order_acquire)) break;
    cs->OwningThread.wait(seen, std::memory_order_relaxed);
  }
  cs->RecursionCount = 1;
}

void ZanLeaveCriticalSection(ZAN_CRITICAL_SECTION* cs) {
  if (--cs->RecursionCount > 0) return;
  cs->RecursionCount = 0;
  cs->OwningThread.store(0, std::memory_order_release);
  cs->OwningThread.notify_one();
}

// The exchange either took the section or not; what a cut can leave is a
// section owned by this thread with no recursion counted yet. That entry is
// completed (count 1) and left, so the section is free again.
void ZanLongjmpSafeClose(void* argument) {
  auto* cs = static_cast<ZAN_CRITICAL_SECTION*>(argument);
  if (cs->OwningThread.load(std::memory_order_acquire) != GetCurrentThreadId() || cs->RecursionCount != 0) return;
  cs->RecursionCount = 1;
  ZanLeaveCriticalSection(cs);
}

void ZanEnterLongjmpSafeCriticalSection(ZAN_CRITICAL_SECTION* cs) {
  ZanGuard guard(ZanLongjmpSafeClose, cs);
  ZanEnterCriticalSection(cs);
}

void ZanLeaveLongjmpSafeCriticalSection(ZAN_CRITICAL_SECTION* cs) { ZanLeaveCriticalSection(cs); }

}  // namespace ostrel::zan
