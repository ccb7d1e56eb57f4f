/* sys/file.h: the runtime has no flock; the C library's would take the
   runtime's descriptor for a host one and lock whatever file the host has
   under that number. The runtime's locks are fcntl's record locks. */
#pragma GCC system_header
#ifndef ZAN_SYS_FILE_H
#define ZAN_SYS_FILE_H
#include "../zan_sys.h"
#include_next <sys/file.h>
extern int flock(int fd, int operation) ZAN_NOTHROW ZAN_NOT_A_CALL(flock, "use fcntl's record locks");
#endif
