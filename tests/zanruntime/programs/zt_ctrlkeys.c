/* A program and its fork child on one terminal, for the console's signal
   keys. "FILE": handlers for SIGINT and SIGQUIT that append a line
   ("parent SIGINT", "child SIGQUIT", ...) to FILE; the fork child keeps
   them. The parent writes "parent PID" (its console is then set up)
   before the fork, the child "child PID" once it is on the console, and
   both wait for ever.
   "first": a fork as the first statement, before any console output;
   the child writes "child PID" and ends, then the parent "first PID"
   and waits for ever. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* g_file;
static const char* g_role = "parent";

static void note(int s) {
  char line[64];
  snprintf(line, sizeof line, "%s %s\n", g_role, s == SIGINT ? "SIGINT" : s == SIGQUIT ? "SIGQUIT" : "other");
  int fd = open(g_file, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd >= 0) {
    if (write(fd, line, strlen(line)) < 0) {
    }
    close(fd);
  }
}

static void say(const char* role) {
  char line[64];
  snprintf(line, sizeof line, "%s %d\n", role, (int)getpid());
  if (write(1, line, strlen(line)) < 0) {
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "first") == 0) {
    pid_t child = fork();
    if (child < 0) return 4;
    if (child == 0) {
      say("child");
      return 0;
    }
    waitpid(child, NULL, 0);
    say("first");
    for (;;) pause();
  }
  if (argc != 2) return 2;
  g_file = argv[1];
  signal(SIGINT, note);
  signal(SIGQUIT, note);
  say("parent");
  pid_t child = fork();
  if (child < 0) return 4;
  if (child == 0) {
    g_role = "child";
    say("child");
  }
  for (;;) pause();
}
