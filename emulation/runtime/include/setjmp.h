/* Long jumps of the runtime. This header stands in for the C library's
   setjmp.h: that library hides the pointers its buffers hold, while the
   runtime must read where a buffer was saved (to tell a jump out of a
   signal handler, or into the primary thread from another thread, from a
   plain one). A buffer is 16 words: word 0 the frame pointer, word 4 the
   stack pointer, word 5 the resume address, the others the registers the
   caller keeps. A signal buffer: word 0 whether the mask was saved, word 1
   the mask, words 2..17 a buffer. */
#pragma GCC system_header
#ifndef ZAN_SETJMP_H
#define ZAN_SETJMP_H
#include "zan_sys.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long jmp_buf[16];
typedef unsigned long sigjmp_buf[18];

extern int setjmp(jmp_buf env) ZAN_NOTHROW __asm__("zan_setjmp") __attribute__((__returns_twice__));
extern int _setjmp(jmp_buf env) ZAN_NOTHROW __asm__("zan_setjmp") __attribute__((__returns_twice__));
extern void longjmp(jmp_buf env, int value) __asm__("zan_longjmp") __attribute__((__noreturn__));
extern void _longjmp(jmp_buf env, int value) __asm__("zan_longjmp") __attribute__((__noreturn__));
/* Stores the mask (when savemask is non-zero) and gives the buffer part,
   on which sigsetjmp then runs setjmp in the caller's frame. */
extern unsigned long* _sigjmp_store_mask(sigjmp_buf env, int savemask) ZAN_NOTHROW
    __asm__("zan_sigjmp_store_mask");
#define sigsetjmp(env, savemask) setjmp(_sigjmp_store_mask((env), (savemask)))
extern void siglongjmp(sigjmp_buf env, int value) __asm__("zan_siglongjmp") __attribute__((__noreturn__));

#ifdef __cplusplus
}
#endif
#endif
