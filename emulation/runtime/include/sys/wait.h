/* sys/wait.h with the runtime's wait and waitpid. Their status word: a
   normal exit holds the code in bits 8..15; an end by a signal holds the
   signal in the low byte, bit 24 set and bit 25 for a core image. */
#pragma GCC system_header
#ifndef ZAN_SYS_WAIT_H
#define ZAN_SYS_WAIT_H
#include "../zan_sys.h"
#include_next <sys/wait.h>
extern __pid_t wait(int* status) __asm__("zan_wait");
extern __pid_t waitpid(__pid_t pid, int* status, int options) __asm__("zan_waitpid");
/* The BSD waits are waitpid (wait3 of any child); the runtime keeps no
   usage figures, so the usage record comes back zeroed. */
#ifdef __USE_MISC
struct rusage;
extern __pid_t wait3(int* status, int options, struct rusage* usage) ZAN_NOTHROW __asm__("zan_wait3");
extern __pid_t wait4(__pid_t pid, int* status, int options, struct rusage* usage) ZAN_NOTHROW
    __asm__("zan_wait4");
#endif
#if defined __USE_XOPEN || defined __USE_XOPEN2K8
extern int waitid(idtype_t which, __id_t id, siginfo_t* info, int options)
    __attribute__((__error__("waitid is not a call of the runtime; use waitpid")));
#endif
#undef WIFEXITED
#undef WEXITSTATUS
#undef WIFSIGNALED
#undef WTERMSIG
#undef WCOREDUMP
#undef WIFSTOPPED
#define WIFEXITED(status) (((status) & 0x7f) == 0)
#define WEXITSTATUS(status) (((status) >> 8) & 0xff)
#define WIFSIGNALED(status) (((status) & 0x7f) != 0)
#define WTERMSIG(status) ((status) & 0x7f)
#define WCOREDUMP(status) (((status) & 0x2000000) != 0)
#define WIFSTOPPED(status) 0
#endif
