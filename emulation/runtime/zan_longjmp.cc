// Long jumps of programs over the runtime: setjmp and longjmp of its own,
// the signal forms, the jump out of a signal handler through the
// dispatcher's jump point, and the jump that another thread's handler makes
// into the primary thread.
//
// A buffer holds, in 64-bit words: 0 the frame pointer, 1 rbx, 2 r12, 3
// r13, 4 the stack pointer as the caller of setjmp has it, 5 the resume
// address, 6 r14, 7 r15, 8 the thread's guard mark; 9..15 are unused. The C library's buffers hide
// their pointers, but the long jump must see where a buffer was saved:
// - on the primary thread outside a handler, or inside the handler that
//   saved the buffer, it is a plain jump;
// - out of a handler, the thread first goes back to the dispatcher's jump
//   point, which ends the dispatch (mask, counts) and lets the thread go on
//   in the resume routine, which makes the jump;
// - on another thread to a buffer of the primary thread's stack, the
//   primary thread is held, its resume address set to the dispatch point
//   and resumed there (the cross-thread jump); a buffer of any third stack
//   stops the process.
// A jump runs the guard records pushed since the setjmp and still open
// (zan_guard.h), those of the blocks it leaves, so a long-jump-safe section
// entered there is not left held; the platform calls it leaves (a wait)
// give back their registrations and handles first. The frame
// pointer is restored as saved, whatever it held, so a buffer is never
// rewritten in place.
#include <atomic>
#include <cstring>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_longjmp.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/process/exception.h"
#include "platform/process/memory.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

// setjmp saves the registers the caller keeps; the jump loads them and the
// stack pointer and goes on at the resume address with the value in eax (0
// becomes 1), the address read before the stack moves so that nothing
// landing below the new stack pointer can change it. The two entry stubs
// start a routine at an interrupted point: below the red zone, aligned as a
// call leaves the stack.
asm(R"(
  .pushsection .text
  .globl zan_setjmp
  .type zan_setjmp, @function
zan_setjmp:
  movq %rbp, 0(%rdi)
  movq %rbx, 8(%rdi)
  movq %r12, 16(%rdi)
  movq %r13, 24(%rdi)
  leaq 8(%rsp), %rdx
  movq %rdx, 32(%rdi)
  movq (%rsp), %rdx
  movq %rdx, 40(%rdi)
  movq %r14, 48(%rdi)
  movq %r15, 56(%rdi)
  pushq %rdi
  callq ostrel_zan_guard_mark@PLT
  popq %rdi
  movq %rax, 64(%rdi)
  xorl %eax, %eax
  ret
  .size zan_setjmp, .-zan_setjmp

  .globl ostrel_zan_jump
  .hidden ostrel_zan_jump
  .type ostrel_zan_jump, @function
ostrel_zan_jump:
  movl %esi, %eax
  testl %eax, %eax
  jnz 1f
  incl %eax
1:
  movq 0(%rdi), %rbp
  movq 8(%rdi), %rbx
  movq 16(%rdi), %r12
  movq 24(%rdi), %r13
  movq 48(%rdi), %r14
  movq 56(%rdi), %r15
  movq 40(%rdi), %rdx
  movq 32(%rdi), %rsp
  jmpq *%rdx
  .size ostrel_zan_jump, .-ostrel_zan_jump

  .globl ostrel_zan_longjmp_resume
  .hidden ostrel_zan_longjmp_resume
  .type ostrel_zan_longjmp_resume, @function
ostrel_zan_longjmp_resume:
  subq $128, %rsp
  andq $-16, %rsp
  callq ostrel_zan_longjmp_resume_c@PLT
  ud2
  .size ostrel_zan_longjmp_resume, .-ostrel_zan_longjmp_resume

  .globl ostrel_zan_dispatch_point
  .hidden ostrel_zan_dispatch_point
  .type ostrel_zan_dispatch_point, @function
ostrel_zan_dispatch_point:
  subq $128, %rsp
  andq $-16, %rsp
  callq ostrel_zan_dispatch_point_c@PLT
  ud2
  .size ostrel_zan_dispatch_point, .-ostrel_zan_dispatch_point
  .popsection
)");

extern "C" {
[[noreturn]] void ostrel_zan_jump(const uintptr_t* buffer, int value);
void ostrel_zan_longjmp_resume();
void ostrel_zan_dispatch_point();
[[noreturn]] __attribute__((visibility("hidden"))) void ostrel_zan_longjmp_resume_c();
__attribute__((visibility("hidden"))) uint64_t ostrel_zan_guard_mark();
[[noreturn]] __attribute__((visibility("hidden"))) void ostrel_zan_dispatch_point_c();
}

