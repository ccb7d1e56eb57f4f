/* syslog.h over the runtime: messages become events of the event log, the
   source the ident of openlog (else the facility's name), the type by the
   level (0..3 error, 4 warning, 5..7 information). Level 0 ends the
   process. Options: LOG_PID starts the message with "Process id PID:",
   LOG_PERROR writes it to the standard error stream too. The numbers are
   the C library's. */
#pragma GCC system_header
#ifndef ZAN_SYSLOG_H
#define ZAN_SYSLOG_H
#include "zan_sys.h"
#include <stdarg.h>
#include_next <syslog.h>
#ifdef __cplusplus
extern "C" {
#endif
extern void openlog(const char* ident, int options, int facility) __asm__("zan_openlog");
extern void closelog(void) __asm__("zan_closelog");
extern int setlogmask(int mask) ZAN_NOTHROW __asm__("zan_setlogmask");
extern void syslog(int priority, const char* format, ...) __asm__("zan_syslog");
extern void vsyslog(int priority, const char* format, __gnuc_va_list args) __asm__("zan_vsyslog");
#ifdef __cplusplus
}
#endif
#endif
