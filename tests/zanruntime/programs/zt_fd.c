/* Descriptors and streams, built over the runtime and natively; both builds
   must leave the same output and files.
   "redirect FILE": dup2 of FILE onto 1, printf, puts and write, stdout back.
   "copy": standard input to standard output (printf and write) and a line
   to standard error.
   "errors DIR": the error cases of the descriptor calls, by name.
   "modes": creates m666, m640 and m600 with those modes.
   "stdio FILE": the stream calls over FILE and fdopen, and the
   per-character calls over "chars".
   "append FILE TAG N": N one-line appends of "TAG i" to FILE.
   "race N": N rounds of four pipes made, then closed by one thread while
   another changes and closes their descriptors; every call either works or
   gives EBADF.
   "closes N": N rounds in which two threads close the same sixteen
   descriptors at once while four others write files and read them back:
   each descriptor is closed by one of the two (the other gets EBADF), and
   every write lands in its own file.
   "dup2s N": as "closes", but the second thread makes each descriptor a
   copy of another with dup2 while the first closes it: every dup2 gives
   the number asked for. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static const char* name_of(int e) {
  switch (e) {
    case 0: return "0";
    case EBADF: return "EBADF";
    case EEXIST: return "EEXIST";
    case EISDIR: return "EISDIR";
    case ENOENT: return "ENOENT";
    case EINVAL: return "EINVAL";
    case EFAULT: return "EFAULT";
    case EMFILE: return "EMFILE";
    default: return "other";
  }
}

static void show(const char* what, long result) {
  printf("%s %ld %s\n", what, result, result < 0 ? name_of(errno) : "");
}

static int redirect(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  fflush(stdout);
  int saved = dup(1);
  if (saved < 0 || dup2(fd, 1) != 1) return 3;
  close(fd);
  printf("printf %d\n", 42);
  puts("puts line");
  fflush(stdout);
  if (write(1, "write line\n", 11) != 11) return 4;
  printf("last %s\n", "printf");
  fflush(stdout);
  if (dup2(saved, 1) != 1) return 5;
  close(saved);
  printf("back on stdout\n");
  return 0;
}

static int copy(void) {
  char buffer[100];
  long n;
  int lines = 0;
  while ((n = read(0, buffer, sizeof buffer)) > 0) {
    printf("chunk %ld\n", n);
    fflush(stdout);
    if (write(1, buffer, (size_t)n) != n) return 2;
    ++lines;
  }
  fprintf(stderr, "copied with %ld at the end\n", n);
  printf("done\n");
  return 0;
}

static int errors(const char* dir) {
  char path[300];
  snprintf(path, sizeof path, "%s/e1", dir);
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  show("open", fd >= 0 ? 0 : -1);
  char c;
  errno = 0;
  int w = open(path, O_WRONLY);
  show("read of write-only", read(w, &c, 1));
  close(w);
  show("write of 0", write(fd, "", 0));
  show("write of 10", write(fd, "0123456789", 10));
  show("position", lseek(fd, 0, SEEK_CUR));
  show("whence 7", lseek(fd, 0, 7));
  show("dup2 same", dup2(fd, fd) == fd ? 0 : -1);
  struct iovec v[1025];
  for (int i = 0; i < 1025; ++i) {
    v[i].iov_base = &c;
    v[i].iov_len = 1;
  }
  show("readv 1025", readv(fd, v, 1025));
  /* Gathered from three parts (one empty), read back scattered over parts
     of other sizes, the last one filled only in part. */
  struct iovec out[3] = {{(void*)"ab", 2}, {(void*)"", 0}, {(void*)"cdefg", 5}};
  show("writev", writev(fd, out, 3));
  lseek(fd, 10, SEEK_SET);
  char p1[4] = "", p2[2] = "", p3[9] = "";
  struct iovec in[3] = {{p1, 3}, {p2, 1}, {p3, 8}};
  show("readv", readv(fd, in, 3));
  printf("parts %s %s %s\n", p1, p2, p3);
  lseek(fd, 10, SEEK_SET);
  show("fsync", fsync(fd));
  /* A duplicate shares the position and outlives the first descriptor. */
  int copy = dup(fd);
  show("close", close(fd));
  show("close again", close(fd));
  show("write on the duplicate", write(copy, "ab", 2));
  show("position of the duplicate", lseek(copy, 0, SEEK_CUR));
  close(copy);
  int freed = open(path, O_RDONLY);
  close(freed);
  show("exclusive", open(path, O_WRONLY | O_CREAT | O_EXCL, 0644));
  int next = open(path, O_RDONLY);
  show("next takes the freed number", next == freed ? 0 : -1);
  close(next);
  /* The highest descriptors closed, highest first, then a copy made above
     them: the numbers between stay closed, the lower ones stay open. */
  int low = open(path, O_RDONLY), mid = open(path, O_RDONLY), top = open(path, O_RDONLY);
  close(top);
  close(mid);
  show("copy above closed ones", dup2(low, top + 2) == top + 2 ? 0 : -1);
  show("closed below the copy", lseek(mid, 0, SEEK_CUR));
  show("closed top below the copy", lseek(top, 0, SEEK_CUR));
  show("open below the copy", lseek(low, 0, SEEK_CUR));
  close(top + 2);
  close(low);
  show("directory for writing", open(dir, O_WRONLY));
  int d = open(dir, O_RDONLY);
  show("directory for reading", d >= 0 ? 0 : -1);
  close(d);
  snprintf(path, sizeof path, "%s/missing", dir);
  show("missing", open(path, O_RDONLY));
  return 0;
}

