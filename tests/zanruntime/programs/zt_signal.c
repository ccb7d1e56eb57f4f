/* Signals within one process, by argument:
   "masks": blocked signals become pending and are delivered in ascending
   order when unblocked; SIGKILL cannot be blocked; sigsuspend with a
   pending signal returns at once; a reset-on-delivery action runs once.
   The same lines come from the native build. "zan" adds what only the
   runtime defines (raise and kill arguments, signal's reset, sigset on a
   held signal, the sigvec mapping, psignal).
   "wait SECONDS [restart]": a SIGUSR1 handler, "ready", then sleep;
   "pause": a SIGUSR1 handler, "ready", then pause.
   "quit", "segv", "divide", "fdivide", "illegal": default ends.
   "record": the thread signal records of two threads handling signals at
   once, of a nested handler and of a thread the runtime did not start.
   "ticks N...": durations in 100 ns units as ticks.
   "sigchld PROGRAM": signal() and sigaction() of SIGCHLD while an ended
   child of PROGRAM waits to be reaped, and after.
   "stop-printing": the primary thread prints without end while a second
   thread stops it 20 times with SIGTSTP, whose handler prints too, and
   lets it go on with SIGCONT; "done 20" when all went through.
   "stop-reading": the same once while the primary thread waits in fgets
   on a pipe, which the second thread then feeds.
   "stop": "ready", then ticks on the primary thread; SIGTSTP and SIGUSR1
   handlers print "handler NAME". */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<zan.h>)
#include <zan.h>
#define ZAN 1
#endif

static const char* name_of(int s) {
  switch (s) {
    case SIGINT: return "SIGINT";
    case SIGUSR1: return "SIGUSR1";
    case SIGUSR2: return "SIGUSR2";
    case SIGTERM: return "SIGTERM";
    case SIGALRM: return "SIGALRM";
    case SIGTSTP: return "SIGTSTP";
    case SIGCHLD: return "SIGCHLD";
    default: return "other";
  }
}

static char seen[256];
static void note(int s) {
  strcat(seen, " ");
  strcat(seen, name_of(s));
}

/* Written with one write: a handler may run while the interrupted code is
   inside printf, whose stream lock it must not wait for. */
static void handler(int s) {
  char line[64] = "handler ";
  strncat(line, name_of(s), sizeof line - strlen(line) - 2);
  strcat(line, "\n");
  if (write(1, line, strlen(line)) < 0) _exit(3);
}

/* Stops of a printing primary thread: the handler prints to the stream
   that the stopped thread was printing to. */
static volatile int handled = 0;
static volatile int printing_done = 0;
static void printing_handler(int s) {
  printf("handler %s %d\n", name_of(s), handled + 1);
  fflush(stdout);
  handled = handled + 1;
}

static int feed = -1;
static void* stopper(void* parameter) {
  int rounds = (int)(long)parameter;
  /* A reader is let reach its read first. */
  if (feed >= 0) usleep(100000);
  for (int round = 0; round < rounds; ++round) {
    kill(getpid(), SIGTSTP);
    /* Generous: a handler that cannot print never counts. */
    for (int waited = 0; handled <= round; ++waited) {
      if (waited > 20000) {
        if (write(2, "handler stuck\n", 14) < 0) _exit(5);
        _exit(4);
      }
      usleep(1000);
    }
    kill(getpid(), SIGCONT);
    usleep(2000);
  }
  if (feed >= 0 && write(feed, "fed\n", 4) != 4) _exit(6);
  printing_done = 1;
  return NULL;
}

static void install(int s, void (*h)(int), int flags) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = h;
  sigemptyset(&a.sa_mask);
  a.sa_flags = flags;
  sigaction(s, &a, NULL);
}

