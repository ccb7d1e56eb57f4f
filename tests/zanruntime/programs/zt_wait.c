/* Runs for the seconds of its argument after a line that says so; with
   "print-umask" first it also prints its umask. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int i = 1;
  if (i < argc && strcmp(argv[i], "print-umask") == 0) {
    mode_t m = umask(0);
    printf("umask %d\n", (int)m);
    ++i;
  }
  printf("running %s %s\n", getenv("ZAN_PPID") ? "ZAN_PPID" : "-", getenv("ZAN_CID") ? "ZAN_CID" : "-");
  fflush(stdout);
  int seconds = i < argc ? atoi(argv[i]) : 0;
  for (int s = 0; s < seconds * 10; ++s) usleep(100000);
  return 0;
}
