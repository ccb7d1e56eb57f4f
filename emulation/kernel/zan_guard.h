// Closing parts that always run. A guarded block pushes a record on its
// thread's guard stack; the record's closing part runs when the block ends
// (normally or by an exception) and, for a long jump, the runtime's long
// jump runs every guard it jumps over (ZanRunGuardsDownTo). Also the
// process-local critical section whose entry survives being cut short.
#pragma once

#include <atomic>
#include <cstdint>

namespace ostrel::zan {

struct ZanGuardRecord {
  void (*close)(void* argument);
  void* argument;
  ZanGuardRecord* previous;
  uint64_t sequence;  // this thread's count of guards pushed, with this one
};

// Pushes on construction; pops and runs the closing part on destruction,
// unless a long jump already ran it.
class ZanGuard {
 public:
  ZanGuard(void (*close)(void*), void* argument);
  ~ZanGuard();
  ZanGuard(const ZanGuard&) = delete;
  ZanGuard& operator=(const ZanGuard&) = delete;

 private:
  ZanGuardRecord record_;
};

// Runs and pops, innermost first, every guard of this thread pushed above
// the given one (null: all of them). For the long jump.
void ZanRunGuardsDownTo(const ZanGuardRecord* keep);
// The count of guards this thread has pushed so far: what setjmp keeps, so
// that a long jump to its buffer runs (ZanRunGuardsAfter) the guards pushed
// after it and still open, those of the blocks the jump leaves.
uint64_t ZanGuardMark();
void ZanRunGuardsAfter(uint64_t mark);
// The innermost guard of this thread (what a long jump's target keeps).
const ZanGuardRecord* ZanCurrentGuard();

// A recursive critical section of one process whose lock is its owner
// field: taking it is one exchange of 0 for the thread id, so it is either
// taken and owned or not taken at all.
struct ZAN_CRITICAL_SECTION {
  std::atomic<uint32_t> OwningThread;
  int32_t RecursionCount;
};
void ZanInitializeCriticalSection(ZAN_CRITICAL_SECTION* cs);
void ZanDeleteCriticalSection(ZAN_CRITICAL_SECTION* cs);
void ZanEnterCriticalSection(ZAN_CRITICAL_SECTION* cs);
void ZanLeaveCriticalSection(ZAN_CRITICAL_SECTION* cs);

// Enters inside a guarded block: when the entry was cut short after the
// section was taken but before it was counted, the closing part sets the
// recursion count to 1 and leaves it, so that it is never left half-taken.
void ZanEnterLongjmpSafeCriticalSection(ZAN_CRITICAL_SECTION* cs);
void ZanLeaveLongjmpSafeCriticalSection(ZAN_CRITICAL_SECTION* cs);
// The closing part of the guarded entry (a test seam).
void ZanLongjmpSafeClose(void* cs);

}  // namespace ostrel::zan
