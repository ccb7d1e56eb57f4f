/* sys/stat.h with the runtime's file-creation mask. */
#pragma GCC system_header
#ifndef ZAN_SYS_STAT_H
#define ZAN_SYS_STAT_H
#include <zan_sys.h>
#include_next <sys/stat.h>
extern mode_t umask(mode_t mask) ZAN_NOTHROW __asm__("zan_umask");
#endif
