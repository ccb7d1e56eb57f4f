/* Signals of the runtime: numbers 1..31, 32-bit signal sets (signal s is
   bit s - 1) and the action record (handler, mask, flags). This header
   stands in for the C library's own signal.h, whose numbers and types
   differ; the C library's set type keeps its name __sigset_t. */
#pragma GCC system_header
#ifndef ZAN_SIGNAL_H
#define ZAN_SIGNAL_H
#include "zan_sys.h"
#include <stdint.h>
#include <sys/types.h>
#include <sys/select.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGIOT SIGABRT
#define SIGEMT 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGBUS 10
#define SIGSEGV 11
#define SIGSYS 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGUSR1 16
#define SIGUSR2 17
#define SIGCHLD 18
#define SIGCLD SIGCHLD
#define SIGPWR 19
#define SIGWINCH 20
#define SIGURG 21
#define SIGPOLL 22
#define SIGIO SIGPOLL
#define SIGSTOP 23
#define SIGTSTP 24
#define SIGCONT 25
#define SIGTTIN 26
#define SIGTTOU 27
#define SIGVTALRM 28
#define SIGPROF 29
#define SIGXCPU 30
#define SIGXFSZ 31
#define NSIG 32
#define _NSIG NSIG

typedef void (*__sighandler_t)(int);
typedef __sighandler_t sighandler_t;
#define SIG_DFL ((__sighandler_t)0)
#define SIG_IGN ((__sighandler_t)1)
#define SIG_HOLD ((__sighandler_t)2)
#define SIG_ERR ((__sighandler_t)-1)

/* The C library's headers name their own set type sigset_t; programs over
   the runtime see the runtime's. */
#undef sigset_t
#define sigset_t zan_sigset_t
typedef uint32_t zan_sigset_t;
typedef int sig_atomic_t;

#define SA_ONSTACK 1
#define SA_RESETHAND 2
#define SA_NODEFER 4
#define SA_RESTART 8
/* The runtime raises SIGCHLD only when a child ends, never when one stops:
   asking for no stop reports asks for what it always does. */
#define SA_NOCLDSTOP 0
#define SA_ONESHOT SA_RESETHAND
#define SA_NOMASK SA_NODEFER

struct sigaction {
  __sighandler_t sa_handler;
  sigset_t sa_mask;
  int sa_flags;
};

#define SIG_BLOCK 1
#define SIG_UNBLOCK 2
#define SIG_SETMASK 3

/* The BSD vector: handler, mask in sigmask bits, flags. */
struct sigvec {
  __sighandler_t sv_handler;
  int sv_mask;
  int sv_flags;
};
#define SV_ONSTACK 1
#define SV_RESETHAND 2
#define SV_INTERRUPT 128

extern const char* const __sys_siglist_dll[];
#define sys_siglist __sys_siglist_dll

extern int raise(int s) ZAN_NOTHROW __asm__("zan_raise");
extern int kill(pid_t pid, int s) ZAN_NOTHROW __asm__("zan_kill");
/* killpg: kill of the group; group 0 is the caller's own. */
extern int killpg(pid_t group, int s) ZAN_NOTHROW __asm__("zan_killpg");
extern int sigemptyset(sigset_t* set) ZAN_NOTHROW __asm__("zan_sigemptyset");
extern int sigfillset(sigset_t* set) ZAN_NOTHROW __asm__("zan_sigfillset");
extern int sigaddset(sigset_t* set, int s) ZAN_NOTHROW __asm__("zan_sigaddset");
extern int sigdelset(sigset_t* set, int s) ZAN_NOTHROW __asm__("zan_sigdelset");
extern int sigismember(const sigset_t* set, int s) ZAN_NOTHROW __asm__("zan_sigismember");
extern int sigmask(int s) ZAN_NOTHROW __asm__("zan_sigmask");
extern __sighandler_t signal(int s, __sighandler_t disposition) ZAN_NOTHROW __asm__("zan_signal");
extern int sigaction(int s, const struct sigaction* act, struct sigaction* oact) ZAN_NOTHROW
    __asm__("zan_sigaction");
extern int sigprocmask(int how, const sigset_t* set, sigset_t* oset) ZAN_NOTHROW __asm__("zan_sigprocmask");
/* The runtime keeps one signal mask per process, not per thread (its
   signals are raised in the process, not at a thread): pthread_sigmask
   changes that mask and returns the error number instead of setting it. */
extern int pthread_sigmask(int how, const sigset_t* set, sigset_t* oset) ZAN_NOTHROW
    __asm__("zan_pthread_sigmask");
extern int sigblock(int mask) ZAN_NOTHROW __asm__("zan_sigblock");
extern int sigsetmask(int mask) ZAN_NOTHROW __asm__("zan_sigsetmask");
extern int sighold(int s) ZAN_NOTHROW __asm__("zan_sighold");
extern int sigrelse(int s) ZAN_NOTHROW __asm__("zan_sigrelse");
extern int sigignore(int s) ZAN_NOTHROW __asm__("zan_sigignore");
extern __sighandler_t sigset(int s, __sighandler_t disposition) ZAN_NOTHROW __asm__("zan_sigset");
extern int sigpending(sigset_t* set) ZAN_NOTHROW __asm__("zan_sigpending");
extern int sigsuspend(const sigset_t* set) __asm__("zan_sigsuspend");
extern int sigpause(int s) __asm__("zan_sigpause");
extern int sigvec(int s, const struct sigvec* vec, struct sigvec* ovec) ZAN_NOTHROW __asm__("zan_sigvec");
extern int psignal(int s, const char* text) __asm__("zan_psignal");

#ifdef __cplusplus
}
#endif
#endif