static int modes(void) {
  int m[3] = {0666, 0640, 0600};
  for (int i = 0; i < 3; ++i) {
    char name[16];
    snprintf(name, sizeof name, "m%o", m[i]);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, m[i]);
    if (fd < 0) return 2;
    close(fd);
  }
  int fd = creat("c644", 0644);
  if (fd < 0) return 3;
  close(fd);
  return 0;
}

/* The per-character calls over a file of several buffers: putc, getc to
   the end, ungetc, and a write in the middle of an update stream. */
static int chars(const char* path) {
  FILE* f = fopen(path, "w");
  if (!f) return 5;
  for (int i = 0; i < 20000; ++i) {
    putc('a' + i % 26, f);
    if (i % 100 == 99) fputc('\n', f);
  }
  fclose(f);
  f = fopen(path, "r+");
  if (!f) return 6;
  long n = 0, sum = 0;
  int c;
  while ((c = getc(f)) != EOF) {
    ++n;
    sum = (sum * 31 + c) % 1000003;
  }
  printf("getc %ld %ld eof %d again %d\n", n, sum, feof(f) != 0, getc(f));
  clearerr(f);
  fseek(f, 5, SEEK_SET);
  c = fgetc(f);
  ungetc('Z', f);
  int pushed = getc(f);
  printf("fgetc %c ungetc %c next %c\n", c, pushed, getc(f));
  fseek(f, 0, SEEK_CUR);
  putc('#', f);
  fputc('#', f);
  fseek(f, 0, SEEK_SET);
  char head[16] = {0};
  for (int i = 0; i < 12; ++i) head[i] = (char)getc(f);
  printf("head %s\n", head);
  fclose(f);
  for (const char* p = "putchar\n"; *p; ++p) putchar(*p);
  return 0;
}

static int streams(const char* path) {
  FILE* f = fopen(path, "w+");
  if (!f) return 2;
  fprintf(f, "first %d\n", 1);
  fputs("second\n", f);
  fwrite("third\n", 1, 6, f);
  printf("ftell %ld\n", ftell(f));
  fseek(f, 0, SEEK_SET);
  char line[64];
  if (!fgets(line, sizeof line, f)) return 3;
  printf("fgets %s", line);
  int c = fgetc(f);
  ungetc(c, f);
  char part[8] = {0};
  printf("fread %zu", fread(part, 1, 6, f));
  printf(" [%s]\n", part);
  fseek(f, 0, SEEK_END);
  fputs("appended\n", f);
  fclose(f);
  int fd = open(path, O_RDONLY);
  FILE* g = fdopen(fd, "r");
  if (!g) return 4;
  while (fgets(line, sizeof line, g)) printf("line %s", line);
  fclose(g);
  int r = chars("chars");
  if (r) return r;
  errno = 0;
  FILE* none = fopen(NULL, "r");
  printf("fopen null %s %s\n", none ? "opened" : "null", name_of(errno));
  return 0;
}

