/* termios.h of the runtime, in place of the C library's: the terminal
   attribute record is the runtime's 44 bytes (four 32-bit mode words, 20
   control characters, input and output speed codes as 32-bit words), with
   the runtime's bit values and control-character indexes. The console
   server defaults to ICRNL; OPOST ONLCR; CS8; ISIG ICANON ECHO ECHOE and
   0x40000 (kept, no other use); speeds B38400.

   tcsendbreak pauses for the duration in milliseconds. cfmakeraw gives
   back the record it changed. A record that cannot be
   read or written: EFAULT, and -1 from the speed calls. */
#pragma GCC system_header
#ifndef ZAN_TERMIOS_H
#define ZAN_TERMIOS_H
#define _TERMIOS_H 1
#include "zan_sys.h"
#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int tcflag_t;
typedef unsigned char cc_t;
typedef unsigned int speed_t;

#define NCCS 20
struct termios {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_cc[NCCS];
  speed_t c_ispeed;
  speed_t c_ospeed;
};

/* Control characters. */
#define VEOF 0
#define VEOL 1
#define VERASE 3
#define VKILL 5
#define VINTR 8
#define VQUIT 9
#define VSUSP 10
#define VSTART 12
#define VSTOP 13
#define VMIN 16
#define VTIME 17

/* Input modes. */
#define IGNBRK 0x0001
#define BRKINT 0x0002
#define IGNPAR 0x0004
#define PARMRK 0x0008
#define INPCK 0x0010
#define ISTRIP 0x0020
#define INLCR 0x0040
#define IGNCR 0x0080
#define ICRNL 0x0100
#define IUCLC 0x0200
#define IXON 0x0400
#define IXANY 0x0800
#define IXOFF 0x1000

/* Output modes. */
#define OPOST 0x0001
#define OLCUC 0x0002
#define ONLCR 0x0004
#define OCRNL 0x0008
#define ONOCR 0x0010
#define ONLRET 0x0020

/* Control modes. */
#define CSIZE 0x0030
#define CS5 0x0000
#define CS6 0x0010
#define CS7 0x0020
#define CS8 0x0030
#define CSTOPB 0x0040
#define CREAD 0x0080
#define PARENB 0x0100
#define PARODD 0x0200
#define HUPCL 0x0400
#define CLOCAL 0x0800

/* Local modes. */
#define ISIG 0x0001
#define ICANON 0x0002
#define XCASE 0x0004
#define ECHO 0x0008
#define ECHOE 0x0010
#define ECHOK 0x0020
#define ECHONL 0x0040
#define NOFLSH 0x0080
#define TOSTOP 0x0100
#define IEXTEN 0x8000

/* Speed codes. */
#define B0 0
#define B50 1
#define B75 2
#define B110 3
#define B134 4
#define B150 5
#define B200 6
#define B300 7
#define B600 8
#define B1200 9
#define B1800 10
#define B2400 11
#define B4800 12
#define B9600 13
#define B19200 14
#define B38400 15
#define EXTA B19200
#define EXTB B38400

/* tcsetattr's "when", tcflush's queues, tcflow's actions. */
#define TCSANOW 0
#define TCSADRAIN 1
#define TCSAFLUSH 2
#define TCIFLUSH 0
#define TCOFLUSH 1
#define TCIOFLUSH 2
#define TCOOFF 0
#define TCOON 1
#define TCIOFF 2
#define TCION 3

/* The terminal calls over a descriptor (its file type's ioctl). */
extern int tcgetattr(int fd, struct termios* t) ZAN_NOTHROW __asm__("zan_tcgetattr");
extern int tcsetattr(int fd, int when, const struct termios* t) ZAN_NOTHROW __asm__("zan_tcsetattr");
extern int tcsendbreak(int fd, int duration) __asm__("zan_tcsendbreak");
extern int tcdrain(int fd) __asm__("zan_tcdrain");
extern int tcflow(int fd, int action) ZAN_NOTHROW __asm__("zan_tcflow");
extern int tcflush(int fd, int queue) ZAN_NOTHROW __asm__("zan_tcflush");
extern speed_t cfgetispeed(const struct termios* t) ZAN_NOTHROW __asm__("zan_cfgetispeed");
extern speed_t cfgetospeed(const struct termios* t) ZAN_NOTHROW __asm__("zan_cfgetospeed");
extern int cfsetispeed(struct termios* t, speed_t speed) ZAN_NOTHROW __asm__("zan_cfsetispeed");
extern int cfsetospeed(struct termios* t, speed_t speed) ZAN_NOTHROW __asm__("zan_cfsetospeed");
extern struct termios* cfmakeraw(struct termios* t) ZAN_NOTHROW __asm__("zan_cfmakeraw");

#ifdef __cplusplus
}
#endif
#endif
