/* What only the runtime's select has.
   "limits": nfds above 256, a tv_usec of a second, a regular file.
   "twotypes": a pipe and a descriptor of a type this program registers
   ("Ticker", ready when the program says so) in one call: only the ready
   type's bits come back, and the other's part is cancelled.
   "threads": two threads selecting on two pipes at once. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <unistd.h>
#include <zan.h>

#include "zt_modes.h"
#include "zt_select.h"

static int limits(void) {
  fd_set set;
  FD_ZERO(&set);
  struct timeval tv = {0, 1000};
  errno = 0;
  int r = select(257, &set, NULL, NULL, &tv);
  printf("nfds 257 %d %s\n", r, name_of(errno));
  struct timeval second = {0, 1000000};
  errno = 0;
  r = select(1, &set, NULL, NULL, &second);
  printf("usec 1000000 %d %s\n", r, name_of(errno));
  int fd = open("plain", O_RDWR | O_CREAT, 0644);
  FD_SET(fd, &set);
  errno = 0;
  r = select(fd + 1, &set, NULL, NULL, &tv);
  printf("regular file %d %s\n", r, name_of(errno));
  return 0;
}

static int ticker_type = -1;
static volatile int ticker_ready;
static volatile int ticker_calls;

/* The select operation of the test type: ready while ticker_ready, woken
   by the slot semaphore as the contract has it. */
static int ticker_select(void* wake, int nfds, void* readfds, void* writefds, void* exceptfds, void* timeout) {
  (void)nfds;
  (void)timeout;
  ++ticker_calls;
  for (;;) {
    if (ticker_ready) {
      int n = 0;
      uint32_t* r = readfds;
      for (int w = 0; r && w < 8; ++w) n += __builtin_popcount(r[w]);
      if (writefds) memset(writefds, 0, 32);
      if (exceptfds) memset(exceptfds, 0, 32);
      return n;
    }
    if (ZanWaitForMultipleHandles(10, 1, wake) == 0) {
      *ZanGetSelectWaitFlag(ticker_type) = 1;
      errno = EINTR;
      return -2;
    }
  }
}

static int both(int pipe_fd, int ticker_fd, long usec) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(pipe_fd, &set);
  FD_SET(ticker_fd, &set);
  struct timeval tv = {usec / 1000000, usec % 1000000};
  int top = pipe_fd > ticker_fd ? pipe_fd : ticker_fd;
  int r = select(top + 1, &set, NULL, NULL, &tv);
  printf("select %d pipe %d ticker %d\n", r, FD_ISSET(pipe_fd, &set) != 0, FD_ISSET(ticker_fd, &set) != 0);
  return r;
}

static int two_types(void) {
  ZanFileTypeOperations ops;
  memset(&ops, 0, sizeof ops);
  strcpy(ops.name, "Ticker");
  ops.select = ticker_select;
  ticker_type = ZanRegisterFileType(&ops, sizeof ops, NULL);
  int p[2], q[2];
  if (ticker_type < 0 || pipe(p) != 0 || pipe(q) != 0) return 1;
  /* The ticker's descriptor: an entry of its own given the new type. */
  unsigned char e[ZAN_FILE_MAP_SIZE];
  int t = q[0];
  ZanGetFmapEntry(t, 1, e);
  *(unsigned*)e = (unsigned)ticker_type;
  ZanSetFmapEntry(t, e);

  if (write(p[1], "x", 1) != 1) return 1;
  both(p[0], t, 5000000);
  char c;
  if (read(p[0], &c, 1) != 1) return 1;
  /* Nothing is left busy: with nothing ready the next call waits for its
     time-out and clears the set. */
  both(p[0], t, 100000);
  ticker_ready = 1;
  both(p[0], t, 5000000);
  ticker_ready = 0;
  if (write(p[1], "y", 1) != 1) return 1;
  both(p[0], t, 5000000);
  printf("ticker thread %d\n", ZanGetSelectThreadId(ticker_type) != 0 &&
                                   ZanGetSelectThreadId(ticker_type) != ZanGetSelectThreadId(4));
  return 0;
}

static int thread_pipe[2];
static volatile int thread_result = -9, thread_bit = -1, thread_other = -1;
static int main_read;

static unsigned long selecting(void* parameter) {
  (void)parameter;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(thread_pipe[0], &set);
  struct timeval tv = {10, 0};
  int r = select(thread_pipe[0] + 1, &set, NULL, NULL, &tv);
  thread_bit = FD_ISSET(thread_pipe[0], &set) != 0;
  thread_other = FD_ISSET(main_read, &set) != 0;
  thread_result = r;
  return 0;
}

static int threads(void) {
  int mine[2];
  if (pipe(thread_pipe) != 0 || pipe(mine) != 0) return 1;
  main_read = mine[0];
  void* h = ZanCreateThread(NULL, 0, selecting, NULL, 0, NULL);
  if (!h) return 1;
  /* Both waits are posted before either pipe gets data. */
  nap(200);
  unsigned long before = ZanGetSelectThreadId(4);
  if (write(mine[1], "m", 1) != 1) return 1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(mine[0], &set);
  struct timeval tv = {10, 0};
  int r = select(mine[0] + 1, &set, NULL, NULL, &tv);
  printf("main %d own %d other %d\n", r, FD_ISSET(mine[0], &set) != 0, FD_ISSET(thread_pipe[0], &set) != 0);
  printf("thread still waiting %d\n", thread_result == -9);
  if (write(thread_pipe[1], "t", 1) != 1) return 1;
  for (int i = 0; i < 1000 && thread_result == -9; ++i) nap(10);
  printf("thread %d own %d other %d\n", thread_result, thread_bit, thread_other);
  printf("one select thread %d\n", before != 0 && before == ZanGetSelectThreadId(4));
  return 0;
}

int main(int argc, char** argv) {
  static const struct zt_mode modes[] = {
      {"limits", limits},
      {"twotypes", two_types},
      {"threads", threads},
  };
  return zt_run_mode(argc, argv, modes, sizeof modes / sizeof modes[0]);
}
