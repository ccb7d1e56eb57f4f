/* sys/stat.h with the runtime's file-creation mask and its mkfifo (FIFOs
   are opened by a pipe name, "//./pipe/NAME"; mkfifo always fails). */
#pragma GCC system_header
#ifndef ZAN_SYS_STAT_H
#define ZAN_SYS_STAT_H
#include <zan_sys.h>
#include_next <sys/stat.h>
extern mode_t umask(mode_t mask) ZAN_NOTHROW __asm__("zan_umask");
extern int mkfifo(const char* path, mode_t mode) ZAN_NOTHROW __asm__("zan_mkfifo");
/* mkdir: the mode less the umask as the new directory's access list,
   whose entries what is made in it inherits. */
extern int mkdir(const char* path, mode_t mode) ZAN_NOTHROW __asm__("zan_mkdir");
#endif
