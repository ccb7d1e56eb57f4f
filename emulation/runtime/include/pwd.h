/* pwd.h with the runtime's password record: its ten fields in their order,
   at the platform's natural widths. There is no password file: the
   records come from the account source and are overwritten by the next
   call of the same function. */
#pragma GCC system_header
#ifndef ZAN_PWD_H
#define ZAN_PWD_H
#include <sys/types.h>
#include "zan_sys.h"
#ifdef __cplusplus
extern "C" {
#endif
struct passwd {
  char* pw_name;
  char* pw_passwd;  /* always null */
  uid_t pw_uid;
  gid_t pw_gid;
  int pw_age;       /* 0 */
  char* pw_comment; /* null */
  char* pw_gecos;
  char* pw_dir;
  char* pw_shell;
  long pw_expire;   /* the account's expiry, as the account source gives it */
};
extern struct passwd* getpwnam(const char* name) __asm__("zan_getpwnam");
extern struct passwd* getpwuid(uid_t uid) __asm__("zan_getpwuid");
#ifdef __cplusplus
}
#endif
#endif
