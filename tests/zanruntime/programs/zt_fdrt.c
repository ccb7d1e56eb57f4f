/* The runtime's own descriptor calls, which have no native counterpart.
   "types": file types of a file and of the standard descriptors.
   "limits": descriptor limits, seeking, eof and streams at the edges.
   "text": text-mode reads and writes.
   "table": the open-file table's and the file types' calls.
   "hold FILE": opens FILE, writes to it, prints its descriptor, waits for
   a line on standard input and writes again.
   "take PID FD": takes descriptor FD of process PID and writes with it.
   "give PID FD TARGET": gives descriptor FD of process PID to TARGET.
   "receive": writes with the descriptor whose number it reads.
   "locked FILE [nonblocking]": one read of a file another process locks.
   "claim": access of paths that a registered type claims.
   "addin NAME PATH": registers the file type NAME with the library PATH
   and prints the type's number.
   "piped": holds a pipe, prints "ready", waits for a line on standard
   input and runs "types" in a child, which inherits the pipe.
   "retyped": marks its standard output of unknown type, as a parent
   without a type's library leaves a descriptor, holds a socket (so that a
   child loads the socket library) and runs "types" in a child, which
   types the shared standard output by its handle; then its own type of
   standard output.
   "interrupted": a close that waits for the descriptor's lock (held by
   another thread) is interrupted by signals; the descriptor is free once
   close returns. */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zan.h>

static void show(const char* what, long result) { printf("%s %ld %d\n", what, result, result < 0 ? errno : 0); }

/* A result and the error number after it (0 when it succeeded). */
static void shown(const char* what, long result, int failed) { printf("%s %ld %d\n", what, result, failed ? errno : 0); }

/* The path field of a descriptor's entry. */
static const char* path_of(int fd) {
  static unsigned char entry[ZAN_FILE_MAP_SIZE];
  if (!ZanGetFmapEntry(fd, 0, entry)) return "(closed)";
  return (const char*)entry + 28;
}

static int types(void) {
  int fd = open("typed", O_RDWR | O_CREAT, 0644);
  printf("file %d\n", ZanFdToType(fd));
  for (int d = 0; d <= 2; ++d) printf("std %d type %d path %s\n", d, ZanFdToType(d), path_of(d));
  return 0;
}

static int limits(void) {
  int fd = open("limits", O_RDWR | O_CREAT | O_TRUNC, 0644);
  show("whence 3", lseek(fd, 0, 3));
  show("eof new", eof(fd));
  char c;
  show("read at end", read(fd, &c, 1));
  show("eof after", eof(fd));
  show("eof closed", eof(900));
  /* A buffer that cannot be written takes nothing: the next read has it all. */
  write(fd, "abc", 3);
  lseek(fd, 0, SEEK_SET);
  show("read into read-only", read(fd, (void*)"xyz", 3));
  char got[4];
  show("read after", read(fd, got, 3));
  show("far", lseek(fd, 3000000000LL, SEEK_SET));
  show("tell far", tell(fd));
  close(fd);
  int opened = 0, last = -1;
  for (;;) {
    int d = open("limits", O_RDONLY);
    if (d < 0) break;
    ++opened;
    last = d;
  }
  printf("opened %d last %d errno %d\n", opened, last, errno);
  FILE* f = fdopen(999, "r");
  printf("fdopen 999 %s\n", f ? "stream" : "null");
  FILE* g = fdopen(1000, "r");
  printf("fdopen 1000 %s %d\n", g ? "stream" : "null", errno);
  if (f) fclose(f);
  /* The library's low-level open: write permission 0x80 or not. */
  close(_open("o666", 0x1 | 0x100 | 0x200, 0x180));
  close(_open("o444", 0x1 | 0x100, 0x100));
  FILE* x = fopen("/C=/x", "w");
  printf("fopen drive %s\n", x ? "stream" : "null");
  if (x) {
    fputs("in the drive root\n", x);
    fclose(x);
  }
  return 0;
}

