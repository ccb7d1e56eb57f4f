/* What only the runtime's fork has.
   "thread": fork from a thread other than the primary one is refused with
   ENOSYS, and no child is made.
   "slow": a child that is not ready within the set-up delay (the test sets
   ZAN_FORK_CHILD_SETUP_DELAY) makes fork fail with EAGAIN; the parent then
   reaps the child, killed, or (ZAN_DO_NOT_KILL_CHILD_ON_FORK_FAILURE) run
   on and exited.
   "dying": as "slow", with a child slower than the set-up delay the test
   sets, which the test kills while it sets itself up.
   "hold": the child prints its pid and waits to be killed; the parent
   reports its end.
   "ends": the parent prints the child's pid and reports its end; the child
   ends at once by _exit(4).
   "orphan": the child, slowed by the test hook, becomes ready after its
   parent was killed (the test kills the parent once the child exists),
   and runs on: it writes its line and ends.
   "heap": a child whose application heap is damaged (a block's header
   overwritten) calls fork, which ends it with SIGSEGV before any copy; the
   parent reports its end.
   "hostchild": the child execs the host program /bin/sleep (the test puts
   one in the drive root) for 30 seconds; the parent prints its pid and
   ends without waiting.
   "twowaiters": a thread waits for the child by its pid while the primary
   thread waits for any child: one of them takes it with its status, the
   other is told ECHILD, and neither waits on.
   "twopids": two threads wait at once, each for a child of its own by its
   pid; the later child ends first, then the earlier one: each waiter gets
   its own child with its status.
   "readblocked": the child, with no handler, prints its pid and blocks in a
   read of a pipe that nothing is written to; the parent reports its end
   (the test sends it host signals).
   "pausehandler": the child sets a handler of SIGUSR1 (no SA_RESTART),
   prints its pid and waits in pause; once a signal ends the wait it prints
   pause's result and whether the handler ran, and exits 5.
   "spinning": the child runs a loop from the return of fork on, with no
   call (bounded: it exits 6 should the count run out); the parent prints
   its pid and reports its end (the test sends it a host signal).
   "spinhandler": the child sets a handler of SIGUSR1, prints its pid and
   runs a loop with no call until the handler has run, then prints so and
   exits 5.
   "waitintr": with a handler of SIGUSR1 (no SA_RESTART), the parent waits
   for its child by its pid while the child sends it SIGUSR1 until the
   parent writes to a pipe: the wait ends with EINTR, the parent writes,
   and waits again (past further EINTRs) for the child's exit 7; a third
   wait is told ECHILD. */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zan.h>

#include "zt_modes.h"

static void report(const char* what, int pid) {
  int status = 0;
  int got = waitpid(pid, &status, 0);
  if (got < 0) {
    printf("%s waitpid -1 %d\n", what, errno);
    return;
  }
  if (WIFEXITED(status)) printf("%s exited %d\n", what, WEXITSTATUS(status));
  else printf("%s killed by %d\n", what, WTERMSIG(status));
}

static int forked_from_thread = -2, thread_errno;

static void* fork_in_thread(void* unused) {
  (void)unused;
  errno = 0;
  forked_from_thread = fork();
  thread_errno = errno;
  if (forked_from_thread == 0) _exit(0);
  return NULL;
}

static int thread(void) {
  pthread_t t;
  if (pthread_create(&t, NULL, fork_in_thread, NULL) != 0) return 1;
  pthread_join(t, NULL);
  printf("thread fork %d %d\n", forked_from_thread, thread_errno);
  errno = 0;
  int waited = wait(NULL);
  printf("children %d %d\n", waited, errno);
  return 0;
}

static int fork_late(unsigned child_delay) {
  ZanSetForkChildTestDelay(child_delay);
  errno = 0;
  int pid = fork();
  if (pid == 0) {
    printf("late child\n");
    exit(5);
  }
  printf("fork %d %d\n", pid, errno);
  int status = 0;
  int got = wait(&status);
  if (got <= 0) return 1;
  if (WIFEXITED(status)) printf("child exited %d\n", WEXITSTATUS(status));
  else printf("child killed by %d\n", WTERMSIG(status));
  return 0;
}

