/* A program on its terminal, by argument:
   "lines": three lines, the last of them written just before the end.
   "family": its pid, then a fork child that execs this program (as
   /bin/zt_console of the drive root) as "image"; the image and the parent
   each write a line; the parent waits for the child, sleeps a second and
   ends.
   "image": its pid, a second's sleep.
   "signals FILE": handlers for SIGTERM, SIGHUP and SIGQUIT that append
   the signal's name as a line to FILE; "ready" and its pid, then waits
   for ever.
   "exec-signals FILE": execs this program (as /bin/zt_console of the
   drive root) as "signals FILE".
   "tty": opens /dev/tty for writing, writes a line through it, seeks
   it, closes it, and says how each went.
   "detach FILE": its pid, then a fork child that says its pid, leaves
   the console with setpgrp, writes a line to its standard output and
   one to its standard error (now the null device), opens /dev/tty (no
   console any more), appends how each went to FILE and waits for ever;
   the parent ends once the child has left the console.
   "escape": escape sequences and control characters (the same screen
   comes from the native build).
   "utf8": UTF-8 text, written in pieces that end inside characters.
   "full-screen": what full-screen programs send: the cursor hidden and
   shown, other escape sequences (character set, keypad), a line that
   fills all 80 columns followed by a line end, and the bottom right cell.
   "host-child": with a SIGINT handler (as a shell has), a vfork child
   that execs "/bin/sleep 37.5" in the foreground; "ready", then waits
   for it and says when it ended.
   "run fork|vfork PROGRAM ARG...": starts the host program PROGRAM (a
   path of the drive root) from a fork or vfork child, waits for it and
   says "ran" and its exit status. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* g_file;

static void on_int(int s) { (void)s; }

static void note(int s) {
  const char* name = s == SIGTERM ? "SIGTERM\n" : s == SIGHUP ? "SIGHUP\n" : s == SIGQUIT ? "SIGQUIT\n" : "other\n";
  int fd = open(g_file, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    if (write(fd, name, strlen(name)) < 0) {
    }
    close(fd);
  }
}

static void put(const char* text) {
  if (write(1, text, strlen(text)) < 0) exit(3);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "lines") == 0) {
    put("first line\nsecond line\n");
    put("last line\n");
    return 0;
  }
  if (strcmp(argv[1], "image") == 0) {
    char line[64];
    snprintf(line, sizeof line, "exec image %d\n", (int)getpid());
    put(line);
    sleep(2);
    return 0;
  }
  if (strcmp(argv[1], "family") == 0) {
    char line[64];
    snprintf(line, sizeof line, "parent %d\n", (int)getpid());
    put(line);
    pid_t child = fork();
    if (child < 0) return 4;
    if (child == 0) {
      put("fork child\n");
      execl("/bin/zt_console", "zt_console", "image", (char*)0);
      _exit(5);
    }
    int status = 0;
    waitpid(child, &status, 0);
    sleep(1);
    put("parent done\n");
    return 0;
  }
  if (strcmp(argv[1], "signals") == 0 && argc == 3) {
    g_file = argv[2];
    signal(SIGTERM, note);
    signal(SIGHUP, note);
    signal(SIGQUIT, note);
    char line[64];
    snprintf(line, sizeof line, "ready %d\n", (int)getpid());
    put(line);
    for (;;) pause();
  }
  if (strcmp(argv[1], "exec-signals") == 0 && argc == 3) {
    put("exec\n");
    execl("/bin/zt_console", "zt_console", "signals", argv[2], (char*)0);
    return 5;
  }
  if (strcmp(argv[1], "tty") == 0) {
    char line[64];
    int fd = open("/dev/tty", O_WRONLY);
    if (fd < 0) {
      snprintf(line, sizeof line, "open -1 %d\n", errno);
      put(line);
      return 0;
    }
    if (write(fd, "via tty\n", 8) != 8) return 6;
    errno = 0;
    long at = (long)lseek(fd, 0, SEEK_SET);
    snprintf(line, sizeof line, "seek %ld %d\nclose %d\n", at, errno, close(fd));
    put(line);
    return 0;
  }
  if (strcmp(argv[1], "detach") == 0 && argc == 3) {
    char line[64];
    snprintf(line, sizeof line, "parent %d\n", (int)getpid());
    put(line);
    /* The parent ends once the child has left the console: a controlling
       process that ends first hangs its group up, the child with it. */
    int left[2];
    if (pipe(left) != 0) return 5;
    pid_t child = fork();
    if (child < 0) return 4;
    if (child == 0) {
      close(left[0]);
      snprintf(line, sizeof line, "child %d\n", (int)getpid());
      put(line);
      int leader = setpgrp() == getpid();
      close(left[1]);
      long written = (long)write(1, "after detach\n", 13);
      long to_error = (long)write(2, "error after detach\n", 19);
      errno = 0;
      int tty = open("/dev/tty", O_WRONLY);
      snprintf(line, sizeof line, "leader %d write %ld %ld tty %d %s\n", leader, written, to_error, tty,
               errno == ENOENT ? "ENOENT" : "other");
      int fd = open(argv[2], O_WRONLY | O_APPEND | O_CREAT, 0644);
      if (fd < 0 || write(fd, line, strlen(line)) < 0) _exit(6);
      close(fd);
      for (;;) pause();
    }
    close(left[1]);
    char c;
    while (read(left[0], &c, 1) > 0) {
    }
    return 0;
  }
  if (strcmp(argv[1], "escape") == 0) {
    put("\033[2J\033[H");
    put("\033[3;5Hat 3,5");
    put("\033[5;1Hred: \033[31mRED\033[0m plain");
    put("\033[7;1Hline to clear\033[7;5H\033[K");
    put("\033[9;1H\tT\r>");
    put("\033[11;1Habc\b\bX");
    put("\033[13;1H\033[5A\033[99C<");
    put("\033[20;1H");
    for (int i = 0; i < 85; ++i) put(i % 10 == 0 ? "|" : "-");
    put("\033[23;1Hend");
    sleep(30);
    return 0;
  }
  if (strcmp(argv[1], "host-child") == 0) {
    /* As a shell does: the program itself survives Ctrl-C. */
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = on_int;
    sigemptyset(&a.sa_mask);
    sigaction(SIGINT, &a, NULL);
    pid_t child = vfork();
    if (child == 0) {
      execl("/bin/sleep", "sleep", "37.5", (char*)NULL);
      _exit(127);
    }
    put("ready\n");
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    put("child ended\n");
    return 0;
  }
  if (strcmp(argv[1], "full-screen") == 0) {
    put("\033[?25lhidden\033[?25h shown\n");
    put("\033(B\033=keypad\033>\033[?1049h\033[?1049l\n");
    for (int i = 0; i < 80; ++i) put(i % 10 == 0 ? "|" : "=");
    put("\nafter the full line\n");
    for (int i = 0; i < 80; ++i) put(i % 10 == 0 ? "|" : "-");
    put("\033[31mcoloured on the next row\033[0m\n");
    put("\033[24;80H#\033[10;1Hend");
    sleep(30);
    return 0;
  }
  if (strcmp(argv[1], "run") == 0 && argc >= 4) {
    put("run\n");
    pid_t child = strcmp(argv[2], "vfork") == 0 ? vfork() : fork();
    if (child == 0) {
      execv(argv[3], argv + 3);
      _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    char line[32];
    snprintf(line, sizeof line, "ran %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    put(line);
    sleep(30);
    return 0;
  }
  if (strcmp(argv[1], "utf8") == 0) {
    put("h\xc3");
    put("\xa9llo w\xc3\xb6rld \xe2\x82");
    put("\xac\n");
    put("end");
    sleep(30);
    return 0;
  }
  return 2;
}