namespace ostrel::zan {
namespace {

constexpr DWORD kEventLongjmp = 0x80000BC3;
constexpr DWORD kEventRegionQuery = 0xC0000FE1;
constexpr DWORD kEventForeignBuffer = 0xC0000FE4;
constexpr int kStackWord = 4;
constexpr int kGuardWord = 8;
constexpr DWORD kDefaultUnblockDelay = 200;
constexpr int kHoldTries = 10000;  // of 1 ms

// The cross-thread jump: one at a time; the buffer and value the primary
// thread takes at the dispatch point, and the event it sets once it has.
CRITICAL_SECTION g_cross_lock OSTREL_FORK_STATE;
bool g_cross_lock_made OSTREL_FORK_STATE = false;
uintptr_t g_cross_buffer[kJumpWords];
int g_cross_value = 0;
HANDLE g_jump_done OSTREL_FORK_STATE = nullptr;
// An address in the primary thread's stack, taken at the start, and the
// end of its region, asked for at the first jump that needs it (the top of
// that stack never moves; reading the process's map at every start cost
// more than the rare jump that uses it).
uintptr_t g_primary_stack_address = 0;
std::atomic<uintptr_t> g_primary_stack_end{0};
DWORD g_unblock_delay = kDefaultUnblockDelay;

// The end of the memory region holding address; 0 when it cannot be asked.
uintptr_t region_end(uintptr_t address) {
  MEMORY_BASIC_INFORMATION info;
  if (VirtualQueryEx(GetCurrentProcess(), reinterpret_cast<void*>(address), &info, sizeof info) == 0) {
    ZAN_LOG_EVENT(kEventRegionQuery, kLogInt, static_cast<int>(GetLastError()), kLogInt, static_cast<int>(g_pid));
    return 0;
  }
  return reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
}

bool is_primary_thread() { return GetCurrentThreadId() == ZanGetPrimaryThreadId(); }

// A jump on the calling thread: out of a handler through the dispatcher's
// jump point, else plain.
[[noreturn]] void jump_on_this_thread(const uintptr_t* buffer, int value) {
  ZanThreadSignalRecord* own = ZanThreadRecord();
  if (own && own->current_signal != 0) {
    // A buffer saved inside the running handler lies between the stack
    // pointer now and the dispatcher's jump point.
    uintptr_t target = buffer[kStackWord];
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    if (target < own->dispatch_jump[kStackWord] && target >= here) ZanPlainJump(buffer, value);
    memcpy(own->longjmp_target, buffer, sizeof own->longjmp_target);
    own->longjmp_value = value;
    ZanPlainJump(own->dispatch_jump, kDispatchLeft);
  }
  ZanPlainJump(buffer, value);
}

}  // namespace

void ZanPlainJump(const uintptr_t* buffer, int value) {
  // The platform calls left (a wait another thread's jump moved the
  // primary thread out of) give back what they hold, then the guards of
  // the blocks left run.
  thread_abandon_calls(reinterpret_cast<const void*>(buffer[kStackWord]));
  ZanRunGuardsAfter(buffer[kGuardWord]);
#if defined(__SANITIZE_ADDRESS__)
  // Built with the address sanitizer (tests of this source): the frames
  // left lose their marks, as the sanitizer's own longjmp does.
  __asan_handle_no_return();
#endif
  ostrel_zan_jump(buffer, value);
}

void ZanInitLongjmp() {
  if (!g_cross_lock_made) {
    InitializeCriticalSection(&g_cross_lock);
    g_cross_lock_made = true;
  }
  g_primary_stack_address = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  g_primary_stack_end.store(0, std::memory_order_relaxed);
}

void ZanReinitLongjmpInChild() {
  // Only the forking thread goes on in the child: a jump another thread
  // had under way at the copy does not, so its lock is made anew; the
  // jump-done event, the parent's object, is left to it and the child
  // makes its own on its first jump.
  InitializeCriticalSection(&g_cross_lock);
  g_cross_lock_made = true;
  g_jump_done = nullptr;
}

uint64_t ZanLongjmpResumeAddress() { return reinterpret_cast<uint64_t>(&ostrel_zan_longjmp_resume); }

void ZanSetLongjmpUnblockDelay(unsigned milliseconds) {
  g_unblock_delay = milliseconds ? milliseconds : kDefaultUnblockDelay;
}

bool ZanLongjmpIntoPrimaryThread(const uintptr_t* buffer, int value) {
  HANDLE primary = ZanPrimaryThreadHandle();
  if (!primary || !g_cross_lock_made) return false;
  EnterCriticalSection(&g_cross_lock);
  if (!g_jump_done) g_jump_done = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  if (!g_jump_done) {
    LeaveCriticalSection(&g_cross_lock);
    return false;
  }
  memcpy(g_cross_buffer, buffer, sizeof g_cross_buffer);
  g_cross_value = value;
  ResetEvent(g_jump_done);
  // A primary thread inside an add-in's blocking socket call gives it up
  // first.
  ZanPulseBlockingSocketEvent();
  ZanWaitBlockingSocketEvent(g_unblock_delay);
  // Held while it holds none of the runtime's locks.
  if (!ZanSafeSuspendThread(primary)) {
    LeaveCriticalSection(&g_cross_lock);
    return false;
  }
  // SuspendThread gives up waiting for a busy machine to stop the thread
  // after a while; it stops once it runs again, held by the count.
  CONTEXT context = {};
  context.ContextFlags = CONTEXT_ALL;
  bool moved = false;
  for (int i = 0; i < kHoldTries && !moved; ++i) {
    moved = GetThreadContext(primary, &context) != FALSE;
    if (!moved && GetLastError() != ERROR_GEN_FAILURE) break;
    if (!moved) Sleep(1);
  }
  if (moved) {
    context.Rip = reinterpret_cast<uint64_t>(&ostrel_zan_dispatch_point);
    moved = SetThreadContext(primary, &context) != FALSE;
  }
  if (!moved) {
    ResumeThread(primary);
    LeaveCriticalSection(&g_cross_lock);
    return false;
  }
  // Every attempt pulses the interrupt event, so an interruptible wait the
  // thread is in returns; the later resumes alert it too.
  bool first = true;
  for (;;) {
    PulseEvent(ZanInterruptEvent());
    bool resumed = first ? ResumeThread(primary) != 0xFFFFFFFFu : ZanResumeThreadFully(primary, 1) != 0;
    first = false;
    if (!resumed) break;
    if (WaitForSingleObject(g_jump_done, 5) == WAIT_OBJECT_0) break;
  }
  LeaveCriticalSection(&g_cross_lock);
  return true;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

uint64_t ostrel_zan_guard_mark() { return ZanGuardMark(); }

// The thread ended a dispatch whose handler jumped out of it: the jump
// stored in its record is made now.
void ostrel_zan_longjmp_resume_c() {
  ZanThreadSignalRecord* own = ZanRequireThreadRecord();
  uintptr_t buffer[kJumpWords];
  memcpy(buffer, own->longjmp_target, sizeof buffer);
  ZanPlainJump(buffer, own->longjmp_value);
}

// The primary thread, redirected here by another thread's jump: the jump
// is taken over (copied before the other thread may start the next one),
// and made by the runtime's jump, so a handler the primary thread was in is
// left through its dispatcher.
void ostrel_zan_dispatch_point_c() {
  uintptr_t buffer[kJumpWords];
  memcpy(buffer, g_cross_buffer, sizeof buffer);
  int value = g_cross_value;
  SetEvent(g_jump_done);
  ZanReleaseSharedMemoryAccess();
  zan_longjmp(buffer, value);
  panic("LongjmpDispatchPoint longjmp failed");
}

void zan_longjmp(uintptr_t* buffer, int value) {
  ZAN_LOG_EVENT(kEventLongjmp, kLogInt, static_cast<int>(g_pid));
  if (is_primary_thread()) jump_on_this_thread(buffer, value);
  uintptr_t target = region_end(buffer[kStackWord]);
  uintptr_t primary_end = g_primary_stack_end.load(std::memory_order_relaxed);
  if (primary_end == 0 && g_primary_stack_address != 0) {
    primary_end = region_end(g_primary_stack_address);
    g_primary_stack_end.store(primary_end, std::memory_order_relaxed);
  }
  if (primary_end == 0) panic("Primary Thread stack is 0");
  if (target != 0 && target == primary_end) {
    if (!ZanLongjmpIntoPrimaryThread(buffer, value)) panic("Unable to move the primary thread to its jump buffer");
    ZanThreadSignalRecord* own = ZanThreadRecord();
    if (own && own->current_signal != 0) ZanPlainJump(own->dispatch_jump, kDispatchMovedPrimary);
    // longjmp never returns to a program: a thread outside a handler that
    // moved the primary thread ends.
    ZanExitThread(0);
  }
  uintptr_t here = region_end(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  if (target != 0 && target == here) jump_on_this_thread(buffer, value);
  ZAN_LOG_EVENT(kEventForeignBuffer, kLogString, "longjmp", kLogInt, static_cast<int>(g_pid));
  panic("The supplied jumpbuf was not built in this thread");
}

uintptr_t* zan_sigjmp_store_mask(uintptr_t* signal_buffer, int savemask) {
  if (savemask) {
    uint32_t mask = 0;
    zan_sigprocmask(1, nullptr, &mask);
    signal_buffer[0] = 1;
    signal_buffer[1] = mask;
  } else {
    signal_buffer[0] = 0;
  }
  return signal_buffer + 2;
}

void zan_siglongjmp(uintptr_t* signal_buffer, int value) {
  if (signal_buffer[0]) {
    uint32_t mask = static_cast<uint32_t>(signal_buffer[1]);
    zan_sigprocmask(3, &mask, nullptr);
  }
  zan_longjmp(signal_buffer + 2, value);
}

}  // extern "C"
