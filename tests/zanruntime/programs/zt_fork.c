/* fork, the same lines over the runtime and natively.
   "memory": the child sees a global, a heap block, a stack local, the
   mask and the environment as they were at the call.
   "alarm": the child has no alarm; the parent's runs on.
   "ppid": the child's parent is the caller; waitpid gives its status.
   "file": a file opened before the fork ends "child\nparent\n".
   "shared": a file opened before two forks: the first child writes and
   ends; the second writes once the parent has closed its descriptor, and
   ends; the parent, which opened it again meanwhile, writes after each
   child's end and reads the file whole. A dup made while a child holds
   the file outlives both.
   "shm": a segment attached before the fork carries the child's write.
   "usr1": a handler set before the fork runs in the child on the parent's
   kill.
   "term": the parent's SIGTERM ends the child, killed by that signal.
   "sig7": so does signal 7, which over the runtime has no host signal of
   its own: the child's end is an exit whose status holds only the low
   byte of its code, the parent reads the whole code from its record.
   "nohang": of two children, one that waits on a pipe is not there for
   waitpid with WNOHANG, the other's end is what waitpid(-1) gives; once
   the pipe closes, WNOHANG gives the first once with its status, and then
   neither call has a child left.
   "watcher": a SIGCHLD handler fills 128 kB of frames (over the runtime it
   runs on the thread that watches the children, on a stack of its own);
   then many rounds of fork, _exit and waitpid each give the status their
   child ended with, and a child reaps children of its own (its watcher on
   its copy of that stack).
   "records": rounds of one child, and every tenth of three reaped out of
   the order of their forks, each give their child's status; children
   that a SIGCHLD handler reaps give theirs there; then no child is left
   and the process holds as many host descriptors as before. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "zt_modes.h"

static int global_value = 11;

/* The parent's view of a child's end. */
static void report(const char* what, int pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) {
    printf("%s waitpid failed\n", what);
    return;
  }
  if (WIFEXITED(status)) printf("%s exited %d\n", what, WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) printf("%s killed by %d\n", what, WTERMSIG(status));
}

static int memory(void) {
  char* block = malloc(32);
  strcpy(block, "heap block");
  int local = 42;
  global_value = 12;
  setenv("ZT_FORKED", "kept", 1);
  sigset_t set, seen;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigprocmask(SIG_BLOCK, &set, NULL);
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    sigprocmask(SIG_BLOCK, NULL, &seen);
    printf("child %d [%s] %d usr2 blocked %d usr1 blocked %d\n", global_value, block, local,
           sigismember(&seen, SIGUSR2), sigismember(&seen, SIGUSR1));
    printf("child environment [%s]\n", getenv("ZT_FORKED") ? getenv("ZT_FORKED") : "none");
    global_value = 99;
    exit(0);
  }
  report("child", pid);
  printf("parent %d\n", global_value);
  free(block);
  return 0;
}

static int alarm_kept(void) {
  alarm(30);
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    printf("child alarm %u\n", alarm(0));
    exit(0);
  }
  report("child", pid);
  unsigned left = alarm(0);
  printf("parent alarm running %d\n", left > 0 && left <= 30);
  return 0;
}

static int ppid(void) {
  int parent = getpid();
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    printf("child parent is caller %d, own pid new %d\n", getppid() == parent, getpid() != parent);
    exit(7);
  }
  report("child", pid);
  return 0;
}

/* The test file's name, this process's own. */
static void file_name(char* name, size_t size) { snprintf(name, size, "zt_fork-%d.txt", (int)getpid()); }

/* Prints what the test file holds and removes it. */
static void print_file(const char* name) {
  char text[64] = {0};
  int fd = open(name, O_RDONLY);
  int n = (int)read(fd, text, sizeof text - 1);
  close(fd);
  unlink(name);
  printf("file %d [%s]\n", n, text);
}

static int file(void) {
  char name[64];
  file_name(name, sizeof name);
  int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    write(fd, "child\n", 6);
    exit(0);
  }
  report("child", pid);
  write(fd, "parent\n", 7);
  close(fd);
  print_file(name);
  return 0;
}

