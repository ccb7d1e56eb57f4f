/* Threads of the runtime that end with ZanExitThread from a few calls deep:
   the thread's end unwinds through the runtime's frames and runs their
   cleanups. Says first whether the unwinder's library is loaded at the
   start (a program that never throws or ends a thread needs none), then one
   line per thread that ended and was waited for. */
#include <link.h>
#include <stdio.h>
#include <string.h>
#include <zan.h>

/* Among the libraries the loader holds. */
static int unwinder_mapped(void) {
  for (struct link_map* map = _r_debug.r_map; map; map = map->l_next)
    if (map->l_name && strstr(map->l_name, "libgcc_s")) return 1;
  return 0;
}

static volatile int g_reached[3];

static __attribute__((noinline)) void innermost(int index) {
  g_reached[index] = 1;
  ZanExitThread(10 + (unsigned long)index);
}

static __attribute__((noinline)) void middle(int index) {
  innermost(index);
}

static unsigned long routine(void* parameter) {
  middle((int)(long)parameter);
  return 1;
}

int main(void) {
  int mapped = unwinder_mapped();
  printf("unwinder at start: %s\n", mapped ? "yes" : "no");
  for (long i = 0; i < 3; ++i) {
    void* thread = ZanCreateThread(NULL, 0, routine, (void*)i, 0, NULL);
    if (!thread) {
      printf("thread %ld not started\n", i);
      return 1;
    }
    int which = ZanWaitForMultipleHandles(10000, 1, thread);
    printf("thread %ld %s\n", i, which == 0 && g_reached[i] == 1 ? "ended" : "did not end");
  }
  return 0;
}
