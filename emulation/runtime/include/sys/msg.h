/* System V message queues of the runtime. A message is the program's
   long type followed by its text. */
#pragma GCC system_header
#ifndef ZAN_SYS_MSG_H
#define ZAN_SYS_MSG_H
#define _SYS_MSG_H 1
#include <sys/ipc.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MSG_NOERROR 0x1000

typedef unsigned long msgqnum_t;
typedef unsigned long msglen_t;

struct msg;
struct msqid_ds {
  struct ipc_perm msg_perm;
  struct msg* msg_first; /* never written */
  struct msg* msg_last;  /* never written */
  msglen_t msg_cbytes;
  msgqnum_t msg_qnum;
  msglen_t msg_qbytes;
  pid_t msg_lspid;
  pid_t msg_lrpid;
  time_t msg_stime;
  long msg_spare0;
  time_t msg_rtime;
  long msg_spare1;
  time_t msg_ctime;
  long msg_spare2;
  long msg_spare3[4];
};

extern int msgget(key_t key, int flags) ZAN_NOTHROW __asm__("zan_msgget");
extern int msgctl(int id, int command, struct msqid_ds* buffer) ZAN_NOTHROW __asm__("zan_msgctl");
extern int msgsnd(int id, const void* message, size_t size, int flags) __asm__("zan_msgsnd");
extern ssize_t msgrcv(int id, void* message, size_t size, long type, int flags) __asm__("zan_msgrcv");

/* For a tool that lists every queue: the caller name is null or "QLTV";
   the slot a slot number or an identifier. */
int ZanGetMsgMni(const char* caller);
int ZanGetMsgIdInfo(const char* caller, int slot, struct msqid_ds* buffer);

#ifdef __cplusplus
}
#endif

#endif
