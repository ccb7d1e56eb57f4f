// The runtime's long jumps (zan_longjmp.cc), as the signal dispatcher, vfork
// and start-up use them.
#pragma once

#include <cstdint>

namespace ostrel::zan {

constexpr int kJumpWords = 16;
// What a handler's thread comes back to its dispatcher's jump point with:
// the handler left for a target outside it (the thread then goes on in the
// resume routine), or it moved the primary thread there.
constexpr int kDispatchMovedPrimary = 1;
constexpr int kDispatchLeft = 2;

// Runs the guards of the frames left and jumps to the buffer on the calling
// thread, the buffer's setjmp then returning value (1 for 0).
[[noreturn]] void ZanPlainJump(const uintptr_t* buffer, int value);
// At attach, on the primary thread: the cross-thread jump's lock and the
// end of the primary thread's stack.
void ZanInitLongjmp();
// In a fork child: the state of the cross-thread jump made the child's own
// (the stack end stays, at the same addresses).
void ZanReinitLongjmpInChild();
// Where a thread whose handler jumped out goes on once the dispatch ended:
// the routine that makes the jump stored in its signal record.
uint64_t ZanLongjmpResumeAddress();
// 0 keeps the default (200 ms).
void ZanSetLongjmpUnblockDelay(unsigned milliseconds);
// Moves the primary thread to the buffer (saved on its stack); false when
// it could not be held or redirected.
bool ZanLongjmpIntoPrimaryThread(const uintptr_t* buffer, int value);

}  // namespace ostrel::zan

extern "C" {
int zan_setjmp(uintptr_t* buffer) __attribute__((returns_twice));
[[noreturn]] void zan_longjmp(uintptr_t* buffer, int value);
uintptr_t* zan_sigjmp_store_mask(uintptr_t* signal_buffer, int savemask);
[[noreturn]] void zan_siglongjmp(uintptr_t* signal_buffer, int value);
}
