/* What a program over the runtime meets of the host around it, built over
   the runtime and natively; each mode prints what the native build prints:
   the null device and a host FIFO opened with truncation, ignored signals
   across exec and from a host parent, a child that became a host program
   killed and reaped, a failed exec that keeps the close-on-exec
   descriptors, a successful one that ends their record locks, its own end by a signal as a host parent sees it, and
   host programs' signals meeting its actions, mask and blocking calls (a
   FIFO's open among them). */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>

static void status_line(const char* what, int status) {
  if (WIFSIGNALED(status)) {
    printf("%s signal %s\n", what, WTERMSIG(status) == SIGTERM ? "TERM" : WTERMSIG(status) == SIGHUP ? "HUP" : "other");
  } else {
    printf("%s exit %d\n", what, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
}

/* The null device takes truncating opens, as a shell's ">/dev/null". */
static void do_null(void) {
  int a = open("/dev/null", O_WRONLY | O_TRUNC);
  int b = open("/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  FILE* f = fopen("/dev/null", "w");
  printf("trunc %d create %d fopen %d\n", a >= 0, b >= 0, f != NULL);
  printf("write %d %d\n", a >= 0 ? (int)write(a, "x", 1) : -1, b >= 0 ? (int)write(b, "x", 1) : -1);
  int printed = f ? fprintf(f, "gone\n") : -1;
  printf("fprintf %d fclose %d\n", printed, f ? fclose(f) : -1);
  char c;
  int r = open("/dev/null", O_RDONLY);
  printf("read %d\n", r >= 0 ? (int)read(r, &c, 1) : -1);
}

/* A FIFO that the host made: a reader that does not wait for a writer, a
   truncating writer (a shell's "echo x > fifo"), and a writer that does
   not wait for a reader. */
static void do_fifo(const char* path) {
  int r = open(path, O_RDONLY | O_NONBLOCK);
  printf("reader %d\n", r >= 0);
  int w = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  printf("writer %d\n", w >= 0);
  printf("write %d\n", w >= 0 ? (int)write(w, "x\n", 2) : -1);
  char text[8] = {0};
  int n = r >= 0 ? (int)read(r, text, sizeof text - 1) : -1;
  printf("read %d [%s]\n", n, n == 2 ? "x" : "");
  if (w >= 0) close(w);
  if (r >= 0) close(r);
  errno = 0;
  int lone = open(path, O_WRONLY | O_NONBLOCK);
  printf("no reader %d ENXIO %d\n", lone, errno == ENXIO);
}

/* SIGHUP ignored, then fork and exec of a host shell that sends itself
   SIGHUP: the shell still ignores it. */
static void do_ignexec(void) {
  signal(SIGHUP, SIG_IGN);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "kill -HUP $$; echo survived hup", (char*)NULL);
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  status_line("exec child", status);
}

/* Run by a host shell that ignores SIGPIPE, writing into a pipe whose
   reader is gone: write fails with EPIPE. */
static void do_epipe(void) {
  int n = 0;
  for (int i = 0; i < 10000; ++i) {
    n = (int)write(1, "x\n", 2);
    if (n < 0) break;
    usleep(2000);
  }
  fprintf(stderr, "write %d EPIPE %d\n", n, n < 0 && errno == EPIPE);
}

/* A child that becomes /bin/sleep: SIGTERM reaches it and it is reaped as
   signalled. The child's end of a close-on-exec pipe tells the parent that
   the exec is under way. */
static void do_killhost(void) {
  int p[2];
  if (pipe(p) != 0) return;
  fcntl(p[1], F_SETFD, FD_CLOEXEC);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    execl("/bin/sleep", "sleep", "30", (char*)NULL);
    _exit(127);
  }
  close(p[1]);
  char c;
  while (read(p[0], &c, 1) > 0) {
  }
  close(p[0]);
  printf("kill %d\n", kill(child, SIGTERM));
  int status = 0;
  printf("reaped %d\n", waitpid(child, &status, 0) == child);
  status_line("host child", status);
}

static volatile sig_atomic_t usr1_count;
static void on_usr1(int s) {
  (void)s;
  ++usr1_count;
}

/* Runs a host shell's command line that signals this process (PID in it
   stands for this process's id); the shell's output goes nowhere. */
static void host_shell(const char* line) {
  char command[256], pid[16];
  snprintf(pid, sizeof pid, "%d", (int)getpid());
  size_t n = 0;
  for (const char* p = line; *p && n + sizeof pid < sizeof command; ++p) {
    if (strncmp(p, "PID", 3) == 0) {
      n += (size_t)snprintf(command + n, sizeof command - n, "%s", pid);
      p += 2;
    } else {
      command[n++] = *p;
    }
  }
  snprintf(command + n, sizeof command - n, " >/dev/null 2>&1");
  if (system(command) == -1) printf("system failed\n");
}

/* Signals a host program sends: an ignored one, a blocked one that stays
   pending until the mask lets it go to its handler, one that ends a
   blocking select with EINTR, and one whose default action ends the
   program (the host shell that started it sees that signal). */
static void do_hostsig(void) {
  signal(SIGHUP, SIG_IGN);
  host_shell("kill -HUP PID");
  printf("hup ignored\n");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, NULL);
  sigset_t usr1, pending;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, NULL);
  host_shell("kill -USR1 PID");
  /* A signal from another process may take a moment to arrive. */
  for (int i = 0; i < 1000; ++i) {
    sigpending(&pending);
    if (sigismember(&pending, SIGUSR1)) break;
    usleep(10000);
  }
  printf("usr1 pending %d handled %d\n", sigismember(&pending, SIGUSR1), (int)usr1_count);
  sigprocmask(SIG_UNBLOCK, &usr1, NULL);
  printf("usr1 handled %d\n", (int)usr1_count);
  /* A host loop signals until the program is gone, so one of its signals
     comes while select waits for a pipe that stays empty. */
  int p[2];
  if (pipe(p) != 0) return;
  host_shell("(while kill -USR1 PID; do sleep 0.05; done) &");
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(p[0], &readable);
  errno = 0;
  int n = select(p[0] + 1, &readable, NULL, NULL, NULL);
  printf("select %d EINTR %d handled %d\n", n, errno == EINTR, usr1_count > 1);
  signal(SIGUSR1, SIG_DFL);
  for (;;) pause();
}

