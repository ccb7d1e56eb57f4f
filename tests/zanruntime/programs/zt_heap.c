/* The application heap's edge cases, one per argument:
     realloc    realloc of null with 10, and of a block with 0
     decline    a failing malloc whose handler declines
     retry      a failing malloc whose handler frees the ballast and asks again
     reserve    malloc beyond ZAN_HEAP_RESERVE
     expand     _expand of a block whose neighbour is in use
     damage     a block written past its end over the next one's header, then
                a free
     damage-wait
                the same damage, then a sleep and a malloc
     calloc     a count and size whose product does not fit
     brk        the break raised and lowered again, and lowered below
                blocks in use
     runtime    the runtime's own heap (ZanMalloc), first asked for by
                eight threads at once, then filled to its 3 MB limit */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <zan.h>

/* volatile: the compiler takes malloc for a call that changes no variable
   of the program, but the handler runs inside it. */
static volatile int calls;
static void* volatile ballast;

static int decline(size_t size) {
  (void)size;
  ++calls;
  return 0;
}

static int free_ballast(size_t size) {
  (void)size;
  ++calls;
  free(ballast);
  ballast = NULL;
  return 1;
}

int (*zan_allocation_failure_handler)(size_t);

static volatile int go;

/* A block of the runtime's heap, taken as soon as every thread is ready. */
static void* runtime_block(void* arg) {
  (void)arg;
  while (!go) {
  }
  return ZanMalloc(48);
}

/* Two blocks of 32 bytes, the second right after the first (its 16-byte
   header follows the first's payload), and writes past the end of the first
   over the second's header only. The pair is searched for: a first block
   that lands in a hole left by the runtime's own frees is followed by a
   block of the runtime, whose data a longer write would ruin. Returns the
   second block (null when no such pair came up). */
static char* damage_a_header(void) {
  for (int i = 0; i < 256; ++i) {
    char* volatile p = malloc(32);
    char* volatile q = malloc(32);
    if (p && q == p + 48) {
      /* Volatile stores: a write to a block nobody reads is left out. */
      volatile char* w = p;
      for (int k = 0; k < 48; ++k) w[k] = 'A';
      return q;
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "realloc") == 0) {
    char* p = realloc(NULL, 10);
    printf("null-10 %s size %d\n", p ? "block" : "null", p ? (int)_msize(p) : -1);
    char* q = realloc(p, 0);
    printf("block-0 %s\n", q ? "block" : "null");
  } else if (strcmp(mode, "decline") == 0) {
    zan_allocation_failure_handler = decline;
    void* p = malloc(8u << 20);
    printf("%s calls %d errno %d\n", p ? "block" : "null", calls, errno);
  } else if (strcmp(mode, "retry") == 0) {
    ballast = malloc(600u << 10);
    zan_allocation_failure_handler = free_ballast;
    void* p = malloc(700u << 10);
    printf("%s calls %d ballast %s\n", p ? "block" : "null", calls, ballast ? "kept" : "freed");
  } else if (strcmp(mode, "reserve") == 0) {
    void* small = malloc(100u << 10);
    void* big = malloc(2u << 20);
    printf("small %s big %s errno %d\n", small ? "block" : "null", big ? "block" : "null", errno);
  } else if (strcmp(mode, "expand") == 0) {
    char* p = malloc(64);
    char* q = malloc(64);
    memset(p, 'x', 64);
    char* r = _expand(p, 4096);
    printf("expand %s size %d kept %d neighbour %s\n", r ? "block" : "null", (int)_msize(p), p[63] == 'x',
           q ? "block" : "null");
  } else if (strcmp(mode, "calloc") == 0) {
    volatile size_t count = SIZE_MAX / 2;
    void* p = calloc(count, 4);
    printf("%s errno %d\n", p ? "block" : "null", errno);
  } else if (strcmp(mode, "brk") == 0) {
    char* start = sbrk(0);
    char* up = sbrk(8192);
    memset(start, 'z', 8192);
    char* top = sbrk(0);
    int down = brk(start);
    char* after = sbrk(0);
    printf("up %d top %ld down %d back %d\n", up == start, (long)(top - start), down, after == start);
    /* A block of three pages ends below the break: lowering the break into
       it fails and leaves the break where it was (where the heap's growth
       for the block, if it needed one, put it). */
    char* volatile block = malloc(3 * 4096);
    char* before = sbrk(0);
    errno = 0;
    int below = brk(block);
    printf("below %d errno %d same %d\n", below, errno, sbrk(0) == before && before >= after);
  } else if (strcmp(mode, "runtime") == 0) {
    pthread_t threads[8];
    void* blocks[8];
    for (int i = 0; i < 8; ++i) pthread_create(&threads[i], NULL, runtime_block, NULL);
    go = 1;
    int sized = 0;
    for (int i = 0; i < 8; ++i) {
      pthread_join(threads[i], &blocks[i]);
      /* A block of another heap than the one the runtime keeps has no size. */
      sized += blocks[i] && ZanMsize(blocks[i]) >= 48 && ZanMsize(blocks[i]) != (size_t)-1;
    }
    for (int i = 0; i < 8; ++i) ZanFree(blocks[i]);
    errno = 0;
    void* big = ZanMalloc(4 << 20);
    int big_errno = errno;
    void* first = ZanMalloc(1 << 20);
    void* second = ZanMalloc(1 << 20);
    errno = 0;
    void* third = ZanMalloc(1 << 20);
    printf("sized %d big %s errno %d two %d third %s errno %d\n", sized, big ? "block" : "null", big_errno,
           first && second, third ? "block" : "null", errno);
    ZanFree(first);
    ZanFree(second);
    char* copy = ZanStrdup("again");
    printf("after %s\n", copy ? copy : "null");
  } else if (strcmp(mode, "damage") == 0) {
    printf("damaging\n");
    fflush(stdout);
    /* volatile: an unused block's malloc and free may be left out. */
    char* volatile q = damage_a_header();
    free(q);
    printf("not reached\n");
  } else if (strcmp(mode, "damage-wait") == 0) {
    printf("damaging\n");
    fflush(stdout);
    damage_a_header();
    /* The damage is found by the first allocation: one inside the sleep's
       wait or the child watcher's, or else the malloc after it. */
    sleep(1);
    void* volatile r = malloc(16);
    (void)r;
  }
  return 0;
}
