/* select over pipes, the same source built natively and over the runtime.
   "timeout": no descriptors, a time-out of 1.5 s.
   "alarm": no descriptors, no time-out, SIGALRM after a second.
   "badf": a closed descriptor in the read set.
   "pipe": two pipes, data in the second.
   "clear": an empty pipe until the time-out, which clears the set.
   "full": the write end of a pipe before and after filling it, and after
   its reader drained it.
   "eof": a read end whose writer is gone.
   "fork": a select that waited in the parent, then in its fork child one
   that times out and one that data written later by the parent ends. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zt_alarm.h"
#include "zt_modes.h"
#include "zt_select.h"

static long long now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

static int wait_read(int nfds, fd_set* set, long usec) {
  struct timeval tv = {usec / 1000000, usec % 1000000};
  return select(nfds, set, NULL, NULL, &tv);
}

static int wait_write(int fd, long usec) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  struct timeval tv = {usec / 1000000, usec % 1000000};
  int r = select(fd + 1, NULL, &set, NULL, &tv);
  return r == 1 && FD_ISSET(fd, &set) ? 1 : r;
}

static int timeout(void) {
  struct timeval tv = {1, 500000};
  long long start = now_ms();
  int r = select(0, NULL, NULL, NULL, &tv);
  printf("select %d waited %s\n", r, now_ms() - start >= 1400 ? "enough" : "too little");
  return 0;
}

static int alarmed(void) {
  zt_alarm_after(1);
  errno = 0;
  int r = select(0, NULL, NULL, NULL, NULL);
  printf("select %d %s caught %d\n", r, name_of(errno), zt_alarm_caught);
  return 0;
}

static int badf(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  close(p[0]);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(p[0], &set);
  errno = 0;
  int r = wait_read(p[0] + 1, &set, 100000);
  printf("select %d %s\n", r, name_of(errno));
  return 0;
}

static int two_pipes(void) {
  int a[2], b[2];
  if (pipe(a) != 0 || pipe(b) != 0) return 1;
  if (write(b[1], "x", 1) != 1) return 1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(a[0], &set);
  FD_SET(b[0], &set);
  int top = a[0] > b[0] ? a[0] : b[0];
  int r = wait_read(top + 1, &set, 5000000);
  printf("select %d first %d second %d\n", r, FD_ISSET(a[0], &set) != 0, FD_ISSET(b[0], &set) != 0);
  /* Both ends asked for at once: the read end with data and the write end. */
  FD_ZERO(&set);
  FD_SET(b[0], &set);
  fd_set out;
  FD_ZERO(&out);
  FD_SET(b[1], &out);
  struct timeval tv = {5, 0};
  r = select((b[1] > top ? b[1] : top) + 1, &set, &out, NULL, &tv);
  printf("read and write %d %d %d\n", r, FD_ISSET(b[0], &set) != 0, FD_ISSET(b[1], &out) != 0);
  return 0;
}

static int clear(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(p[0], &set);
  int r = wait_read(p[0] + 1, &set, 100000);
  printf("select %d set %d\n", r, FD_ISSET(p[0], &set) != 0);
  return 0;
}

static int full(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  printf("empty writable %d\n", wait_write(p[1], 0));
  fcntl(p[1], F_SETFL, O_NONBLOCK);
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  char block[512];
  memset(block, 'y', sizeof block);
  long total = 0;
  for (int i = 0; i < 100000; ++i) {
    long n = write(p[1], block, sizeof block);
    if (n <= 0) break;
    total += n;
  }
  printf("filled %s\n", total > 0 ? "yes" : "no");
  printf("full writable %d\n", wait_write(p[1], 200000));
  long drained = 0;
  for (;;) {
    long n = read(p[0], block, sizeof block);
    if (n <= 0) break;
    drained += n;
  }
  printf("drained all %d\n", drained == total);
  printf("drained writable %d\n", wait_write(p[1], 5000000));
  return 0;
}

static int at_end(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  close(p[1]);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(p[0], &set);
  int r = wait_read(p[0] + 1, &set, 5000000);
  char c;
  printf("select %d set %d read %ld\n", r, FD_ISSET(p[0], &set) != 0, (long)read(p[0], &c, 1));
  return 0;
}

static int forked(void) {
  int p[2];
  if (pipe(p) != 0) return 1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(p[0], &set);
  printf("parent empty %d\n", wait_read(p[0] + 1, &set, 100000));
  fflush(stdout);
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    FD_ZERO(&set);
    FD_SET(p[0], &set);
    printf("child empty %d\n", wait_read(p[0] + 1, &set, 100000));
    FD_ZERO(&set);
    FD_SET(p[0], &set);
    int r = wait_read(p[0] + 1, &set, 10000000);
    printf("child later %d set %d\n", r, FD_ISSET(p[0], &set) != 0);
    exit(0);
  }
  usleep(400000);
  if (write(p[1], "x", 1) != 1) return 1;
  int status = -1;
  waitpid(pid, &status, 0);
  printf("child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return 0;
}

int main(int argc, char** argv) {
  static const struct zt_mode modes[] = {
      {"timeout", timeout},
      {"alarm", alarmed},
      {"badf", badf},
      {"pipe", two_pipes},
      {"clear", clear},
      {"full", full},
      {"eof", at_end},
      {"fork", forked},
  };
  return zt_run_mode(argc, argv, modes, sizeof modes / sizeof modes[0]);
}