static void masks(void) {
  install(SIGINT, note, 0);
  install(SIGUSR1, note, 0);
  install(SIGUSR2, note, 0);
  sigset_t block, pending, old;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR2);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGKILL);
  sigprocmask(SIG_BLOCK, &block, &old);
  sigset_t now;
  sigprocmask(SIG_BLOCK, NULL, &now);
  printf("kill blocked %d usr1 blocked %d\n", sigismember(&now, SIGKILL), sigismember(&now, SIGUSR1));
  raise(SIGUSR2);
  raise(SIGINT);
  raise(SIGUSR1);
  sigpending(&pending);
  printf("pending int %d usr1 %d usr2 %d term %d seen [%s]\n", sigismember(&pending, SIGINT),
         sigismember(&pending, SIGUSR1), sigismember(&pending, SIGUSR2), sigismember(&pending, SIGTERM), seen);
  sigprocmask(SIG_SETMASK, &old, NULL);
  printf("unblocked seen [%s]\n", seen);
  seen[0] = 0;
  /* sigsuspend with a signal pending that the set unblocks. */
  sigprocmask(SIG_BLOCK, &block, NULL);
  raise(SIGUSR1);
  sigset_t empty;
  sigemptyset(&empty);
  errno = 0;
  int r = sigsuspend(&empty);
  printf("sigsuspend %d EINTR %d seen [%s]\n", r, errno == EINTR, seen);
  sigprocmask(SIG_SETMASK, &old, NULL);
  seen[0] = 0;
  /* An action that resets on delivery runs once. */
  install(SIGUSR2, note, SA_RESETHAND);
  raise(SIGUSR2);
  struct sigaction after;
  sigaction(SIGUSR2, NULL, &after);
  printf("reset seen [%s] now default %d\n", seen, after.sa_handler == SIG_DFL);
  /* SIGKILL's action can be read, not set. */
  struct sigaction k;
  printf("kill read %d set %d\n", sigaction(SIGKILL, NULL, &k), sigaction(SIGKILL, &k, NULL));
}

#ifdef ZAN
static volatile int end_thread = -1;

static unsigned long waiter(void* parameter) {
  int me = (int)(long)parameter;
  while (end_thread != me) nap(10);
  return 0;
}

/* Alerts the primary thread twice, 100 ms apart. */
static unsigned long alerter(void* parameter) {
  (void)parameter;
  for (int i = 0; i < 2; ++i) {
    nap(100);
    ZanAlertThread(ZanGetPrimaryThread(), NULL);
  }
  return 0;
}

/* The interruptible wait over the runtime's thread handles: 63 handles and
   the interrupt event fit, 64 do not; an ended thread gives its index; an
   alert of the waiting thread ends a wait for a handle and a plain sleep
   with EINTR. */
static void waits(void) {
  void* threads[64];
  for (int i = 0; i < 64; ++i) threads[i] = ZanCreateThread(NULL, 0, waiter, (void*)(long)i, 0, NULL);
  printf("63 timeout %d\n", ZanWaitForMultipleHandlesArray(0, 63, threads));
  errno = 0;
  int r = ZanWaitForMultipleHandlesArray(0, 64, threads);
  printf("64 %d errno %d\n", r, errno);
  end_thread = 40;
  printf("ended %d\n", ZanWaitForMultipleHandlesArray(30000, 63, threads));
  printf("varargs %d\n", ZanWaitForMultipleHandles(30000, 2, threads[0], threads[40]));
  printf("primary %d\n", ZanWaitForMultipleHandles(0, 1, ZanGetPrimaryThread()));
  void* a = ZanCreateThread(NULL, 0, alerter, NULL, 0, NULL);
  errno = 0;
  int handle_r = ZanWaitForMultipleHandles(5000, 1, threads[1]);
  int handle_e = errno;
  errno = 0;
  int sleep_r = ZanWaitForMultipleHandles(5000, 0);
  printf("alerted %d %d sleep %d %d\n", handle_r, handle_e == EINTR, sleep_r, errno == EINTR);
  ZanWaitForMultipleHandles(5000, 1, a);
}

/* exit that cannot finish: an exit handler that never returns. */
static void stuck_handler(void) {
  printf("stuck\n");
  fflush(stdout);
  for (;;) pause();
}

/* The process-table dump of this process, with one handler and one
   ignored signal; a slot out of range prints nothing. */