static int append(const char* path, const char* tag, int n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 2;
  for (int i = 0; i < n; ++i) {
    char line[64];
    int len = snprintf(line, sizeof line, "%s %d\n", tag, i);
    if (write(fd, line, (size_t)len) != len) return 3;
  }
  close(fd);
  return 0;
}

enum { kRacePipes = 4 };
/* 0: the other thread waits; 1: it races; 2: it ends. It says which it is
   in by race_seen. */
static int race_phase = 0;
static int race_seen = 0;
static volatile int race_fault = 0;

static void note_race(const char* what, int result) {
  if (result < 0 && errno != EBADF && !race_fault) {
    race_fault = 1;
    printf("race %s %s\n", what, name_of(errno));
  }
}

static void race_to(int phase) {
  __atomic_store_n(&race_phase, phase, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&race_seen, __ATOMIC_SEQ_CST) != phase) sched_yield();
}

/* Changes and closes the pipes' descriptors while the first thread closes
   them; waits while it makes them, so no descriptor is seen half made. */
static void* race_other(void* unused) {
  (void)unused;
  for (unsigned i = 0;; ++i) {
    int phase = __atomic_load_n(&race_phase, __ATOMIC_SEQ_CST);
    __atomic_store_n(&race_seen, phase, __ATOMIC_SEQ_CST);
    if (phase == 2) return NULL;
    if (phase == 0) {
      sched_yield();
      continue;
    }
    int fd = 3 + (int)(i % (2 * kRacePipes));
    note_race("fcntl", fcntl(fd, F_SETFD, FD_CLOEXEC));
    if (i % 16 == 15) note_race("close", close(fd));
  }
}

static int race(int rounds) {
  pthread_t t;
  if (pthread_create(&t, NULL, race_other, NULL) != 0) return 2;
  for (int r = 0; r < rounds; ++r) {
    int ends[2 * kRacePipes];
    for (int i = 0; i < kRacePipes; ++i)
      if (pipe(ends + 2 * i) != 0) return 3;
    race_to(1);
    for (int i = 0; i < 2 * kRacePipes; ++i) note_race("close", close(ends[i]));
    race_to(0);
  }
  race_to(2);
  pthread_join(t, NULL);
  if (!race_fault) printf("race ok\n");
  return 0;
}

enum { kClosedFds = 16, kClosedBase = 200, kSenders = 4 };
/* The round the closers may start (they close descriptors kClosedBase and
   on, out of the senders' reach, who take the lowest free numbers), how
   many of them finished it, and what each got per descriptor. */
static int closes_round = 0;
static int closes_done = 0;
static int closes_stop = 0;
static int closes_got[2][kClosedFds];
static volatile int closes_fault = 0;
/* In "dup2s", the second closer's dup2 source (else -1). */
static int closes_dup2_source = -1;

static void closes_fail(const char* what, long value) {
  if (!__atomic_exchange_n(&closes_fault, 1, __ATOMIC_SEQ_CST)) printf("closes %s %ld %s\n", what, value, name_of(errno));
}

static void* closes_closer(void* which) {
  int me = (int)(intptr_t)which;
  for (int round = 1;; ++round) {
    while (__atomic_load_n(&closes_round, __ATOMIC_SEQ_CST) < round) sched_yield();
    if (__atomic_load_n(&closes_stop, __ATOMIC_SEQ_CST)) return NULL;
    for (int i = 0; i < kClosedFds; ++i) {
      int fd = kClosedBase + i;
      if (me == 1 && closes_dup2_source >= 0)
        closes_got[me][i] = dup2(closes_dup2_source, fd) == fd ? 0 : errno;
      else
        closes_got[me][i] = close(fd) == 0 ? 0 : errno;
    }
    __atomic_add_fetch(&closes_done, 1, __ATOMIC_SEQ_CST);
  }
}

/* Writes a numbered word to a file of its own and reads it back, over and
   over: a descriptor whose handle another thread closed fails, and one
   that took over another's handle writes elsewhere. */
