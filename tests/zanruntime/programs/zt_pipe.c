/* Pipes, built over the runtime and natively; both builds must give the
   same output.
   "produce N": N numbered lines to standard output.
   "consume": standard input to standard output until the end, and the last
   read's result to standard error.
   "self": a pipe's data to this process and back, its end, lseek on it.
   "sigpipe ignore|handle|default": a write with every read end closed. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char* name_of(int e) {
  switch (e) {
    case 0: return "0";
    case EAGAIN: return "EAGAIN";
    case EPIPE: return "EPIPE";
    case ESPIPE: return "ESPIPE";
    case EBADF: return "EBADF";
    case EINVAL: return "EINVAL";
    default: return "other";
  }
}

static int write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

static int produce(long lines) {
  char buffer[8192];
  size_t used = 0;
  for (long i = 0; i < lines; ++i) {
    if (used > sizeof buffer - 100) {
      if (write_all(1, buffer, used) != 0) return 2;
      used = 0;
    }
    used += (size_t)snprintf(buffer + used, sizeof buffer - used, "line %07ld of the pipeline, %ld\n", i, i * 7);
  }
  return used && write_all(1, buffer, used) != 0 ? 2 : 0;
}

static int consume(void) {
  char buffer[3000];
  ssize_t n;
  while ((n = read(0, buffer, sizeof buffer)) > 0)
    if (write_all(1, buffer, (size_t)n) != 0) return 2;
  fprintf(stderr, "end %ld %s\n", (long)n, n < 0 ? name_of(errno) : "");
  return 0;
}

static int self(void) {
  int fds[2];
  if (pipe(fds) != 0) return 2;
  const char text[] = "to myself and back";
  printf("write %ld\n", (long)write(fds[1], text, sizeof text - 1));
  char buffer[100] = {0};
  ssize_t n = read(fds[0], buffer, sizeof buffer);
  printf("read %ld %s\n", (long)n, buffer);
  errno = 0;
  long at = (long)lseek(fds[0], 0, SEEK_CUR);
  printf("lseek %ld %s\n", at, name_of(errno));
  errno = 0;
  n = write(fds[0], "x", 1);
  printf("write to the read end %ld %s\n", (long)n, name_of(errno));
  errno = 0;
  n = read(fds[1], buffer, sizeof buffer);
  printf("read of the write end %ld %s\n", (long)n, name_of(errno));
  close(fds[1]);
  errno = 0;
  n = read(fds[0], buffer, sizeof buffer);
  printf("after close %ld %s\n", (long)n, name_of(errno));
  close(fds[0]);
  return 0;
}

static void caught(int s) {
  (void)s;
  if (write(1, "caught\n", 7) != 7) _exit(3);
}

static int sigpipe(const char* how) {
  int fds[2];
  if (pipe(fds) != 0) return 2;
  close(fds[0]);
  if (strcmp(how, "ignore") == 0) signal(SIGPIPE, SIG_IGN);
  if (strcmp(how, "handle") == 0) signal(SIGPIPE, caught);
  printf("writing\n");
  fflush(stdout);
  errno = 0;
  ssize_t n = write(fds[1], "x", 1);
  printf("write %ld %s\n", (long)n, name_of(errno));
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "produce") == 0) return produce(atol(argv[2]));
  if (argc >= 2 && strcmp(argv[1], "consume") == 0) return consume();
  if (argc >= 2 && strcmp(argv[1], "self") == 0) return self();
  if (argc >= 3 && strcmp(argv[1], "sigpipe") == 0) return sigpipe(argv[2]);
  return 1;
}
