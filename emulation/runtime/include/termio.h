/* termio.h of the runtime: the older attribute record, 29 bytes: the four
   mode words cut to 16 bits, one byte of speeds (input speed code in the
   high four bits, output speed code in the low four; the place where
   System V keeps c_line), then the 20 control characters of termios.
   The conversions to and from termios are the runtime's own calls. */
#pragma GCC system_header
#ifndef ZAN_TERMIO_H
#define ZAN_TERMIO_H
#define _TERMIO_H 1
#include "termios.h"
#ifdef __cplusplus
extern "C" {
#endif

#define NCC NCCS
struct termio {
  unsigned short c_iflag;
  unsigned short c_oflag;
  unsigned short c_cflag;
  unsigned short c_lflag;
  unsigned char c_line;
  unsigned char c_cc[NCC];
} __attribute__((packed));

extern void ZanCopyTermiosToTermio(const struct termios* from, struct termio* to) ZAN_NOTHROW;
extern void ZanCopyTermioToTermios(const struct termio* from, struct termios* to) ZAN_NOTHROW;

#ifdef __cplusplus
}
#endif
#endif
