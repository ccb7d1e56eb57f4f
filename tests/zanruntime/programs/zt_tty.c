/* Keyboard input and the terminal calls on the program's terminal, by
   argument; each mode writes "ready" once its settings are made, before it
   reads, and "end" when done, then keeps the screen for 30 seconds (at
   once ends with ZT_TTY_END in the environment). Built natively too: the
   same screen comes from both builds.
   "line": one canonical read, shown with its length.
   "password": a read with ECHO off; its length.
   "eof": a read at the start of a line that Ctrl-D ends.
   "raw": ICANON, ECHO and ISIG off, VMIN 1 VTIME 0; reads until 8 bytes
   came, shown in hex.
   "poll": ICANON off; VMIN 0 with VTIME 0 and then VTIME 5: each read's
   result and whether it took about half a second.
   "ahead": ECHO off; sleeps 3 seconds (keys are typed meanwhile), then
   two canonical reads.
   "sigint": a SIGINT handler without SA_RESTART; a read, its result and
   error, whether the handler ran.
   "select-sigint": the same handler; a select on the terminal without a
   time limit, which only Ctrl-C ends; its result and error, whether the
   handler ran.
   "select": after a line, select on the terminal for 2 seconds (a line
   comes), the line read, then select for 1 second without one, and
   whether that took about a second.
   "calls": isatty of a disk file FILE, tcsetattr with "when" 3,
   tcgetpgrp against the group, a non-blocking read without input, flow,
   flush, drain and break.
   "text" (runtime only): what the text fixes: the default attributes,
   ttyname, tcsetpgrp to another group and to its own pid, a bad flush
   queue, the attributes as termio, the screen size and setting it, a
   terminal request on a disk file,
   isatty of a descriptor that is not open, ctermid. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/time.h>
#include <termios.h>
#ifdef ZAN_TERMIOS_H
#include <termio.h>
#endif
#include <time.h>
#include <unistd.h>

static void put(const char* text) {
  if (write(1, text, strlen(text)) < 0) exit(3);
}

static void putf(const char* format, long a, long b) {
  char line[256];
  snprintf(line, sizeof line, format, a, b);
  put(line);
}

static const char* error_name(int e) {
  return e == EAGAIN ? "EAGAIN" : e == EINTR ? "EINTR" : e == EINVAL ? "EINVAL" : e == ENOTTY ? "ENOTTY" : e == EPERM ? "EPERM" : "other";
}

static long now_ms(void) {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return (long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

/* Bytes as text: printable ones themselves, others as \xNN. */
static void show(const char* what, const unsigned char* b, long n) {
  char line[512];
  int at = snprintf(line, sizeof line, "%s %ld [", what, n);
  for (long i = 0; i < n && at < 480; ++i)
    at += b[i] >= 0x20 && b[i] < 0x7f ? snprintf(line + at, sizeof line - at, "%c", b[i])
                                       : snprintf(line + at, sizeof line - at, "\\x%02x", b[i]);
  snprintf(line + at, sizeof line - at, "]\n");
  put(line);
}

static struct termios g_saved;

static void set_modes(int clear_local, int vmin, int vtime) {
  struct termios t;
  tcgetattr(0, &t);
  g_saved = t;
  t.c_lflag &= ~(tcflag_t)clear_local;
#ifdef ECHOCTL
  t.c_lflag &= ~(tcflag_t)ECHOCTL;
#endif
  t.c_cc[VMIN] = (cc_t)vmin;
  t.c_cc[VTIME] = (cc_t)vtime;
  if (tcsetattr(0, TCSANOW, &t) != 0) put("tcsetattr failed\n");
}

static void restore(void) { tcsetattr(0, TCSANOW, &g_saved); }

static volatile int g_caught;
static void on_int(int s) {
  (void)s;
  g_caught = 1;
}

/* SIGINT to on_int, without SA_RESTART. */
static void catch_int(void) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = on_int;
  sigemptyset(&a.sa_mask);
  sigaction(SIGINT, &a, NULL);
}