static void dump(void) {
  install(SIGUSR1, handler, 0);
  signal(SIGINT, SIG_IGN);
  int pids[556];
  int slot = -1;
  ZanEnumZRProcesses(pids, 556);
  for (int i = 0; i < 556; ++i)
    if (pids[i] == getpid()) slot = i;
  ZanDumpProcessTableEntry(stdout, slot);
  printf("out of range %d %d\n", ZanDumpProcessTableEntry(stdout, 556), ZanDumpProcessTableEntry(stdout, -1));
  ZanDumpBasicProcessInformation(stdout, slot, 1);
  /* 2021-07-01 12:00:00 UTC as a file time. */
  uint64_t units = 1625140800ull * 10000000ull + 116444736000000000ull;
  time_t t = 0;
  int ok = ZanFileTimeToUnixTime(&units, &t);
  printf("filetime %d %ld\n", ok, (long)t);
}

static int nested = 0;
static void raise_again(int s) {
  note(s);
  if (!nested++) raise(s);
}

static volatile int in_usr1, in_usr2, usr1_done, usr2_done;
static int current_in[2], errno_in[2];
static void* record_of[2];
static void* overlapped_of[2];

/* SIGUSR1's handler on the primary thread and SIGUSR2's on a second
   thread, both running at once. */
static void both(int s) {
  int me = s == SIGUSR1 ? 0 : 1;
  if (me == 0) in_usr1 = 1;
  else in_usr2 = 1;
  ZanSetErrno(me == 0 ? 33 : 34);
  while (!in_usr1 || !in_usr2) nap(1);
  current_in[me] = ZanQueryCurrentSignal();
  errno_in[me] = ZanQueryErrno();
  record_of[me] = ZanGetThreadSignalRecord();
  overlapped_of[me] = ZanGetThreadOverlapped();
  if (me == 0) usr1_done = 1;
  else usr2_done = 1;
  while (!usr1_done || !usr2_done) nap(1);
}

static int reaped_in_thread = -1, current_after_in_thread = -1;

static unsigned long raise_usr2(void* parameter) {
  (void)parameter;
  raise(SIGUSR2);
  current_after_in_thread = ZanQueryCurrentSignal();
  reaped_in_thread = ZanQueryReapedChild() != NULL;
  return 0;
}

static int outer_before = -1, inner = -1, outer_after = -1;
static void nested_inner(int s) {
  (void)s;
  inner = ZanQueryCurrentSignal();
}
static void nested_outer(int s) {
  (void)s;
  outer_before = ZanQueryCurrentSignal();
  raise(SIGUSR2);
  outer_after = ZanQueryCurrentSignal();
}

static int foreign_errno = -1, foreign_record = -1;
static void* foreign(void* parameter) {
  (void)parameter;
  ZanSetErrno(7);
  foreign_errno = ZanQueryErrno();
  foreign_record = ZanGetThreadSignalRecord() != NULL;
  return NULL;
}

static void records(void) {
  install(SIGUSR1, both, 0);
  install(SIGUSR2, both, 0);
  int child = 5;
  ZanSetReapedChild(&child);
  void* thread = ZanCreateThread(NULL, 0, raise_usr2, NULL, 0, NULL);
  raise(SIGUSR1);
  while (ZanWaitForMultipleHandles(30000, 1, thread) == -1) {
  }
  printf("current %d %d errno %d %d records differ %d overlapped differ %d\n", current_in[0], current_in[1],
         errno_in[0], errno_in[1], record_of[0] != record_of[1], overlapped_of[0] != overlapped_of[1]);
  printf("after: main %d thread %d; reaped main %d thread %d\n", ZanQueryCurrentSignal(), current_after_in_thread,
         ZanQueryReapedChild() == &child, reaped_in_thread);
  install(SIGUSR1, nested_outer, 0);
  install(SIGUSR2, nested_inner, 0);
  raise(SIGUSR1);
  printf("nested: outer %d inner %d outer after inner %d\n", outer_before, inner, outer_after);
  pthread_t t;
  pthread_create(&t, NULL, foreign, NULL);
  pthread_join(t, NULL);
  printf("foreign thread: errno %d record %d\n", foreign_errno, foreign_record);
}

/* The C library's own waitid, on purpose: the child below is the C
   library's, started by posix_spawn outside the runtime. */
