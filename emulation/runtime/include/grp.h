/* grp.h with the runtime's group lookups; the record is the C library's
   (name, password, group id, members). There is no group file: the
   records come from the account source and are overwritten by the next
   call of the same function. */
#pragma GCC system_header
#ifndef ZAN_GRP_H
#define ZAN_GRP_H
#include "zan_sys.h"
#include_next <grp.h>
extern struct group* getgrnam(const char* name) __asm__("zan_getgrnam");
extern struct group* getgrgid(gid_t gid) __asm__("zan_getgrgid");
#endif