int main(int argc, char** argv) {
  unsigned char b[256];
  if (argc < 2) return 2;
  const char* mode = argv[1];
  if (strcmp(mode, "line") == 0) {
    put("ready\n> ");
    show("read", b, (long)read(0, b, sizeof b));
  } else if (strcmp(mode, "password") == 0) {
    set_modes(ECHO, 1, 0);
    put("ready\nPassword: ");
    long n = (long)read(0, b, sizeof b);
    restore();
    putf("\nlength %ld\n", n, 0);
  } else if (strcmp(mode, "eof") == 0) {
    put("ready\n");
    long n = (long)read(0, b, sizeof b);
    putf("read %ld\n", n, 0);
  } else if (strcmp(mode, "raw") == 0) {
    set_modes(ICANON | ECHO | ISIG, 1, 0);
    put("ready\n");
    long got = 0;
    while (got < 8) {
      long n = (long)read(0, b + got, (size_t)(8 - got));
      if (n <= 0) break;
      got += n;
    }
    restore();
    show("raw", b, got);
  } else if (strcmp(mode, "poll") == 0) {
    set_modes(ICANON | ECHO, 0, 0);
    put("ready\n");
    long start = now_ms();
    long n = (long)read(0, b, sizeof b);
    long took = now_ms() - start;
    putf("vtime 0: %ld at once %ld\n", n, took < 300);
    set_modes(ICANON | ECHO, 0, 5);
    start = now_ms();
    n = (long)read(0, b, sizeof b);
    took = now_ms() - start;
    putf("vtime 5: %ld half a second %ld\n", n, took >= 400 && took < 2000);
    restore();
  } else if (strcmp(mode, "ahead") == 0) {
    set_modes(ECHO, 1, 0);
    put("ready\n");
    sleep(3);
    show("first", b, (long)read(0, b, sizeof b));
    show("second", b, (long)read(0, b, sizeof b));
    restore();
  } else if (strcmp(mode, "sigint") == 0) {
    catch_int();
    set_modes(0, 1, 0);
    put("ready\n");
    errno = 0;
    long n = (long)read(0, b, sizeof b);
    int e = errno;
    restore();
    char line[64];
    snprintf(line, sizeof line, "read %ld %s handler %d\n", n, n < 0 ? error_name(e) : "-", g_caught);
    put(line);
  } else if (strcmp(mode, "select-sigint") == 0) {
    catch_int();
    set_modes(0, 1, 0);
    put("ready\n");
    fd_set r;
    FD_ZERO(&r);
    FD_SET(0, &r);
    errno = 0;
    int n = select(1, &r, NULL, NULL, NULL);
    int e = errno;
    restore();
    char line[64];
    snprintf(line, sizeof line, "select %d %s handler %d\n", n, n < 0 ? error_name(e) : "-", g_caught);
    put(line);
  } else if (strcmp(mode, "select") == 0) {
    put("ready\n");
    show("go", b, (long)read(0, b, sizeof b));
    fd_set r;
    FD_ZERO(&r);
    FD_SET(0, &r);
    struct timeval tv = {2, 0};
    int n = select(1, &r, NULL, NULL, &tv);
    putf("select %ld set %ld\n", n, FD_ISSET(0, &r) ? 1 : 0);
    show("line", b, (long)read(0, b, sizeof b));
    FD_ZERO(&r);
    FD_SET(0, &r);
    tv.tv_sec = 1;
    tv.tv_usec = 0;
    long start = now_ms();
    n = select(1, &r, NULL, NULL, &tv);
    long took = now_ms() - start;
    putf("select %ld about a second %ld\n", n, took >= 900 && took < 2500);
  } else if (strcmp(mode, "calls") == 0 && argc == 3) {
    put("ready\n");
    int fd = open(argv[2], O_RDWR | O_CREAT, 0644);
    errno = 0;
    int r = isatty(fd);
    char line[128];
    snprintf(line, sizeof line, "isatty file %d %s\n", r, error_name(errno));
    put(line);
    close(fd);
    struct termios t;
    tcgetattr(0, &t);
    errno = 0;
    r = tcsetattr(0, 3, &t);
    snprintf(line, sizeof line, "tcsetattr 3: %d %s\n", r, error_name(errno));
    put(line);
    putf("isatty 0: %ld tcgetpgrp is the group %ld\n", isatty(0), tcgetpgrp(0) == getpgrp());
    int flags = fcntl(0, F_GETFL);
    fcntl(0, F_SETFL, flags | O_NONBLOCK);
    errno = 0;
    r = (int)read(0, b, sizeof b);
    snprintf(line, sizeof line, "non-blocking read: %d %s\n", r, error_name(errno));
    put(line);
    fcntl(0, F_SETFL, flags);
    putf("tcflow %ld tcflush %ld\n", tcflow(0, TCOON), tcflush(0, TCIFLUSH));
    putf("tcdrain %ld tcsendbreak %ld\n", tcdrain(0), tcsendbreak(0, 0));
  }
#ifdef ZAN_TERMIOS_H
  else if (strcmp(mode, "text") == 0) {
    struct termios t;
    memset(&t, 0xEE, sizeof t);
    int r = tcgetattr(0, &t);
    char line[256];
    snprintf(line, sizeof line, "tcgetattr %d: %x %x %x %x %x %x %x %x %x %d %d speeds %u %u\n",
             r, t.c_iflag, t.c_oflag, t.c_cflag, t.c_lflag, t.c_cc[VERASE], t.c_cc[VKILL], t.c_cc[VINTR],
             t.c_cc[VQUIT], t.c_cc[VEOF], t.c_cc[VMIN], t.c_cc[VTIME], t.c_ispeed, t.c_ospeed);
    put(line);
    const char* name = ttyname(0);
    snprintf(line, sizeof line, "ttyname %s group %d\n", name ? name : "(null)", (int)getpgrp());
    put(line);
    errno = 0;
    r = tcsetpgrp(0, getpid() + 1);
    snprintf(line, sizeof line, "tcsetpgrp other: %d %s\n", r, error_name(errno));
    put(line);
    putf("tcsetpgrp own: %ld group is the pid %ld\n", tcsetpgrp(0, getpid()), getpgrp() == getpid());
    errno = 0;
    r = tcflush(0, 3);
    snprintf(line, sizeof line, "tcflush 3: %d %s\n", r, error_name(errno));
    put(line);
    struct termio old;
    memset(&old, 0, sizeof old);
    r = ioctl(0, TCGETA, &old);
    snprintf(line, sizeof line, "termio %d: %x %x speeds %x\n", r, old.c_lflag, old.c_cc[VERASE], old.c_line);
    put(line);
    struct winsize w;
    memset(&w, 0xEE, sizeof w);
    r = __tcgetscrsize(0, &w);
    snprintf(line, sizeof line, "screen %d: %d %d %d %d\n", r, w.ws_row, w.ws_col, w.ws_xpixel, w.ws_ypixel);
    put(line);
    errno = 0;
    r = __tcsetscrsize(0, &w);
    snprintf(line, sizeof line, "set screen: %d %d\n", r, errno);
    put(line);
    int file = open("/text.txt", O_RDWR | O_CREAT, 0644);
    errno = 0;
    r = ioctl(file, TCGETS, &t);
    int e = errno;
    snprintf(line, sizeof line, "file: ioctl %d %d ttyname %s\n", r, e, ttyname(file) ? "named" : "null");
    put(line);
    close(file);
    errno = 0;
    r = isatty(99);
    snprintf(line, sizeof line, "isatty closed: %d %s\n", r, error_name(errno));
    put(line);
    char buffer[32] = "";
    snprintf(line, sizeof line, "ctermid %s %s %d\n", ctermid(NULL), ctermid(buffer), ctermid(buffer) == buffer);
    put(line);
  }
#endif
  else {
    return 2;
  }
  put("end\n");
  if (!getenv("ZT_TTY_END")) sleep(30);
  return 0;
}
