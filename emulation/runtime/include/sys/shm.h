/* System V shared-memory segments of the runtime. */
#pragma GCC system_header
#ifndef ZAN_SYS_SHM_H
#define ZAN_SYS_SHM_H
#define _SYS_SHM_H 1
#include <sys/ipc.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SHM_RDONLY 0x1000

typedef unsigned short shmatt_t;

struct shmid_ds {
  struct ipc_perm shm_perm;
  size_t shm_segsz;
  pid_t shm_lpid;
  pid_t shm_cpid;
  shmatt_t shm_nattch;
  time_t shm_atime;
  time_t shm_dtime;
  time_t shm_ctime;
  void* shm_handle; /* the kernel service's hold of the segment */
};

extern int shmget(key_t key, size_t size, int flags) ZAN_NOTHROW __asm__("zan_shmget");
extern void* shmat(int id, const void* address, int flags) ZAN_NOTHROW __asm__("zan_shmat");
extern int shmdt(const void* address) ZAN_NOTHROW __asm__("zan_shmdt");
extern int shmctl(int id, int command, struct shmid_ds* buffer) ZAN_NOTHROW __asm__("zan_shmctl");

int ZanGetShmMni(const char* caller);
int ZanGetShmIdInfo(const char* caller, int slot, struct shmid_ds* buffer);

#ifdef __cplusplus
}
#endif

#endif