static int text(void) {
  int fd = open("text", O_RDWR | O_CREAT | O_TRUNC | O_TEXT, 0644);
  show("write x LF", write(fd, "x\n", 2));
  show("write CR LF", write(fd, "\r\n", 2));
  show("write LF", write(fd, "\n", 1));
  close(fd);
  /* Reads of "a CR LF b CR LF c" of 4, 3 and 8 bytes; then of "ab CR LF
     c" of 3 bytes (the CR ends the buffer before an LF) and 8. */
  const char* contents[2] = {"a\r\nb\r\nc", "ab\r\nc"};
  int sizes[2][3] = {{4, 3, 8}, {3, 8, 8}};
  for (int k = 0; k < 2; ++k) {
    fd = open("text2", O_RDWR | O_CREAT | O_TRUNC | O_BINARY, 0644);
    write(fd, contents[k], strlen(contents[k]));
    close(fd);
    fd = open("text2", O_RDONLY | O_TEXT);
    for (int i = 0; i < 3; ++i) {
      char buffer[16];
      long n = read(fd, buffer, (size_t)sizes[k][i]);
      printf("read %ld [", n);
      for (long j = 0; j < n; ++j) printf(buffer[j] == '\n' ? "LF" : buffer[j] == '\r' ? "CR" : "%c", buffer[j]);
      printf("]\n");
    }
    close(fd);
  }
  return 0;
}

static int counted_closes = 0;
static int test_close(int fd) {
  ++counted_closes;
  return ZanFreeFmapEntry(fd) ? 0 : -1;
}

static int table(void) {
  unsigned char e[ZAN_FILE_MAP_SIZE];
  int first = -1;
  for (int i = 0; i < 10; ++i) {
    int d = open("table", O_RDWR | O_CREAT, 0644);
    if (first < 0) first = d;
  }
  int d = ZanAllocateMinimumFmapEntry(first + 2);
  printf("minimum %d from %d\n", d, first + 2);
  ZanGetFmapEntry(d, 0, e);
  printf("fresh type %u handle %d\n", *(unsigned*)e, *(int*)(e + 12));
  int32_t refs = *(int32_t*)(e + 8);
  *(int16_t*)(e + 4) = 77;
  *(int32_t*)(e + 8) = 9;
  ZanSetFmapEntry(d, e);
  ZanGetFmapEntry(d, 0, e);
  printf("slot kept %d refs kept %d\n", *(int16_t*)(e + 4) == d, *(int32_t*)(e + 8) == refs);
  ZanFreeFmapEntry(d);
  errno = 0;
  shown("store on free", ZanSetFmapEntry(d, e), 1);
  errno = 0;
  shown("specific open", ZanAllocateSpecificFmapEntry(first), 1);
  shown("specific 1000", ZanAllocateSpecificFmapEntry(1000), 1);
  ZanSetFlValues(first, 0x10 | 0x8 | 0x80);
  printf("flags set 0x%x\n", ZanFdToFlValues(first) & 0x209C);
  ZanSetFlValues(first, 0);
  printf("flags cleared 0x%x\n", ZanFdToFlValues(first) & 0x209C);
  shown("bad flags", ZanSetFlValues(first, 0x4000), 1);
  ZanSetFdFlags(first, 1u << 30);
  ZanSetFdFlags(first, (1u << 29) | (1u << 30));
  printf("fd flags 0x%x\n", ZanFdToFdFlags(first));
  int copy = dup(first);
  printf("dup clears close-on-exec %d\n", ZanFdToFdFlags(copy) & 1);
  printf("handle to index %d\n", ZanHandleToFmIndex(ZanFdToHandle(first)) == first);
  /* File types. */
  ZanFileTypeOperations ops;
  memset(&ops, 0, sizeof ops);
  strcpy(ops.name, "Socket");
  printf("socket %d\n", ZanRegisterFileType(&ops, sizeof ops, NULL));
  int last = 0, count = 0;
  for (int i = 0; i < 20; ++i) {
    snprintf(ops.name, sizeof ops.name, "Name%d", i);
    int t = ZanRegisterFileType(&ops, sizeof ops, NULL);
    if (i == 0) printf("first new %d\n", t);
    if (t >= 0) {
      last = t;
      ++count;
    } else {
      printf("full at %d after %d\n", i, last);
      break;
    }
  }
  ZanFileTypeOperationsEx ex;
  memset(&ex, 0, sizeof ex);
  ex.size = sizeof(ZanFileTypeOperations);
  shown("wrong size word", ZanRegisterFileType(&ex, sizeof ex, NULL), 1);
  shown("null record", ZanRegisterFileType(NULL, sizeof ops, NULL), 1);
  /* A type's descriptors close with its own close when it goes. */
  memset(&ops, 0, sizeof ops);
  strcpy(ops.name, "Name3");
  ops.close = test_close;
  int type = ZanRegisterFileType(&ops, sizeof ops, NULL);
  int typed = dup(first);
  ZanGetFmapEntry(typed, 1, e);
  *(unsigned*)e = (unsigned)type;
  ZanSetFmapEntry(typed, e);
  int gone = ZanDeRegisterFileType(type);
  int still = ZanIsValidHandle(typed);
  printf("deregister %d closes %d open after %d\n", gone, counted_closes, still);
  ZanFileTypeOperations back;
  int queried = ZanQueryFileType(type, &back);
  printf("query %d close %s\n", queried, back.close ? "set" : "null");
  memset(&ops, 0, sizeof ops);
  strcpy(ops.name, "Name3");
  printf("same name same type %d\n", ZanRegisterFileType(&ops, sizeof ops, NULL) == type);
  return 0;
}

