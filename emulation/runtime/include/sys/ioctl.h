/* sys/ioctl.h of the runtime, in place of the C library's: the terminal
   requests by the runtime's numbers and the window size record (rows,
   columns and two unused words). */
#pragma GCC system_header
#ifndef ZAN_SYS_IOCTL_H
#define ZAN_SYS_IOCTL_H
#define _SYS_IOCTL_H 1
#include "../zan_sys.h"
#ifdef __cplusplus
extern "C" {
#endif

/* The argument of each request is a pointer to the record named. */
#define TCGETA 0x5401  /* get attributes into a termio */
#define TCSETA 0x5402  /* set from a termio now, */
#define TCSETAW 0x5403 /* after drain, */
#define TCSETAF 0x5404 /* after drain and flush */
#define TCSBRK 0x5405
#define TCXONC 0x5406
#define TCFLSH 0x5407
#define TCGETS 0x540D  /* get attributes into a termios */
#define TCSETS 0x540E  /* set from a termios now, */
#define TCSETSW 0x540F /* after drain, */
#define TCSETSF 0x5410 /* after drain and flush */
#define TIOCSWINSZ 0x80087467
#define TIOCGWINSZ 0x40087468

struct winsize {
  unsigned short ws_row;
  unsigned short ws_col;
  unsigned short ws_xpixel;
  unsigned short ws_ypixel;
};

/* The request goes to the descriptor's file type with the one or two
   words that follow it. __tcgetscrsize and __tcsetscrsize are the window
   size requests; setting it is not supported (ENOSYS). */
extern int ioctl(int fd, int request, ...) ZAN_NOTHROW __asm__("zan_ioctl");
extern int __tcgetscrsize(int fd, struct winsize* size) ZAN_NOTHROW __asm__("zan___tcgetscrsize");
extern int __tcsetscrsize(int fd, const struct winsize* size) ZAN_NOTHROW __asm__("zan___tcsetscrsize");

#ifdef __cplusplus
}
#endif
#endif