static void* closes_sender(void* which) {
  char name[16];
  snprintf(name, sizeof name, "s%d", (int)(intptr_t)which);
  for (long n = 0; !__atomic_load_n(&closes_stop, __ATOMIC_SEQ_CST) && !closes_fault; ++n) {
    char word[32], back[32];
    int len = snprintf(word, sizeof word, "word %ld", n);
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
      closes_fail("open", n);
      break;
    }
    if (write(fd, word, (size_t)len) != len) closes_fail("write", n);
    if (close(fd) != 0) closes_fail("close", n);
    fd = open(name, O_RDONLY);
    if (fd < 0) {
      closes_fail("reopen", n);
      break;
    }
    ssize_t got = read(fd, back, sizeof back);
    if (got != len || memcmp(back, word, (size_t)len) != 0) closes_fail("read back", n);
    if (close(fd) != 0) closes_fail("close read", n);
  }
  return NULL;
}

static int closes(int rounds) {
  pthread_t closers[2], senders[kSenders];
  for (int i = 0; i < 2; ++i)
    if (pthread_create(&closers[i], NULL, closes_closer, (void*)(intptr_t)i) != 0) return 2;
  for (int i = 0; i < kSenders; ++i)
    if (pthread_create(&senders[i], NULL, closes_sender, (void*)(intptr_t)i) != 0) return 2;
  for (int r = 1; r <= rounds && !closes_fault; ++r) {
    for (int i = 0; i < kClosedFds; i += 2) {
      int ends[2];
      if (pipe(ends) != 0 || dup2(ends[0], kClosedBase + i) < 0 || dup2(ends[1], kClosedBase + i + 1) < 0 ||
          close(ends[0]) != 0 || close(ends[1]) != 0) {
        closes_fail("pipe", r);
        break;
      }
    }
    __atomic_store_n(&closes_round, r, __ATOMIC_SEQ_CST);
    while (__atomic_load_n(&closes_done, __ATOMIC_SEQ_CST) != 2 * r) sched_yield();
    for (int i = 0; i < kClosedFds; ++i) {
      int a = closes_got[0][i], b = closes_got[1][i];
      /* A dup2 always takes its number; the close meets the descriptor
         open, or (here) taken by the dup2's own close. */
      int sound = closes_dup2_source >= 0 ? b == 0 && (a == 0 || a == EBADF)
                                          : (a == 0 && b == EBADF) || (a == EBADF && b == 0);
      if (!sound) {
        errno = a ? a : b;
        closes_fail("both", kClosedBase + i);
      }
    }
  }
  __atomic_store_n(&closes_stop, 1, __ATOMIC_SEQ_CST);
  __atomic_store_n(&closes_round, rounds + 1, __ATOMIC_SEQ_CST);
  for (int i = 0; i < 2; ++i) pthread_join(closers[i], NULL);
  for (int i = 0; i < kSenders; ++i) {
    char name[16];
    pthread_join(senders[i], NULL);
    snprintf(name, sizeof name, "s%d", i);
    unlink(name);
  }
  if (!closes_fault) printf("%s ok\n", closes_dup2_source >= 0 ? "dup2s" : "closes");
  return 0;
}

static int dup2s(int rounds) {
  closes_dup2_source = open("dup2 source", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (closes_dup2_source < 0) return 2;
  int result = closes(rounds);
  close(closes_dup2_source);
  unlink("dup2 source");
  return result;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "redirect") == 0) return redirect(argv[2]);
  if (argc == 2 && strcmp(argv[1], "copy") == 0) return copy();
  if (argc == 3 && strcmp(argv[1], "errors") == 0) return errors(argv[2]);
  if (argc == 2 && strcmp(argv[1], "modes") == 0) return modes();
  if (argc == 3 && strcmp(argv[1], "stdio") == 0) return streams(argv[2]);
  if (argc == 5 && strcmp(argv[1], "append") == 0) return append(argv[2], argv[3], atoi(argv[4]));
  if (argc == 3 && strcmp(argv[1], "race") == 0) return race(atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "closes") == 0) return closes(atoi(argv[2]));
  if (argc == 3 && strcmp(argv[1], "dup2s") == 0) return dup2s(atoi(argv[2]));
  return 1;
}
