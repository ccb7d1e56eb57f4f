/* Exit paths, by argument: "status N" exits with N through exit; "quick"
   registers a handler and leaves through _exit(5); "count" registers 33
   handlers and prints what atexit returned for the last two. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void handler(void) { printf("handler ran\n"); }
static void quiet(void) {}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "status") == 0 && argc > 2) {
    atexit(handler);
    exit(atoi(argv[2]));
  }
  if (strcmp(mode, "quick") == 0) {
    atexit(handler);
    printf("before\n");
    fflush(stdout);
    _exit(5);
  }
  if (strcmp(mode, "count") == 0) {
    int r = 0;
    for (int i = 0; i < 31; ++i) r |= atexit(quiet);
    int r32 = atexit(quiet);
    int r33 = atexit(quiet);
    printf("first31 %d 32nd %d 33rd %d\n", r, r32, r33);
  }
  return 0;
}