extern int host_waitid(idtype_t which, id_t id, siginfo_t* info, int options) __asm__("waitid");

static void sigchld(const char* program) {
  extern char** environ;
  char* args[] = {(char*)program, NULL};
  pid_t pid;
  if (posix_spawn(&pid, program, NULL, NULL, args, environ) != 0) return;
  siginfo_t si;
  if (host_waitid(P_PID, (id_t)pid, &si, WEXITED | WNOWAIT) != 0) return;
  seen[0] = 0;
  install(SIGCHLD, note, 0);
  printf("sigaction seen [%s]\n", seen);
  install(SIGCHLD, SIG_DFL, 0);
  signal(SIGCHLD, note);
  printf("signal seen [%s]\n", seen);
  signal(SIGCHLD, SIG_DFL);
  waitpid(pid, NULL, 0);
  seen[0] = 0;
  signal(SIGCHLD, note);
  printf("reaped seen [%s]\n", seen);
}

static void zan_only(void) {
  errno = 0;
  int r0 = raise(0), e0 = errno;
  errno = 0;
  int r32 = raise(32);
  printf("raise0 %d %d raise32 %d %d\n", r0, e0, r32, errno);
  errno = 0;
  int k = kill(getpid(), 32);
  printf("kill32 %d %d\n", k, errno);
  printf("kill self0 %d\n", kill(getpid(), 0));
  errno = 0;
  k = kill(99999999, SIGTERM);
  printf("kill unknown %d %d\n", k, errno);
  seen[0] = 0;
  signal(SIGUSR1, note);
  raise(SIGUSR1);
  printf("signal resets %d\n", signal(SIGUSR1, SIG_IGN) == SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
  sighold(SIGUSR2);
  raise(SIGUSR2);
  printf("sigset on held %ld seen [%s]\n", (long)sigset(SIGUSR2, note), seen);
  struct sigvec v = {note, sigmask(SIGINT), 0}, o;
  sigvec(SIGUSR1, &v, NULL);
  struct sigaction a;
  sigaction(SIGUSR1, NULL, &a);
  printf("sigvec 0 -> flags %d mask int %d\n", a.sa_flags, sigismember(&a.sa_mask, SIGINT));
  v.sv_flags = SV_INTERRUPT | SV_RESETHAND;
  sigvec(SIGUSR1, &v, &o);
  sigaction(SIGUSR1, NULL, &a);
  printf("sigvec 130 -> flags %d, old back %d\n", a.sa_flags, o.sv_flags);
  printf("psignal40 %d\n", psignal(40, "x"));
  fflush(stdout);
  psignal(SIGTERM, "t");
  psignal(SIGINT, NULL);
  errno = 0;
  int nr = nap(-1);
  printf("nap -1 %d %d\n", nr, errno);
  int pids[556];
  pids[0] = 77;
  printf("enum %d untouched %d\n", ZanEnumZRProcesses(pids, 100), pids[0] == 77);
  /* Raised again inside its own handler: pending until the next change of
     the mask, not delivered when the handler returns. */
  seen[0] = 0;
  install(SIGUSR2, raise_again, 0);
  raise(SIGUSR2);
  sigset_t pending, none;
  sigpending(&pending);
  printf("nested seen [%s] pending %d\n", seen, sigismember(&pending, SIGUSR2));
  sigemptyset(&none);
  sigprocmask(SIG_BLOCK, &none, NULL);
  printf("after mask change seen [%s]\n", seen);
}
#endif

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (strcmp(mode, "masks") == 0) {
    masks();
#ifdef ZAN
  } else if (strcmp(mode, "zan") == 0) {
    zan_only();
  } else if (strcmp(mode, "dump") == 0) {
    dump();
  } else if (strcmp(mode, "waits") == 0) {
    waits();
  } else if (strcmp(mode, "record") == 0) {
    records();
  } else if (strcmp(mode, "sigchld") == 0 && argc > 2) {
    sigchld(argv[2]);
  } else if (strcmp(mode, "ticks") == 0) {
    for (int i = 2; i < argc; ++i) {
      uint64_t units = strtoull(argv[i], NULL, 0);
      printf("%ld\n", ZanFileTimeToTicks(&units));
    }
  } else if (strcmp(mode, "stuck") == 0) {
    atexit(stuck_handler);
    exit(0);
#endif
  } else if (strcmp(mode, "wait") == 0 && argc > 2) {
    install(SIGUSR1, handler, argc > 3 ? SA_RESTART : 0);
    printf("ready\n");
    errno = 0;
    unsigned left = sleep((unsigned)atoi(argv[2]));
    printf("sleep %u EINTR %d\n", left, errno == EINTR);
  } else if (strcmp(mode, "pause") == 0) {
    install(SIGUSR1, handler, SA_RESTART);
    printf("ready\n");
    errno = 0;
    int r = pause();
    printf("pause %d EINTR %d\n", r, errno == EINTR);
  } else if (strcmp(mode, "alarm") == 0) {
    alarm(5);
    sleep(1);
    /* What is left of the 5 s after a sleep of 1 s: 4, or less when the
       machine was slow to wake the sleeper. */
    unsigned left = alarm(2);
    printf("alarm left 1..4 %d\n", left >= 1 && left <= 4);
    install(SIGALRM, handler, 0);
    alarm(1);
    errno = 0;
    int r = pause();
    printf("pause %d EINTR %d\n", r, errno == EINTR);
  } else if (strcmp(mode, "quit") == 0) {
    raise(SIGQUIT);
  } else if (strcmp(mode, "segv-ignored") == 0) {
    /* Ignored: a raised SIGSEGV is dropped, a real fault still ends it. */
    signal(SIGSEGV, SIG_IGN);
    raise(SIGSEGV);
    printf("raised\n");
    volatile int* p = NULL;
    *p = 1;
  } else if (strcmp(mode, "segv-raised") == 0) {
    raise(SIGSEGV);
  } else if (strcmp(mode, "segv") == 0) {
    volatile int* p = NULL;
    *p = 1;
  } else if (strcmp(mode, "divide") == 0) {
    volatile int n = 7, zero = 0;
    printf("%d\n", n / zero);
  } else if (strcmp(mode, "fdivide") == 0) {
    /* Only division by zero traps: an invalid operation and an overflow
       give their values. */
    volatile double zero = 0.0, big = 1e308;
    volatile double nan_value = zero / zero, inf_value = big * 10;
    printf("masked %d %d\n", nan_value != nan_value, inf_value > big);
    fflush(stdout);
    volatile double one = 1.0;
    printf("%f\n", one / zero);
  } else if (strcmp(mode, "illegal") == 0) {
    __asm__ volatile("ud2");
  } else if (strcmp(mode, "stop-printing") == 0) {
    install(SIGTSTP, printing_handler, 0);
    pthread_t thread;
    if (pthread_create(&thread, NULL, stopper, (void*)20L) != 0) return 3;
    /* Nothing to print, but every call holds the stream while it runs. */
    static const char* volatile nothing = "";
    while (!printing_done) printf("%s", nothing);
    pthread_join(thread, NULL);
    printf("done %d\n", handled);
  } else if (strcmp(mode, "stop-reading") == 0) {
    install(SIGTSTP, printing_handler, 0);
    int p[2];
    if (pipe(p) != 0 || dup2(p[0], 0) != 0) return 3;
    feed = p[1];
    pthread_t thread;
    if (pthread_create(&thread, NULL, stopper, (void*)1L) != 0) return 3;
    char line[16] = "";
    char* got = fgets(line, sizeof line, stdin);
    pthread_join(thread, NULL);
    printf("read %s", got ? line : "nothing\n");
  } else if (strcmp(mode, "stop") == 0) {
    /* Ticks on the primary thread while a SIGTSTP handler is installed;
       a SIGUSR1 handler prints while the primary thread is stopped. */
    install(SIGTSTP, handler, 0);
    install(SIGUSR1, handler, 0);
    printf("ready\n");
    for (unsigned long n = 0;; ++n) {
      printf("tick %lu\n", n);
      usleep(20000);
    }
  } else if (strcmp(mode, "idle") == 0) {
    printf("ready\n");
    for (;;) sleep(1);
  }
  return 0;
}
