/* kill PID SIGNAL-NAME [GATE]: sends the signal and prints the result and
   errno. With GATE it first prints "gate" and waits until that file exists
   (the test changes the process table meanwhile). */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
  if (argc > 3) {
    printf("gate\n");
    fflush(stdout);
    for (int i = 0; i < 6000 && access(argv[3], F_OK) != 0; ++i) nap(10);
  }
  errno = 0;
  int r = kill(atoi(argv[1]), s);
  printf("kill %d errno %d\n", r, r == 0 ? 0 : errno);
  return 0;
}
