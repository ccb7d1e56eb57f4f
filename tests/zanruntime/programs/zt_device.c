/* Device files of the runtime: the clipboard, printers and DDE
   conversations, and COM port names. Each command prints one line per step
   (results and error names).
   "clip-read": reads /dev/clipboard.
   "clip-write TEXT": writes TEXT and a line end to it (O_WRONLY|O_CREAT).
   "clip-excl": O_CREAT|O_EXCL.
   "clip-status": stat, access and the type's stat number.
   "clip-unlink": empties it.
   "clip-busy": a close that cannot deliver, then the descriptor again.
   "lp-write PATH N FF": N bytes ('a', the last a form feed when FF is 1).
   "lp-status PATH": stat, access and a read-only open.
   "lp-unc": a claim whose open never comes, then another UNC path.
   "dde-write PATH LINE...": one write per LINE, fstat, close.
   "dde-big PATH": a command too large, then a small one.
   "dde-errors": the refusals.
   "com": port names. */
#include <errno.h>
#include <pthread.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zan.h>

/* The error of a call's result r: "0" when it succeeded (errno is then
   not looked at). */
#define ERR(r) ((r) < 0 ? name_of(errno) : "0")

static const char* name_of(int e) {
  switch (e) {
    case 0: return "0";
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case EACCES: return "EACCES";
    case EINVAL: return "EINVAL";
    case ENOSYS: return "ENOSYS";
    case ETXTBSY: return "ETXTBSY";
    case EIO: return "EIO";
    case EBADF: return "EBADF";
    default: return "other";
  }
}

/* The operations of the type registered under name. */
static ZanFileTypeOperations type_named(const char* name, int* slot) {
  ZanFileTypeOperations ops;
  for (int t = 0; t < 32; ++t) {
    memset(&ops, 0, sizeof ops);
    if (ZanQueryFileType(t, &ops) && strcmp(ops.name, name) == 0) {
      *slot = t;
      return ops;
    }
  }
  memset(&ops, 0, sizeof ops);
  *slot = -1;
  return ops;
}

static int clip_read(void) {
  errno = 0;
  int fd = open("/dev/clipboard", O_RDONLY);
  if (fd < 0) {
    printf("open -1 %s\n", name_of(errno));
    return 0;
  }
  char buffer[256];
  long n = (long)read(fd, buffer, sizeof buffer - 1);
  buffer[n > 0 ? n : 0] = '\0';
  printf("read %ld", n);
  for (long i = 0; i < n; ++i) printf(" %02x", (unsigned char)buffer[i]);
  struct stat st;
  memset(&st, 0, sizeof st);
  int r = fstat(fd, &st);
  printf("\nfstat %d regular %d size %ld\n", r, S_ISREG(st.st_mode), (long)st.st_size);
  printf("close %d\n", close(fd));
  return 0;
}

static int clip_write(const char* text) {
  int fd = open("/dev/clipboard", O_WRONLY | O_CREAT, 0666);
  printf("open %s\n", fd >= 0 ? "ok" : name_of(errno));
  if (fd < 0) return 1;
  char line[256];
  snprintf(line, sizeof line, "%s\n", text);
  printf("write %ld\n", (long)write(fd, line, strlen(line)));
  errno = 0;
  int r = close(fd);
  printf("close %d %s\n", r, ERR(r));
  return 0;
}

static int clip_excl(void) {
  errno = 0;
  int fd = open("/dev/clipboard", O_WRONLY | O_CREAT | O_EXCL, 0666);
  printf("excl %d %s\n", fd < 0 ? -1 : 0, name_of(errno));
  if (fd >= 0) close(fd);
  return 0;
}

