/* sys/utsname.h of the runtime, in place of the C library's: its record
   (sysname 32 characters, the others 16). sysname is "Windows_NT", release
   and version the kernel's minor and major numbers, machine the
   processor's name. */
#pragma GCC system_header
#ifndef ZAN_SYS_UTSNAME_H
#define ZAN_SYS_UTSNAME_H
#define _SYS_UTSNAME_H 1
#include "../zan_sys.h"
#ifdef __cplusplus
extern "C" {
#endif
struct utsname {
  char sysname[32];
  char nodename[16];
  char release[16];
  char version[16];
  char machine[16];
};
extern int uname(struct utsname* buf) ZAN_NOTHROW __asm__("zan_uname");
#ifdef __cplusplus
}
#endif
#endif