static int slow(void) { return fork_late(1500); }
static int dying(void) { return fork_late(60000); }

static int hold(void) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    printf("child %d\n", (int)getpid());
    for (;;) pause();
  }
  report("child", pid);
  return 0;
}

static int ends(void) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) _exit(4);
  printf("child %d\n", pid);
  report("child", pid);
  return 0;
}

static int orphan(void) {
  ZanSetForkChildTestDelay(3000);
  int pid = fork();
  if (pid == 0) {
    printf("orphan child ran\n");
    exit(0);
  }
  printf("parent fork %d\n", pid > 0);
  if (pid > 0) report("child", pid);
  return 0;
}

static int heap(void) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    /* The heap's header of a block lies in the 16 bytes before it;
       volatile: stores to a block nothing reads again may be left out. */
    volatile char* header = (volatile char*)malloc(32) - 16;
    for (int i = 0; i < 16; ++i) header[i] = 'A';
    int again = fork();
    printf("fork on a damaged heap %d\n", again);
    _exit(0);
  }
  report("child", pid);
  return 0;
}

static int hostchild(void) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execl("/bin/sleep", "sleep", "30", (char*)0);
    _exit(127);
  }
  printf("%d\n", pid);
  return 0;
}

static int waited_pid;
static volatile int thread_got = -2;
static int thread_errno_got, thread_status;

static void* wait_for_pid(void* unused) {
  (void)unused;
  int status = 0;
  errno = 0;
  int got = waitpid(waited_pid, &status, 0);
  thread_errno_got = errno;
  thread_status = status;
  thread_got = got;
  return NULL;
}

static int twowaiters(void) {
  waited_pid = fork();
  if (waited_pid < 0) return 1;
  if (waited_pid == 0) {
    usleep(300000);
    _exit(5);
  }
  pthread_t t;
  if (pthread_create(&t, NULL, wait_for_pid, NULL) != 0) return 1;
  int status = 0;
  errno = 0;
  int got = waitpid(-1, &status, 0);
  int e = errno;
  for (int i = 0; i < 100 && thread_got == -2; ++i) usleep(50000);
  if (thread_got == -2) {
    printf("the waiter for the pid still waits\n");
    _exit(1);
  }
  pthread_join(t, NULL);
  int first = got == waited_pid;
  printf("taken once %d\n", first + (thread_got == waited_pid));
  printf("status %d\n", WEXITSTATUS(first ? status : thread_status));
  printf("other %d %d\n", first ? thread_got : got, first ? thread_errno_got : e);
  return 0;
}

static int pid_of[2], status_of[2];
static volatile int got_of[2] = {-2, -2};

static void* wait_for_own(void* which) {
  int i = (int)(intptr_t)which;
  int status = 0;
  int got = waitpid(pid_of[i], &status, 0);
  status_of[i] = status;
  got_of[i] = got;
  return NULL;
}

static int waited_for(int i) {
  for (int n = 0; n < 400 && got_of[i] == -2; ++n) usleep(50000);
  return got_of[i] != -2;
}

static int twopids(void) {
  int release[2][2];
  for (int i = 0; i < 2; ++i) {
    if (pipe(release[i]) != 0) return 1;
    pid_of[i] = fork();
    if (pid_of[i] < 0) return 1;
    if (pid_of[i] == 0) {
      char byte;
      _exit(read(release[i][0], &byte, 1) == 1 ? 20 + i : 2);
    }
    close(release[i][0]);
  }
  pthread_t t[2];
  for (int i = 0; i < 2; ++i)
    if (pthread_create(&t[i], NULL, wait_for_own, (void*)(intptr_t)i) != 0) return 1;
  /* Both waiters are most likely waiting by then. */
  usleep(200000);
  for (int i = 1; i >= 0; --i) {
    if (write(release[i][1], "x", 1) != 1) return 1;
    if (!waited_for(i)) {
      printf("the waiter for child %d still waits\n", i);
      _exit(1);
    }
  }
  for (int i = 0; i < 2; ++i) pthread_join(t[i], NULL);
  for (int i = 1; i >= 0; --i) printf("child %d own %d status %d\n", i, got_of[i] == pid_of[i], WEXITSTATUS(status_of[i]));
  return 0;
}