static int clip_status(void) {
  int slot;
  type_named("Clipboard", &slot);
  struct stat st;
  memset(&st, 0, sizeof st);
  errno = 0;
  int r = stat("/dev/clipboard", &st);
  printf("stat %d %s\n", r, ERR(r));
  if (r == 0)
    printf("mode %o regular %d size %ld dev-is-slot %d nlink %ld blocks %ld\n", (unsigned)st.st_mode & 07777,
           S_ISREG(st.st_mode), (long)st.st_size, (long)st.st_dev == slot, (long)st.st_nlink,
           (long)st.st_blocks);
  errno = 0;
  r = access("/dev/clipboard", X_OK);
  printf("access-x %d %s\n", r, ERR(r));
  errno = 0;
  r = access("/dev/clipboard", R_OK | W_OK);
  printf("access-rw %d %s\n", r, ERR(r));
  return 0;
}

static int clip_unlink(void) {
  errno = 0;
  int r = unlink("/dev/clipboard");
  printf("unlink %d %s\n", r, ERR(r));
  return 0;
}

static int clip_busy(void) {
  int fd = open("/dev/clipboard", O_WRONLY | O_CREAT, 0666);
  if (fd < 0) return 1;
  printf("write %ld\n", (long)write(fd, "held\n", 5));
  errno = 0;
  int r = close(fd);
  printf("close %d %s\n", r, ERR(r));
  int slot;
  type_named("Clipboard", &slot);
  printf("still open %d same type %d\n", ZanIsValidHandle(fd) != 0, ZanFdToType(fd) == slot);
  printf("write again %ld\n", (long)write(fd, "more\n", 5));
  return 0;
}

static int lp_write(const char* path, int n, int ff) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) {
    printf("open -1 %s\n", name_of(errno));
    return 0;
  }
  char* data = malloc(n > 0 ? (size_t)n : 1);
  memset(data, 'a', (size_t)n);
  if (ff && n > 0) data[n - 1] = '\f';
  long written = n > 0 ? (long)write(fd, data, (size_t)n) : 0;
  free(data);
  printf("write %ld\n", written);
  errno = 0;
  int r = close(fd);
  printf("close %d %s\n", r, ERR(r));
  return 0;
}

static int lp_status(const char* path) {
  struct stat st;
  memset(&st, 0, sizeof st);
  errno = 0;
  int r = stat(path, &st);
  printf("stat %d %s\n", r, ERR(r));
  if (r == 0) printf("kind %x mode %o dev %ld nlink %ld\n", (unsigned)st.st_mode & 0xF000,
                     (unsigned)st.st_mode & 0777, (long)st.st_dev, (long)st.st_nlink);
  errno = 0;
  r = access(path, W_OK);
  printf("access-w %d %s\n", r, ERR(r));
  errno = 0;
  r = access(path, R_OK);
  printf("access-r %d %s\n", r, ERR(r));
  errno = 0;
  int fd = open(path, O_RDONLY);
  printf("open-read %d %s\n", fd < 0 ? -1 : 0, name_of(errno));
  fd = open(path, O_WRONLY);
  if (fd >= 0) {
    memset(&st, 0, sizeof st);
    r = fstat(fd, &st);
    printf("fstat %d kind %x dev %ld\n", r, (unsigned)st.st_mode & 0xF000, (long)st.st_dev);
    close(fd);
  }
  return 0;
}

static void* claim_in_thread(void* path) {
  printf("thread claims %d\n", ZanIsPrinterPath((const char*)path));
  return NULL;
}

static int lp_unc(void) {
  /* Another thread's claim is not this thread's. */
  pthread_t t;
  if (pthread_create(&t, NULL, claim_in_thread, (void*)"//srv/Zb") != 0) return 1;
  pthread_join(t, NULL);
  printf("after thread %d\n", ZanIsPrinterPath("//srv/share/file"));
  /* The claim of a printer's UNC name, with no open after it. */
  printf("claim printer %d\n", ZanIsPrinterPath("//srv/Zb"));
  /* Another UNC path is looked up afresh: it names no printer. */
  printf("claim other %d\n", ZanIsPrinterPath("//srv/share/file"));
  printf("claim printer again %d\n", ZanIsPrinterPath("//srv/Zb"));
  errno = 0;
  printf("access other %d\n", access("//srv/share/file", W_OK));
  errno = 0;
  int fd = open("//srv/share/file", O_WRONLY | O_CREAT, 0666);
  int slot;
  type_named("Printer", &slot);
  printf("open other is printer %d\n", fd >= 0 && ZanFdToType(fd) == slot);
  return 0;
}

