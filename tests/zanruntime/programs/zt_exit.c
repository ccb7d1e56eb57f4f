/* Exit paths, by argument: "status N" exits with N through exit; "quick"
   registers a handler and leaves through _exit(5); "count" registers 33
   handlers and prints what atexit returned for the last two; "thread"
   exits with 4 from a second thread while the first one waits; "debug"
   opens the debug dialog, whose OK ends the process with 1; "closing"
   opens 150 pipes and leaves through _exit(6) while a second thread closes
   their ends. */
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <zan.h>

static void handler(void) { printf("handler ran\n"); }
static void quiet(void) {}

static pthread_t primary;

static void thread_handler(void) {
  printf("handler in %s thread\n", pthread_equal(pthread_self(), primary) ? "the first" : "another");
}

static void* exit_from_thread(void* unused) {
  (void)unused;
  exit(4);
}

enum { kPipes = 150 };
static int pipe_ends[2 * kPipes];
static volatile int ends_closed = 0;

static void* close_pipes(void* unused) {
  (void)unused;
  for (int i = 2 * kPipes - 1; i >= 0; --i) {
    close(pipe_ends[i]);
    ++ends_closed;
  }
  return NULL;
}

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
  if (strcmp(mode, "thread") == 0) {
    primary = pthread_self();
    atexit(thread_handler);
    pthread_t t;
    if (pthread_create(&t, NULL, exit_from_thread, NULL) != 0) return 2;
    for (;;) sleep(1);
  }
  if (strcmp(mode, "closing") == 0) {
    for (int i = 0; i < kPipes; ++i)
      if (pipe(pipe_ends + 2 * i) != 0) return 3;
    pthread_t t;
    if (pthread_create(&t, NULL, close_pipes, NULL) != 0) return 2;
    while (ends_closed < 20) sched_yield();
    _exit(6);
  }
  if (strcmp(mode, "debug") == 0) {
    debug_break("stopped at %d", 7);
    printf("continued\n");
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
