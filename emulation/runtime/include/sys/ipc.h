/* System V IPC of the runtime: its flags, commands and permission record,
   and ftok. This header stands in for the C library's own sys/ipc.h, whose
   record differs; the records keep the runtime's field order with the
   natural widths of x86_64. */
#pragma GCC system_header
#ifndef ZAN_SYS_IPC_H
#define ZAN_SYS_IPC_H
/* The C library's own header is never read after this one. */
#define _SYS_IPC_H 1
#include "zan_sys.h"
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_CREAT 0x200
#define IPC_EXCL 0x400
#define IPC_NOWAIT 0x800
#define IPC_PRIVATE ((key_t)0)

#define IPC_RMID 0
#define IPC_SET 1
#define IPC_STAT 2

struct ipc_perm {
  uid_t uid;
  gid_t gid;
  uid_t cuid;
  gid_t cgid;
  mode_t mode;
  unsigned int seq;
  key_t key;
  void* ipc_secp; /* never written */
  int pad[3];
};

extern key_t ftok(const char* path, int id) ZAN_NOTHROW __asm__("zan_ftok");

#ifdef __cplusplus
}
#endif

#endif