static int dde_write(int argc, char** argv) {
  int fd = open(argv[2], O_WRONLY);
  if (fd < 0) {
    printf("open -1 %s\n", name_of(errno));
    return 0;
  }
  for (int i = 3; i < argc; ++i) printf("write %ld\n", (long)write(fd, argv[i], strlen(argv[i])));
  int slot;
  type_named("DDE transaction", &slot);
  struct stat st;
  memset(&st, 0, sizeof st);
  int r = fstat(fd, &st);
  printf("fstat %d mode %x dev-is-slot %d\n", r, (unsigned)st.st_mode, (long)st.st_dev == slot);
  errno = 0;
  char c;
  long n = (long)read(fd, &c, 1);
  printf("read %ld %s\n", n, name_of(errno));
  printf("close %d\n", close(fd));
  return 0;
}

/* A command the server cannot take fails with EIO; the conversation goes
   on. */
static int dde_big(const char* path) {
  int fd = open(path, O_WRONLY);
  if (fd < 0) return 1;
  static char big[70000];
  memset(big, 'b', sizeof big);
  errno = 0;
  long n = (long)write(fd, big, sizeof big);
  printf("big %ld %s\n", n, n < 0 ? name_of(errno) : "0");
  printf("after %ld\n", (long)write(fd, "after", 5));
  close(fd);
  return 0;
}

static int dde_errors(void) {
  errno = 0;
  int fd = open("/dev/dde/svc/topic", O_RDONLY);
  printf("read-only %d %s\n", fd < 0 ? -1 : 0, name_of(errno));
  errno = 0;
  fd = open("/dev/dde/svc", O_WRONLY);
  printf("no-topic %d %s\n", fd < 0 ? -1 : 0, name_of(errno));
  errno = 0;
  fd = open("/dev/dde/nobody/topic", O_WRONLY);
  printf("no-server %d %s\n", fd < 0 ? -1 : 0, name_of(errno));
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) return 2;
  const char* c = argv[1];
  if (strcmp(c, "clip-read") == 0) return clip_read();
  if (strcmp(c, "clip-write") == 0 && argc == 3) return clip_write(argv[2]);
  if (strcmp(c, "clip-excl") == 0) return clip_excl();
  if (strcmp(c, "clip-status") == 0) return clip_status();
  if (strcmp(c, "clip-unlink") == 0) return clip_unlink();
  if (strcmp(c, "clip-busy") == 0) return clip_busy();
  if (strcmp(c, "lp-write") == 0 && argc == 5) return lp_write(argv[2], atoi(argv[3]), atoi(argv[4]));
  if (strcmp(c, "lp-status") == 0 && argc == 3) return lp_status(argv[2]);
  if (strcmp(c, "lp-unc") == 0) return lp_unc();
  if (strcmp(c, "dde-write") == 0 && argc >= 3) return dde_write(argc, argv);
  if (strcmp(c, "dde-errors") == 0) return dde_errors();
  if (strcmp(c, "dde-big") == 0 && argc == 3) return dde_big(argv[2]);
  if (strcmp(c, "com") == 0) {
    printf("%d %d %d %d\n", ZanIsComPortName("/dev/com/2"), ZanIsComPortName("/dev/com/0"),
           ZanIsComPortName("/dev/com/x"), ZanIsComPortName("/dev/com/12"));
    return 0;
  }
  return 2;
}