static int shared(void) {
  char name[64];
  file_name(name, sizeof name);
  int fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) return 1;
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    write(fd, "one\n", 4);
    _exit(0);
  }
  report("first", pid);
  write(fd, "parent\n", 7);
  int go[2];
  if (pipe(go) != 0) return 1;
  pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    close(go[1]);
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    _exit(write(fd, "two\n", 4) == 4 ? 0 : 3);
  }
  close(go[0]);
  int copy = dup(fd);
  close(fd);
  write(go[1], "x", 1);
  close(go[1]);
  report("second", pid);
  write(copy, "dup\n", 4);
  close(copy);
  fd = open(name, O_RDWR | O_APPEND);
  write(fd, "again\n", 6);
  close(fd);
  print_file(name);
  return 0;
}

static int shm(void) {
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  if (id < 0) return 1;
  char* view = shmat(id, NULL, 0);
  if (view == (char*)-1) return 1;
  strcpy(view, "parent's");
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    printf("child sees [%s]\n", view);
    strcpy(view, "child's");
    shmdt(view);
    exit(0);
  }
  report("child", pid);
  printf("parent sees [%s]\n", view);
  shmdt(view);
  shmctl(id, IPC_RMID, NULL);
  return 0;
}

static volatile sig_atomic_t usr1_seen;
static void on_usr1(int s) {
  (void)s;
  usr1_seen = 1;
}

static int usr1(void) {
  signal(SIGUSR1, on_usr1);
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    for (int i = 0; i < 60 && !usr1_seen; ++i) sleep(1);
    printf("child handler ran %d\n", (int)usr1_seen);
    exit(3);
  }
  kill(pid, SIGUSR1);
  report("child", pid);
  printf("parent handler ran %d\n", (int)usr1_seen);
  return 0;
}

static int paused_child_killed_by(int sig) {
  int pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    for (;;) pause();
  }
  kill(pid, sig);
  report("child", pid);
  return 0;
}

static int term(void) { return paused_child_killed_by(SIGTERM); }
static int sig7(void) { return paused_child_killed_by(7); }

static int nohang(void) {
  int gate[2];
  if (pipe(gate) != 0) return 1;
  int slow = fork();
  if (slow < 0) return 1;
  if (slow == 0) {
    char c;
    close(gate[1]);
    ssize_t n = read(gate[0], &c, 1);
    _exit(n == 0 ? 6 : 1);
  }
  close(gate[0]);
  int quick = fork();
  if (quick < 0) return 1;
  if (quick == 0) _exit(5);
  int status = 0;
  printf("slow before its end %d\n", waitpid(slow, &status, WNOHANG));
  status = 0;
  int any = waitpid(-1, &status, 0);
  printf("any is quick %d exited %d\n", any == quick, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  close(gate[1]);
  /* Its end follows the pipe's close: looked for until it is there. */
  int got = 0;
  status = 0;
  for (int i = 0; i < 4000 && got == 0; ++i) {
    got = waitpid(slow, &status, WNOHANG);
    if (got == 0) usleep(5000);
  }
  printf("slow after its end %d exited %d\n", got == slow, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  printf("slow again %d\n", waitpid(slow, &status, WNOHANG));
  printf("any again %d\n", waitpid(-1, &status, WNOHANG));
  return 0;
}

/* Fills a frame at each of n levels and reads it back: 0 when all held. */
static int deep(int n) {
  volatile char frame[2048];
  memset((char*)frame, n, sizeof frame);
  int below = n > 0 ? deep(n - 1) : 0;
  return below + (frame[0] != (char)n) + (frame[sizeof frame - 1] != (char)n);
}

static volatile sig_atomic_t handler_ran, handler_deep = -1;
static void on_chld_deep(int s) {
  (void)s;
  if (handler_ran++ == 0) handler_deep = deep(64);
}

static int watcher(void) {
  signal(SIGCHLD, on_chld_deep);
  int first = fork();
  if (first < 0) return 1;
  if (first == 0) _exit(4);
  report("first", first);
  for (int i = 0; i < 2000 && handler_deep < 0; ++i) usleep(5000);
  printf("handler's frames held %d\n", handler_deep == 0);
  signal(SIGCHLD, SIG_DFL);
  int wrong = 0;
  const int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    int pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(i & 127);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != (i & 127)) ++wrong;
  }
  printf("rounds %d wrong %d\n", rounds, wrong);
  int parent = fork();
  if (parent < 0) return 1;
  if (parent == 0) {
    int sum = 0;
    for (int k = 1; k <= 3; ++k) {
      int pid = fork();
      if (pid == 0) _exit(deep(16) == 0 ? k : 100);
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) sum += WEXITSTATUS(status);
    }
    _exit(sum);
  }
  report("child's children", parent);
  return 0;
}

