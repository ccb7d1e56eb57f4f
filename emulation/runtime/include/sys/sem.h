/* System V semaphore sets of the runtime. semctl's fourth argument is the
   program's own union semun (int val; struct semid_ds* buf; unsigned short*
   array), which the program declares, as POSIX has it. */
#pragma GCC system_header
#ifndef ZAN_SYS_SEM_H
#define ZAN_SYS_SEM_H
#define _SYS_SEM_H 1
#include <sys/ipc.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SEM_UNDO 0x1000

#define GETNCNT 3
#define GETPID 4
#define GETVAL 5
#define GETALL 6
#define GETZCNT 7
#define SETVAL 8
#define SETALL 9

struct sem {
  unsigned short semval;
  pid_t sempid;
  unsigned short semncnt;
  unsigned short semzcnt;
};

struct semid_ds {
  struct ipc_perm sem_perm;
  struct sem* sem_base; /* set: IPC_STAT fills the semaphores' records there too */
  unsigned short sem_nsems;
  time_t sem_otime;
  long sem_pad1;
  time_t sem_ctime;
  long sem_pad2;
  long sem_pad3[4];
};

struct sembuf {
  unsigned short sem_num;
  short sem_op;
  short sem_flg;
};

extern int semget(key_t key, int nsems, int flags) ZAN_NOTHROW __asm__("zan_semget");
extern int semctl(int id, int semnum, int command, ...) ZAN_NOTHROW __asm__("zan_semctl");
extern int semop(int id, struct sembuf* operations, size_t count) ZAN_NOTHROW __asm__("zan_semop");

int ZanGetSemMni(const char* caller);
int ZanGetSemIdInfo(const char* caller, int slot, struct semid_ds* buffer);

#ifdef __cplusplus
}
#endif

#endif
