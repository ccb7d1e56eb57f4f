/* Record locks of the runtime that have no native counterpart.
   "rows ROUTE": the edge cases of fcntl on one lock route (0 the lock
   table, 1 NT limited locking), one line each: name, result, error number.
   Standard input must be a pipe.
   "spin": takes 200 locks on "spin", says "ready", then takes and gives
   back one more without end.
   "stopper PID N": N times stops PID with SIGTSTP, takes and gives back a
   lock on a file of its own, and lets PID go on with SIGCONT; "through N"
   when every lock went through.
   "stopspawn PID N": the same with a child spawned and waited for (at most
   10 s) in place of the lock; "reaped N" when every child's end arrived.
   "exit CODE": ends with CODE. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zan.h>

static void show(const char* what, long result) { printf("%s %ld %d\n", what, result, result < 0 ? errno : 0); }

static int set(int fd, int command, short type, int start, int length, struct flock* l) {
  memset(l, 0, sizeof *l);
  l->l_type = type;
  l->l_whence = SEEK_SET;
  l->l_start = start;
  l->l_len = length;
  return fcntl(fd, command, l);
}

/* One byte read at offset through a descriptor of another open. */
static long read_at(int fd, long offset) {
  char c;
  lseek(fd, offset, SEEK_SET);
  return read(fd, &c, 1);
}

static int rows(int route) {
  if (ZanConf(135, route) != 0) return 2;
  struct flock l;
  int fd = open("rows", O_RDWR | O_CREAT | O_TRUNC, 0644);
  char data[100];
  memset(data, 'x', sizeof data);
  if (fd < 0 || write(fd, data, sizeof data) != (long)sizeof data) return 3;
  int other = open("rows", O_RDONLY);
  int wronly = open("rows", O_WRONLY);
  show("getlk unlock", set(fd, F_GETLK, F_UNLCK, 0, 10, &l));
  show("pipe setlk", set(0, F_SETLK, F_WRLCK, 0, 10, &l));
  show("pipe getlk", set(0, F_GETLK, F_WRLCK, 0, 10, &l));
  show("bad type", set(fd, F_SETLK, 4, 0, 10, &l));
  l.l_type = F_WRLCK;
  l.l_whence = 3;
  show("bad whence", fcntl(fd, F_SETLK, &l));
  show("null record", fcntl(fd, F_SETLK, (struct flock*)0));
  show("read lock write-only", set(wronly, F_SETLK, F_RDLCK, 0, 10, &l));
  show("write lock read-only", set(other, F_SETLK, F_WRLCK, 0, 10, &l));
  show("dupfd 1000", fcntl(fd, F_DUPFD, 1000));
  show("setfd 1", fcntl(fd, F_SETFD, 1));
  show("getfd", fcntl(fd, F_GETFD));
  /* 10 back 5: bytes 5..9; 2 back 5 starts before the file. */
  show("10 -5", set(fd, F_SETLK, F_WRLCK, 10, -5, &l));
  show("read 4 other open", read_at(other, 4));
  show("read 5 other open", read_at(other, 5));
  show("unlock 5..9", set(fd, F_SETLK, F_UNLCK, 5, 5, &l));
  show("2 -5", set(fd, F_SETLK, F_WRLCK, 2, -5, &l));
  set(fd, F_SETLK, F_UNLCK, 0, 0, &l);
  /* A start before the file. */
  show("start -5", set(fd, F_SETLK, F_WRLCK, -5, 10, &l));
  show("read 0 other open", read_at(other, 0));
  set(fd, F_SETLK, F_UNLCK, 0, 0, &l);
  /* The caller's own lock. */
  set(fd, F_SETLK, F_WRLCK, 20, 10, &l);
  set(fd, F_GETLK, F_WRLCK, 20, 10, &l);
  printf("getlk own %d %d %d\n", l.l_type, l.l_start, l.l_len);
  set(fd, F_SETLK, F_UNLCK, 20, 10, &l);
  /* Twice the same lock, one unlock: the range is free. */
  show("twice first", set(fd, F_SETLK, F_WRLCK, 40, 10, &l));
  show("twice second", set(fd, F_SETLK, F_WRLCK, 40, 10, &l));
  show("twice unlock", set(fd, F_SETLK, F_UNLCK, 40, 10, &l));
  show("read 40 other open", read_at(other, 40));
  /* A read lock beside a write lock leaves the write lock. */
  set(fd, F_SETLK, F_WRLCK, 60, 10, &l);
  show("beside", set(fd, F_SETLK, F_RDLCK, 70, 10, &l));
  show("read 60 other open", read_at(other, 60));
  set(fd, F_SETLK, F_UNLCK, 0, 0, &l);
  /* From 3,000,000,000: a range that passes 2^32 ends at the table's
     limit; one that starts past it is refused there. */
  lseek(fd, 3000000000LL, SEEK_SET);
  memset(&l, 0, sizeof l);
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_CUR;
  l.l_len = 0x7FFFFFFF;
  show("past the limit", fcntl(fd, F_SETLK, &l));
  l.l_type = F_UNLCK;
  show("past the limit unlock", fcntl(fd, F_SETLK, &l));
  l.l_type = F_WRLCK;
  l.l_start = 0x7FFFFFFF;
  show("start past the limit", fcntl(fd, F_SETLK, &l));
  show("lockf bad command", lockf(fd, 7, 10));
  return 0;
}