/* A type that claims names beginning "claimed" and answers access itself
   (write refused with EROFS), and one that claims "/dev/mute" without
   access. */
static char asked[64];
static int claimed(const char* path) { return strncmp(path, "claimed", 7) == 0; }
static int mute(const char* path) { return strcmp(path, "/dev/mute") == 0; }
static int claimed_access(const char* path, int mode) {
  snprintf(asked, sizeof asked, "%s %d", path, mode);
  if (mode & W_OK) {
    errno = EROFS;
    return -1;
  }
  return 0;
}

static void ask(const char* path, int mode) {
  asked[0] = '\0';
  errno = 0;
  int r = access(path, mode);
  printf("%s %d: %d %d [%s]\n", path, mode, r, r < 0 ? errno : 0, asked);
}

static int claim(void) {
  ZanFileTypeOperations ops;
  unlink("claimed");
  memset(&ops, 0, sizeof ops);
  strcpy(ops.name, "Claimer");
  ops.claim = claimed;
  ops.access = claimed_access;
  int type = ZanRegisterFileType(&ops, sizeof ops, NULL);
  memset(&ops, 0, sizeof ops);
  strcpy(ops.name, "Mute");
  ops.claim = mute;
  printf("types %d %d\n", type, ZanRegisterFileType(&ops, sizeof ops, NULL));
  close(open("plain", O_WRONLY | O_CREAT, 0644));
  ask("claimed", R_OK);
  ask("claimed", W_OK);
  ask("/dev/mute", F_OK);
  ask("plain", R_OK | W_OK);
  /* Gone: the name is a disk path again. */
  ZanDeRegisterFileType(type);
  ask("claimed", W_OK);
  close(open("claimed", O_WRONLY | O_CREAT, 0644));
  ask("claimed", W_OK);
  return 0;
}

static int hold(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  write(fd, "holder first\n", 13);
  printf("fd %d\n", fd);
  fflush(stdout);
  char line[16];
  if (!fgets(line, sizeof line, stdin)) return 3;
  write(fd, "holder last\n", 12);
  return 0;
}

static int take(int pid, int fd) {
  errno = 0;
  show("fd 1000", ZanDupProcessFd(pid, 1000, getpid()));
  show("unregistered", ZanDupProcessFd(1, fd, getpid()));
  int mine = ZanDupProcessFd(pid, fd, getpid());
  show("taken", mine >= 0 ? 0 : -1);
  show("written", write(mine, "taker\n", 6));
  return 0;
}

/* One read of 3 bytes from the start of FILE (non-blocking with a third
   argument). */
static int locked(const char* path, int nonblocking) {
  int fd = open(path, O_RDONLY | (nonblocking ? O_NONBLOCK : 0));
  char got[4] = {0};
  long n = read(fd, got, 3);
  printf("read %ld %d [%s]\n", n, n < 0 ? errno : 0, n > 0 ? got : "");
  return 0;
}

static int give(int pid, int fd, int target) {
  int given = ZanDupProcessFd(pid, fd, target);
  printf("given %d %d\n", given, given < 0 ? errno : 0);
  return 0;
}

/* Reads a descriptor number, writes with it and closes it. */
static int receive(void) {
  char line[32];
  if (!fgets(line, sizeof line, stdin)) return 2;
  int fd = atoi(line);
  show("received", write(fd, "receiver\n", 9));
  show("closed", close(fd));
  return 0;
}

static int retyped(void) {
  unsigned char entry[ZAN_FILE_MAP_SIZE];
  unsigned unknown = 1;
  if (!ZanGetFmapEntry(1, 1, entry)) return 3;
  memcpy(entry, &unknown, sizeof unknown); /* the entry's type comes first */
  ZanSetFmapEntry(1, entry);
  if (socket(AF_INET, SOCK_STREAM, 0) < 0) return 4;
  fflush(stdout);
  char* args[] = {(char*)"zt_fdrt", (char*)"types", NULL};
  int status = -1;
  int pid = ZanForkExecv("zt_fdrt", args);
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return 5;
  printf("parent std 1 type %d status %d\n", ZanFdToType(1), status);
  return 0;
}