/* A blocking open of a FIFO without a writer waits, and a handled signal
   ends the wait with EINTR. */
static void do_fifointr(const char* path) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_usr1;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, NULL);
  host_shell("(while kill -USR1 PID; do sleep 0.05; done) &");
  errno = 0;
  int fd = open(path, O_RDONLY);
  printf("open %d EINTR %d handled %d\n", fd, errno == EINTR, usr1_count > 0);
  signal(SIGUSR1, SIG_IGN);
}

/* A failed exec leaves the close-on-exec descriptors open. */
static void do_execfail(void) {
  int p[2];
  if (pipe(p) != 0) return;
  fcntl(p[1], F_SETFD, FD_CLOEXEC);
  errno = 0;
  int r = execl("/no/such/program", "program", (char*)NULL);
  printf("exec %d ENOENT %d\n", r, errno == ENOENT);
  char c = 0;
  int w = (int)write(p[1], "x", 1);
  int n = (int)read(p[0], &c, 1);
  printf("write %d read %d [%c] cloexec %d\n", w, n, c, fcntl(p[1], F_GETFD) == FD_CLOEXEC);
}

/* A write lock on each of two files, one open close-on-exec; then an exec
   of this program (self), whose new image has a child try the same locks:
   the exec closed the one file and with it the lock, the other stays
   locked. */
static void do_execlock(const char* path, const char* self) {
  char kept[1024];
  snprintf(kept, sizeof kept, "%s.kept", path);
  int closing = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int staying = open(kept, O_RDWR | O_CREAT, 0600);
  struct flock lock;
  memset(&lock, 0, sizeof lock);
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  printf("locked %d %d\n", fcntl(closing, F_SETLK, &lock), fcntl(staying, F_SETLK, &lock));
  fflush(stdout);
  execl(self, self, "afterexec", path, (char*)NULL);
  printf("exec failed %d\n", errno);
}

static void do_afterexec(const char* path) {
  char kept[1024];
  snprintf(kept, sizeof kept, "%s.kept", path);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int closed = open(path, O_RDWR), staying = open(kept, O_RDWR);
    int free_lock = fcntl(closed, F_SETLK, &lock);
    errno = 0;
    int busy = fcntl(staying, F_SETLK, &lock);
    printf("closed file %d kept file %d busy %d\n", free_lock, busy, errno == EAGAIN || errno == EACCES);
    fflush(stdout);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  status_line("lock child", status);
}

/* The program's own end by a signal's default action. */
static void do_die(const char* name) {
  int s = strcmp(name, "usr1") == 0 ? SIGUSR1 : SIGTERM;
  kill(getpid(), s);
  for (;;) pause();
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) return 2;
  if (strcmp(argv[1], "null") == 0) do_null();
  else if (strcmp(argv[1], "fifo") == 0 && argc > 2) do_fifo(argv[2]);
  else if (strcmp(argv[1], "ignexec") == 0) do_ignexec();
  else if (strcmp(argv[1], "epipe") == 0) do_epipe();
  else if (strcmp(argv[1], "killhost") == 0) do_killhost();
  else if (strcmp(argv[1], "execfail") == 0) do_execfail();
  else if (strcmp(argv[1], "execlock") == 0 && argc > 3) do_execlock(argv[2], argv[3]);
  else if (strcmp(argv[1], "afterexec") == 0 && argc > 2) do_afterexec(argv[2]);
  else if (strcmp(argv[1], "die") == 0 && argc > 2) do_die(argv[2]);
  else if (strcmp(argv[1], "hostsig") == 0) do_hostsig();
  else if (strcmp(argv[1], "fifointr") == 0 && argc > 2) do_fifointr(argv[2]);
  else return 2;
  return 0;
}
