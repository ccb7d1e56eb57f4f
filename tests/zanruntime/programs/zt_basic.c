/* The runtime's first program: error texts and numbers, the program break,
   ZanConf, KernelTest and exit handlers. Built with zancc and natively; the
   lines both builds print are the same, the zancc build adds the runtime's
   own. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if __has_include(<zan.h>)
#include <zan.h>
#define ZAN_RUNTIME 1
#endif

/* Registered first, so it runs last; no line end: only the flush at exit
   writes it. */
static void last(void) { printf("handler last"); }
static void first(void) { printf("handler first\n"); }
static void second(void) { printf("handler second\n"); }

int main(int argc, char** argv) {
  printf("refused %s\n", strerror(ECONNREFUSED));
  errno = ECONNREFUSED;
  perror("connect");
  char* a = sbrk(0);
  char* b = sbrk(0);
  char* c = sbrk(4096);
  char* d = sbrk(0);
  printf("sbrk same %d old %d moved %ld\n", a == b, c == a, (long)(d - a));
#ifdef ZAN_RUNTIME
  printf("ECONNREFUSED %d\n", ECONNREFUSED);
  printf("strerror 61 %s\n", strerror(61));
  printf("strerror 95 %s\n", strerror(95));
  printf("strerror 102 %s\n", strerror(102));
  printf("strerror 0 %s\n", strerror(0));
  int r = ZanConf(141, 575);
  int e = errno;
  int item13 = 0;
  ZanConf(13, &item13);
  printf("zanconf set %d errno %d item13 %d\n", r, e, item13);
  printf("kerneltest %d\n", KernelTest());
#endif
  atexit(last);
  atexit(first);
  atexit(second);
  return argc > 1 ? atoi(argv[1]) : 3;
}
