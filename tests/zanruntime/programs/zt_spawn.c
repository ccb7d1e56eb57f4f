/* An emulated parent: starts its arguments as a program, waits for it and
   ends with its status. With "fork" first it forks with the C library
   before, and the child just exits: the parent's slot stays its own. */
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "fork") == 0) {
    pid_t child = fork();
    if (child == 0) exit(0);
    if (child < 0 || waitpid(child, NULL, 0) != child) return 6;
    ++argv;
    --argc;
  }
  if (argc < 2) return 2;
  pid_t pid;
  if (posix_spawn(&pid, argv[1], NULL, NULL, argv + 1, environ) != 0) return 3;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return 4;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}