static int interrupted_fd = -1;
static int interrupted_phase = 0; /* 1 locked, 2 closing, 3 signalled */
static volatile sig_atomic_t interrupted_signals = 0;

static void interrupted_count(int sig) {
  (void)sig;
  ++interrupted_signals;
}

static void* interrupted_holder(void* unused) {
  (void)unused;
  if (!ZanLockFmapEntry(interrupted_fd)) return NULL;
  __atomic_store_n(&interrupted_phase, 1, __ATOMIC_SEQ_CST);
  while (__atomic_load_n(&interrupted_phase, __ATOMIC_SEQ_CST) < 3) sched_yield();
  ZanUnlockFmapEntry(interrupted_fd);
  return NULL;
}

static void* interrupted_signaller(void* unused) {
  (void)unused;
  while (__atomic_load_n(&interrupted_phase, __ATOMIC_SEQ_CST) < 2) sched_yield();
  /* Signals until three were handled (each one while close waits, once the
     first came), at most five seconds' worth. */
  for (int i = 0; i < 500 && interrupted_signals < 3; ++i) {
    kill(getpid(), SIGUSR1);
    usleep(10000);
  }
  __atomic_store_n(&interrupted_phase, 3, __ATOMIC_SEQ_CST);
  return NULL;
}

static int interrupted(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = interrupted_count;
  sigaction(SIGUSR1, &sa, NULL);
  interrupted_fd = open("interrupted", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (interrupted_fd < 0) return 2;
  pthread_t holder, signaller;
  if (pthread_create(&holder, NULL, interrupted_holder, NULL) != 0) return 3;
  while (__atomic_load_n(&interrupted_phase, __ATOMIC_SEQ_CST) < 1) sched_yield();
  if (pthread_create(&signaller, NULL, interrupted_signaller, NULL) != 0) return 4;
  __atomic_store_n(&interrupted_phase, 2, __ATOMIC_SEQ_CST);
  int closed = close(interrupted_fd);
  int error = closed < 0 ? errno : 0;
  pthread_join(signaller, NULL);
  pthread_join(holder, NULL);
  printf("signalled %d\n", interrupted_signals >= 3);
  printf("close %d %d\n", closed, error);
  errno = 0;
  show("after", fcntl(interrupted_fd, F_GETFD));
  int again = open("interrupted", O_RDONLY);
  printf("reopened same %d\n", again == interrupted_fd);
  return 0;
}

static int addin(const char* name, const char* path) {
  ZanFileTypeOperations ops;
  memset(&ops, 0, sizeof ops);
  snprintf(ops.name, sizeof ops.name, "%s", name);
  printf("type %d\n", ZanRegisterFileType(&ops, sizeof ops, path));
  return 0;
}

static int piped(void) {
  int ends[2];
  if (pipe(ends) != 0) return 3;
  printf("ready\n");
  fflush(stdout);
  char line[16];
  if (!fgets(line, sizeof line, stdin)) return 6;
  char* args[] = {(char*)"zt_fdrt", (char*)"types", NULL};
  int status = -1;
  int pid = ZanForkExecv("zt_fdrt", args);
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) return 4;
  return status == 0 ? 0 : 5;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "interrupted") == 0) return interrupted();
  if (argc == 2 && strcmp(argv[1], "retyped") == 0) return retyped();
  if (argc == 2 && strcmp(argv[1], "types") == 0) return types();
  if (argc == 2 && strcmp(argv[1], "limits") == 0) return limits();
  if (argc == 2 && strcmp(argv[1], "text") == 0) return text();
  if (argc == 2 && strcmp(argv[1], "table") == 0) return table();
  if (argc == 2 && strcmp(argv[1], "claim") == 0) return claim();
  if (argc == 4 && strcmp(argv[1], "addin") == 0) return addin(argv[2], argv[3]);
  if (argc == 2 && strcmp(argv[1], "piped") == 0) return piped();
  if (argc == 3 && strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (argc == 4 && strcmp(argv[1], "take") == 0) return take(atoi(argv[2]), atoi(argv[3]));
  if (argc == 5 && strcmp(argv[1], "give") == 0) return give(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
  if (argc == 2 && strcmp(argv[1], "receive") == 0) return receive();
  if ((argc == 3 || argc == 4) && strcmp(argv[1], "locked") == 0) return locked(argv[2], argc == 4);
  return 1;
}
