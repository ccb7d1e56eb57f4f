/* kill PID SIGNAL-NAME: sends the signal and prints the result and errno. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  static const struct {
    const char* name;
    int s;
  } names[] = {{"USR1", SIGUSR1}, {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"TSTP", SIGTSTP},
               {"CONT", SIGCONT},  {"ZERO", 0}};
  int s = -1;
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strcmp(argv[2], names[i].name) == 0) s = names[i].s;
  errno = 0;
  int r = kill(atoi(argv[1]), s);
  printf("kill %d errno %d\n", r, errno);
  return 0;
}