static int spin(void) {
  struct flock l;
  int fd = open("spin", O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 3;
  /* 200 locks held first: each operation then walks a long list inside
     the tables' sections, where it spends nearly all its time. */
  for (int i = 0; i < 200; ++i)
    if (set(fd, F_SETLK, F_WRLCK, i * 20, 10, &l) != 0) return 4;
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    set(fd, F_SETLK, F_WRLCK, 5000, 10, &l);
    set(fd, F_SETLK, F_UNLCK, 5000, 10, &l);
  }
}

static int stopper(int pid, int n) {
  struct flock l;
  int fd = open("stopper", O_RDWR | O_CREAT, 0644);
  if (fd < 0) return 3;
  int i = 0;
  for (; i < n; ++i) {
    if (kill(pid, SIGTSTP) != 0) break;
    nap(30);
    if (set(fd, F_SETLK, F_WRLCK, 0, 10, &l) != 0 || set(fd, F_SETLK, F_UNLCK, 0, 10, &l) != 0) break;
    if (kill(pid, SIGCONT) != 0) break;
    nap(10);
  }
  printf("through %d\n", i);
  return 0;
}

static int stopspawn(int pid, int n) {
  int i = 0;
  for (; i < n; ++i) {
    if (kill(pid, SIGTSTP) != 0) break;
    nap(30);
    char code[8];
    snprintf(code, sizeof code, "%d", i % 50);
    char* args[] = {(char*)"zt_lockrt", (char*)"exit", code, NULL};
    int child = ZanForkExecv("zt_lockrt", args);
    int status = -1, r = 0, polls = 0;
    while (child > 0 && (r = waitpid(child, &status, WNOHANG)) == 0 && polls++ < 500) nap(20);
    if (child <= 0 || r != child || status != (i % 50) << 8) {
      printf("lost %d pid %d r %d status %#x\n", i, child, r, status);
      break;
    }
    if (kill(pid, SIGCONT) != 0) break;
  }
  printf("reaped %d\n", i);
  fflush(stdout);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "rows") == 0) return rows(argv[2][0] == '1');
  if (argc == 2 && strcmp(argv[1], "spin") == 0) return spin();
  if (argc == 4 && strcmp(argv[1], "stopspawn") == 0) return stopspawn(atoi(argv[2]), atoi(argv[3]));
  if (argc == 3 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
  if (argc == 4 && strcmp(argv[1], "stopper") == 0) return stopper(atoi(argv[2]), atoi(argv[3]));
  return 2;
}