/* The host's own directory calls: over the runtime, its process handles
   of children are host descriptors that /proc lists. */
extern DIR* zt_host_opendir(const char* path) __asm__("opendir");
extern struct dirent* zt_host_readdir(DIR* dir) __asm__("readdir");
extern int zt_host_closedir(DIR* dir) __asm__("closedir");

static int host_descriptors(void) {
  DIR* dir = zt_host_opendir("/proc/self/fd");
  if (!dir) return -1;
  int n = 0;
  while (zt_host_readdir(dir)) ++n;
  zt_host_closedir(dir);
  return n;
}

static volatile sig_atomic_t reaped_status = -1;
static void on_chld_reap(int s) {
  (void)s;
  int status = 0;
  if (waitpid(-1, &status, WNOHANG) > 0) reaped_status = WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

static int records(void) {
  /* Counted once the first rounds (of one child and of three) have made
     what the process keeps for its children. */
  int before = -1;
  int wrong = 0;
  const int rounds = 400;
  static const int order[3] = {1, 0, 2};
  for (int i = 0; i < rounds; ++i) {
    if (i == 11) before = host_descriptors();
    int n = i % 10 == 0 ? 3 : 1;
    int pids[3];
    for (int k = 0; k < n; ++k) {
      pids[k] = fork();
      if (pids[k] < 0) return 1;
      if (pids[k] == 0) _exit((i + k) & 127);
    }
    for (int j = 0; j < n; ++j) {
      int k = n == 1 ? 0 : order[j];
      int status = 0;
      if (waitpid(pids[k], &status, 0) != pids[k] || !WIFEXITED(status) || WEXITSTATUS(status) != ((i + k) & 127))
        ++wrong;
    }
  }
  printf("rounds %d wrong %d\n", rounds, wrong);
  struct sigaction reap;
  memset(&reap, 0, sizeof reap);
  reap.sa_handler = on_chld_reap;
  sigaction(SIGCHLD, &reap, NULL);
  int handled_wrong = 0;
  for (int i = 0; i < 20; ++i) {
    reaped_status = -1;
    int pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) _exit(30 + i);
    for (int t = 0; t < 4000 && reaped_status < 0; ++t) usleep(1000);
    if (reaped_status != 30 + i) ++handled_wrong;
  }
  signal(SIGCHLD, SIG_DFL);
  int status = 0;
  printf("reaped in the handler wrong %d\n", handled_wrong);
  printf("left %d\n", waitpid(-1, &status, WNOHANG));
  /* The last child's end may still be closing on the thread that ran the
     handler: a descriptor left behind stays, one on its way out goes. */
  int now = host_descriptors();
  for (int t = 0; t < 200 && now != before; ++t) {
    usleep(10000);
    now = host_descriptors();
  }
  printf("host descriptors as before %d\n", before > 0 && now == before);
  return 0;
}

int main(int argc, char** argv) {
  static const struct zt_mode modes[] = {{"memory", memory}, {"alarm", alarm_kept}, {"ppid", ppid},
                                         {"file", file},     {"shared", shared}, {"shm", shm},          {"usr1", usr1},
                                         {"term", term},     {"sig7", sig7},        {"nohang", nohang},
                                         {"watcher", watcher}, {"records", records}};
  return zt_run_mode(argc, argv, modes, sizeof modes / sizeof modes[0]);
}
