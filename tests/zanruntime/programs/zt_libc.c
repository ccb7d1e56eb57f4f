/* C-library names that programs call and that must reach the runtime's own
   calls: the BSD waits, killpg, the large-file names, dprintf, mkstemp and
   mkostemp, O_CLOEXEC, poll, pthread_sigmask, strsignal, and a host child's
   death by a signal in the runtime's numbers.
   Each mode prints what the native build prints too, except "strsignal",
   whose texts are the runtime's. */
#define _GNU_SOURCE 1
#define _LARGEFILE64_SOURCE 1
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

static volatile int reaped_pid = 0;
static volatile int reaped_status = 0;
static volatile int caught = 0;

/* A shell's way: reap in the handler with wait3 and WNOHANG. */
static void on_child(int s) {
  (void)s;
  int status;
  struct rusage usage;
  pid_t pid = wait3(&status, WNOHANG, &usage);
  if (pid > 0) {
    reaped_status = status;
    reaped_pid = pid;
  }
}

static void on_usr1(int s) {
  (void)s;
  caught = 1;
}

static void do_wait3(void) {
  signal(SIGCHLD, on_child);
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) _exit(7);
  for (int i = 0; i < 500 && reaped_pid == 0; ++i) usleep(10000);
  printf("wait3 same pid %d exit %d\n", reaped_pid == child, WIFEXITED(reaped_status) ? WEXITSTATUS(reaped_status) : -1);
  /* Nothing left: ECHILD. */
  errno = 0;
  int none = (int)wait3(NULL, WNOHANG, NULL);
  printf("wait3 none %d errno ECHILD %d\n", none, errno == ECHILD);
}

