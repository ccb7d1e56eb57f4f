/* What only the runtime's pipes have, through the "Pipe" type's own
   operations and the pipe names of FIFOs.
   "nonblock": non-blocking reads of an empty pipe and at its end, record
   locks refused, duplicates of a pipe end.
   "status": fstat and fpathconf of a pipe with bytes waiting.
   "fifo-read NAME": opens "//./pipe/NAME" for reading, says so, then
   reads until the end. "fifo-write NAME LINE": opens it for writing and
   writes LINE.
   "mkfifo": mkfifo's refusals.
   "stdin": the type of standard input.
   "fill": how much of one large write a non-blocking pipe takes. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zan.h>

static const char* name_of(int e) {
  switch (e) {
    case 0: return "0";
    case EAGAIN: return "EAGAIN";
    case EPIPE: return "EPIPE";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case EFAULT: return "EFAULT";
    case ENOENT: return "ENOENT";
    case ENOSYS: return "ENOSYS";
    default: return "other";
  }
}

static ZanFileTypeOperations ops_of(int fd) {
  ZanFileTypeOperations ops;
  memset(&ops, 0, sizeof ops);
  ZanQueryFileType(ZanFdToType(fd), &ops);
  return ops;
}

static int nonblock(void) {
  int fds[2];
  if (pipe(fds) != 0) return 2;
  ZanFileTypeOperations ops = ops_of(fds[0]);
  printf("type %s\n", ops.name);
  printf("setfl %d\n", fcntl(fds[0], F_SETFL, O_NONBLOCK));
  char buffer[16];
  errno = 0;
  long n = (long)read(fds[0], buffer, sizeof buffer);
  printf("empty %ld %s\n", n, name_of(errno));
  printf("write %ld\n", (long)write(fds[1], "abc", 3));
  printf("read %ld\n", (long)read(fds[0], buffer, sizeof buffer));
  close(fds[1]);
  errno = 0;
  n = (long)read(fds[0], buffer, sizeof buffer);
  printf("end %ld %s eof %d\n", n, name_of(errno), eof(fds[0]));
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  errno = 0;
  int r = fcntl(fds[0], F_SETLK, &lock);
  printf("setlk %d %s\n", r, name_of(errno));
  errno = 0;
  r = fcntl(fds[0], F_DUPFD, 1000);
  printf("dupfd 1000 %d %s\n", r, name_of(errno));
  r = fcntl(fds[0], F_DUPFD, 5);
  printf("dupfd 5 %s type %d\n", r >= 5 ? "ok" : "low", ZanFdToType(r));
  close(fds[0]);
  return 0;
}

static int status(void) {
  int fds[2];
  if (pipe(fds) != 0) return 2;
  ZanFileTypeOperations ops = ops_of(fds[0]);
  if (write(fds[1], "12345", 5) != 5) return 3;
  ZanStatRecord st;
  memset(&st, 0, sizeof st);
  int r = ops.fstat(fds[0], &st);
  printf("fstat %d size %lld kind %#x mode %#o nlink %u\n", r, (long long)st.size, st.mode & 0xF000, st.mode & 0777,
         (unsigned)st.nlink);
  errno = 0;
  long limit = ops.fpathconf(fds[0], 7);
  long other = ops.fpathconf(fds[0], 3);
  printf("fpathconf %ld %ld %s\n", limit, other, name_of(errno));
  char buffer[16];
  printf("read %ld\n", (long)read(fds[0], buffer, sizeof buffer));
  return 0;
}

/* One non-blocking write of 100000 bytes: what the pipe's buffer takes. */
static int fill(void) {
  int fds[2];
  if (pipe(fds) != 0) return 2;
  ZanFileTypeOperations ops = ops_of(fds[1]);
  if (ops.fcntl(fds[1], F_SETFL, (void*)(intptr_t)O_NONBLOCK) != 0) return 3;
  static char block[100000];
  long n = (long)write(fds[1], block, sizeof block);
  printf("took %ld\n", n);
  return 0;
}

static int fifo_read(const char* name) {
  char path[300];
  snprintf(path, sizeof path, "//./pipe/%s", name);
  int fd = open(path, O_RDONLY);
  printf("open %s\n", fd >= 0 ? "ok" : name_of(errno));
  fflush(stdout);
  if (fd < 0) return 2;
  char buffer[200];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer - 1)) > 0) {
    buffer[n] = 0;
    printf("read %ld %s\n", (long)n, buffer);
    fflush(stdout);
  }
  printf("end %ld eof %d\n", (long)n, eof(fd));
  return 0;
}

static int fifo_write(const char* name, const char* line) {
  char path[300];
  snprintf(path, sizeof path, "//./pipe/%s", name);
  int fd = open(path, O_WRONLY);
  if (fd < 0) {
    printf("open %s\n", name_of(errno));
    return 2;
  }
  long n = (long)write(fd, line, strlen(line));
  printf("write %ld\n", n);
  close(fd);
  return 0;
}

static int fifo_refused(void) {
  int r = mkfifo("x", 0600);
  printf("mkfifo %d %s\n", r, name_of(errno));
  r = mkfifo("", 0600);
  printf("mkfifo empty %d %s\n", r, name_of(errno));
  const char* volatile none = NULL; /* hidden from the non-null check */
  r = mkfifo(none, 0600);
  printf("mkfifo null %d %s\n", r, name_of(errno));
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "nonblock") == 0) return nonblock();
  if (argc >= 2 && strcmp(argv[1], "status") == 0) return status();
  if (argc >= 3 && strcmp(argv[1], "fifo-read") == 0) return fifo_read(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "fifo-write") == 0) return fifo_write(argv[2], argv[3]);
  if (argc >= 2 && strcmp(argv[1], "mkfifo") == 0) return fifo_refused();
  if (argc >= 2 && strcmp(argv[1], "fill") == 0) return fill();
  if (argc >= 2 && strcmp(argv[1], "stdin") == 0) {
    printf("stdin type %d\n", ZanFdToType(0));
    return 0;
  }
  return 1;
}