static volatile sig_atomic_t usr1_handled;
static void on_usr1(int s) {
  (void)s;
  usr1_handled = 1;
}

static int readblocked(void) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    printf("child %d\n", (int)getpid());
    char byte;
    int n = (int)read(fds[0], &byte, 1);
    printf("child read %d\n", n);
    exit(5);
  }
  report("child", pid);
  close(fds[1]);
  return 0;
}

static int pausehandler(void) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    if (sigaction(SIGUSR1, &sa, NULL) != 0) _exit(9);
    printf("child %d\n", (int)getpid());
    errno = 0;
    int r = pause();
    printf("child pause %d eintr %d handled %d\n", r, errno == EINTR, (int)usr1_handled);
    exit(5);
  }
  report("child", pid);
  return 0;
}

/* Tens of seconds of loop, far beyond the moment the test signals. */
#define SPIN_ROUNDS 60000000000ull

static int spinning(void) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    for (volatile unsigned long long i = 0; i < SPIN_ROUNDS; ++i) {
    }
    _exit(6);
  }
  printf("child %d\n", pid);
  report("child", pid);
  return 0;
}

static int spinhandler(void) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_usr1;
    if (sigaction(SIGUSR1, &sa, NULL) != 0) _exit(9);
    printf("child %d\n", (int)getpid());
    for (unsigned long long i = 0; !usr1_handled; ++i)
      if (i == SPIN_ROUNDS) _exit(6);
    printf("child handled %d\n", (int)usr1_handled);
    exit(5);
  }
  report("child", pid);
  return 0;
}

static int waitintr(void) {
  int fds[2];
  if (pipe(fds) != 0) return 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;
  if (sigaction(SIGUSR1, &sa, NULL) != 0) return 1;
  int parent = (int)getpid();
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(fds[1]);
    for (int i = 0; i < 3000; ++i) {
      kill(parent, SIGUSR1);
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(fds[0], &readable);
      struct timeval tv = {0, 20000};
      if (select(fds[0] + 1, &readable, NULL, NULL, &tv) > 0) _exit(7);
    }
    _exit(9);
  }
  close(fds[0]);
  int status = 0;
  errno = 0;
  int first = waitpid(pid, &status, 0);
  int first_errno = errno;
  if (write(fds[1], "x", 1) != 1) return 1;
  int then;
  do {
    status = 0;
    then = waitpid(pid, &status, 0);
  } while (then < 0 && errno == EINTR);
  printf("first %d eintr %d handled %d\n", first, first_errno == EINTR, (int)usr1_handled);
  printf("then own %d status %d\n", then == pid, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  errno = 0;
  int again = waitpid(pid, &status, 0);
  printf("again %d echild %d\n", again, errno == ECHILD);
  return 0;
}

int main(int argc, char** argv) {
  static const struct zt_mode modes[] = {{"thread", thread}, {"slow", slow},   {"hold", hold},
                                         {"heap", heap},     {"orphan", orphan}, {"hostchild", hostchild},
                                         {"twowaiters", twowaiters}, {"twopids", twopids},
                                         {"ends", ends}, {"dying", dying}, {"readblocked", readblocked},
                                         {"spinning", spinning}, {"spinhandler", spinhandler},
                                         {"pausehandler", pausehandler}, {"waitintr", waitintr}};
  return zt_run_mode(argc, argv, modes, sizeof modes / sizeof modes[0]);
}