static void do_wait4(void) {
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) _exit(3);
  int status = 0;
  struct rusage usage;
  pid_t pid = wait4(child, &status, 0, &usage);
  printf("wait4 same pid %d exit %d\n", pid == child, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

static void do_killpg(void) {
  signal(SIGUSR1, on_usr1);
  /* A group of its own, so that only this process is in it. */
  setpgid(0, 0);
  int r = killpg(getpgrp(), SIGUSR1);
  for (int i = 0; i < 500 && !caught; ++i) usleep(10000);
  printf("killpg own group %d caught %d\n", r, caught);
  errno = 0;
  r = killpg(-1, SIGUSR1);
  printf("killpg -1 %d EINVAL %d\n", r, errno == EINVAL);
}

static void do_large(void) {
  int fd = open64("big", O_RDWR | O_CREAT | O_TRUNC, 0644);
  printf("open64 %d\n", fd >= 0);
  printf("write %d\n", (int)write(fd, "hello", 5));
  printf("lseek64 end %lld\n", (long long)lseek64(fd, 0, SEEK_END));
  struct stat64 st;
  int stated = fstat64(fd, &st);
  printf("fstat64 %d size %lld\n", stated, (long long)st.st_size);
  printf("ftruncate64 %d\n", ftruncate64(fd, 2));
  close(fd);
  stated = stat64("big", &st);
  printf("stat64 %d size %lld\n", stated, (long long)st.st_size);
  FILE* f = fopen64("big", "r");
  char text[8] = {0};
  printf("fopen64 %d read %d [%s]\n", f != NULL, f ? (int)fread(text, 1, sizeof text - 1, f) : -1, text);
  if (f) fclose(f);
  unlink("big");
}

static void do_dprintf(void) {
  fflush(stdout);
  printf("dprintf %d\n", dprintf(1, "to descriptor %d\n", 1));
}

static void do_mkstemp(void) {
  umask(022);
  char name[] = "tmpXXXXXX";
  int fd = mkstemp(name);
  struct stat st;
  int stated = fd >= 0 ? fstat(fd, &st) : -1;
  printf("mkstemp %d changed %d mode %o\n", fd >= 0, strcmp(name, "tmpXXXXXX") != 0,
         stated == 0 ? (unsigned)(st.st_mode & 0777) : 0u);
  if (fd >= 0) close(fd);
  unlink(name);
  char bad[] = "tmpXXXX";
  errno = 0;
  int short_fd = mkstemp(bad);
  printf("mkstemp short %d EINVAL %d\n", short_fd, errno == EINVAL);
}

/* Close-on-exec asked at the open: by open and by mkostemp. */
static void do_cloexec(void) {
  int fd = open("cloexec-file", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  printf("open %d cloexec %d\n", fd >= 0, fd >= 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC);
  if (fd >= 0) close(fd);
  fd = open("cloexec-file", O_RDONLY);
  printf("plain open cloexec %d\n", fd >= 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC);
  if (fd >= 0) close(fd);
  unlink("cloexec-file");
  char name[] = "tmpXXXXXX";
  fd = mkostemp(name, O_CLOEXEC);
  printf("mkostemp %d cloexec %d\n", fd >= 0, fd >= 0 && fcntl(fd, F_GETFD) == FD_CLOEXEC);
  if (fd >= 0) close(fd);
  unlink(name);
}

/* poll over a pipe: nothing to read, then a byte; a closed descriptor is
   POLLNVAL and a negative one is passed over. The same pipe's ends
   numbered above select's 256 (up to the runtime's last descriptor, 999)
   are served alike. */
static void do_poll(void) {
  int p[2];
  if (pipe(p) != 0) return;
  struct pollfd fds[3] = {{p[0], POLLIN, 0}, {-1, POLLIN, 0}, {p[1], POLLOUT, 0}};
  int n = poll(fds, 3, 0);
  printf("empty %d in %d out %d\n", n, (fds[0].revents & POLLIN) != 0, (fds[2].revents & POLLOUT) != 0);
  if (write(p[1], "x", 1) != 1) return;
  n = poll(fds, 2, 1000);
  printf("after write %d in %d skipped %d\n", n, (fds[0].revents & POLLIN) != 0, fds[1].revents);
  close(p[1]);
  struct pollfd closed = {p[1], POLLIN, 0};
  n = poll(&closed, 1, 1000);
  printf("closed %d nval %d\n", n, closed.revents == POLLNVAL);
  if (pipe(p) != 0 || dup2(p[0], 300) != 300 || dup2(p[1], 999) != 999) return;
  close(p[0]);
  close(p[1]);
  struct pollfd high[2] = {{300, POLLIN, 0}, {999, POLLOUT, 0}};
  n = poll(high, 2, 0);
  printf("high empty %d in %d out %d\n", n, (high[0].revents & POLLIN) != 0, (high[1].revents & POLLOUT) != 0);
  if (write(999, "x", 1) != 1) return;
  n = poll(high, 1, 1000);
  printf("high after write %d in %d\n", n, (high[0].revents & POLLIN) != 0);
  close(999);
  n = poll(high, 1, 1000);
  printf("high writer gone %d in %d nval %d\n", n, (high[0].revents & POLLIN) != 0, high[0].revents == POLLNVAL);
  close(300);
}

/* pthread_sigmask changes the mask that sigprocmask reads. */
static void do_sigmask(void) {
  sigset_t block, now;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  int r = pthread_sigmask(SIG_BLOCK, &block, NULL);
  sigprocmask(SIG_SETMASK, NULL, &now);
  printf("pthread_sigmask %d blocked %d\n", r, sigismember(&now, SIGUSR1));
  printf("bad how %d\n", pthread_sigmask(99, &block, NULL) == EINVAL);
}

/* A host program's death by a signal, in the runtime's numbers. */
static void do_hostsig(void) {
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", "kill -USR1 $$", (char*)NULL);
    _exit(127);
  }
  int status = 0;
  pid_t pid = waitpid(child, &status, 0);
  printf("host child %d signalled %d usr1 %d\n", pid == child, WIFSIGNALED(status) != 0,
         WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR1);
}

static void do_strsignal(void) {
  printf("[%s] [%s] [%s]\n", strsignal(SIGUSR1), strsignal(SIGTERM), strsignal(99));
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "wait3") == 0) do_wait3();
  else if (strcmp(argv[1], "wait4") == 0) do_wait4();
  else if (strcmp(argv[1], "killpg") == 0) do_killpg();
  else if (strcmp(argv[1], "large") == 0) do_large();
  else if (strcmp(argv[1], "dprintf") == 0) do_dprintf();
  else if (strcmp(argv[1], "mkstemp") == 0) do_mkstemp();
  else if (strcmp(argv[1], "cloexec") == 0) do_cloexec();
  else if (strcmp(argv[1], "poll") == 0) do_poll();
  else if (strcmp(argv[1], "sigmask") == 0) do_sigmask();
  else if (strcmp(argv[1], "strsignal") == 0) do_strsignal();
  else if (strcmp(argv[1], "hostsig") == 0) do_hostsig();
  else return 2;
  return 0;
}
