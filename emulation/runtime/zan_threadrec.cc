// The thread signal record: per thread, the errno the runtime sets, the
// signal being dispatched on the thread, the standard-library bracket depth,
// the jump buffers of a long jump out of a handler, the overlapped record of
// pipe connects and the child whose end is being signalled.
//
// A record is made on first use, for threads the runtime did not start too,
// from the process heap (a thread that forks leave out of their copies has
// its own on its stack); the thread-local pointer holds kCreating while the
// allocation runs, so that an allocation that fails (and sets errno, which
// asks for the record) finds no record instead of recursing.
#include <cstdio>
#include <cstring>

#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"

namespace ostrel::zan {
namespace {

ZanThreadSignalRecord* const kCreating = reinterpret_cast<ZanThreadSignalRecord*>(~uintptr_t{0});

thread_local ZanThreadSignalRecord* t_record = nullptr;
// Whether the record is the thread's own rather than the heap's.
thread_local bool t_record_own = false;

}  // namespace

ZanThreadSignalRecord* ZanThreadRecord() {
  ZanThreadSignalRecord* r = t_record;
  if (r == kCreating) return nullptr;
  if (r) return r;
  t_record = kCreating;
  r = static_cast<ZanThreadSignalRecord*>(ZanProcessMalloc(sizeof(ZanThreadSignalRecord)));
  if (r) memset(r, 0, sizeof *r);
  t_record = r;
  return r;
}

ZanThreadSignalRecord* ZanRequireThreadRecord() {
  ZanThreadSignalRecord* r = ZanThreadRecord();
  if (!r) ZanAssertionFailed("NULL != ptr", "signal");
  return r;
}

void ZanUseThreadRecord(ZanThreadSignalRecord* record) {
  memset(record, 0, sizeof *record);
  t_record = record;
  t_record_own = true;
}

void ZanFreeThreadRecord() {
  ZanThreadSignalRecord* r = t_record;
  t_record = nullptr;
  if (t_record_own) {
    t_record_own = false;
    return;
  }
  if (r && r != kCreating) ZanProcessFree(r);
}

[[noreturn]] void ZanAssertionFailed(const char* expression, const char* source) {
  fprintf(stderr, "assertion failed: %s (%s)\n", expression, source);
  fflush(stderr);
  ZanExitBySignal(3);
}

}  // namespace ostrel::zan

using namespace ostrel::zan;

extern "C" {

void* ZanGetThreadSignalRecord(void) { return ZanThreadRecord(); }

void ZanSetCurrentSignal(int s) { ZanRequireThreadRecord()->current_signal = s; }

void ZanClearCurrentSignal(void) { ZanSetCurrentSignal(0); }

// A thread without a record dispatches nothing.
int ZanQueryCurrentSignal(void) {
  ZanThreadSignalRecord* r = t_record;
  return r && r != kCreating ? r->current_signal : 0;
}

void ZanSetReapedChild(void* child) { ZanRequireThreadRecord()->reaped_child = child; }

void* ZanQueryReapedChild(void) { return ZanRequireThreadRecord()->reaped_child; }

void* ZanGetThreadOverlapped(void) { return &ZanRequireThreadRecord()->overlapped; }

}  // extern "C"
