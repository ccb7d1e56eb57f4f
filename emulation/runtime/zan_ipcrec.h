// The programs' System V IPC records as include/sys/ipc.h, msg.h, sem.h and
// shm.h lay them out (the runtime's field order, x86_64 widths), for the
// runtime's own code, which is built over the C library's headers; and the
// identities that the IPC calls pass.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "platform/base/types.h"

namespace ostrel::zan {

struct ZanIpcPermRecord {
  uint32_t uid, gid, cuid, cgid, mode, seq;
  int32_t key;
  void* ipc_secp;
  int32_t pad[3];
};

struct ZanMsqidDs {
  ZanIpcPermRecord msg_perm;
  void* msg_first;
  void* msg_last;
  unsigned long msg_cbytes, msg_qnum, msg_qbytes;
  int32_t msg_lspid, msg_lrpid;
  time_t msg_stime;
  long msg_spare0;
  time_t msg_rtime;
  long msg_spare1;
  time_t msg_ctime;
  long msg_spare2;
  long msg_spare3[4];
};

struct ZanSemRecord {
  uint16_t semval;
  int32_t sempid;
  uint16_t semncnt, semzcnt;
};

struct ZanSemidDs {
  ZanIpcPermRecord sem_perm;
  ZanSemRecord* sem_base;
  uint16_t sem_nsems;
  time_t sem_otime;
  long sem_pad1;
  time_t sem_ctime;
  long sem_pad2;
  long sem_pad3[4];
};

struct ZanShmidDs {
  ZanIpcPermRecord shm_perm;
  size_t shm_segsz;
  int32_t shm_lpid, shm_cpid;
  uint16_t shm_nattch;
  time_t shm_atime, shm_dtime, shm_ctime;
  void* shm_handle;
};

static_assert(sizeof(ZanIpcPermRecord) == 56 && offsetof(ZanIpcPermRecord, ipc_secp) == 32);
static_assert(sizeof(ZanMsqidDs) == 184 && offsetof(ZanMsqidDs, msg_cbytes) == 72);
static_assert(sizeof(ZanSemRecord) == 12);
static_assert(sizeof(ZanSemidDs) == 136 && offsetof(ZanSemidDs, sem_nsems) == 64);
static_assert(sizeof(ZanShmidDs) == 112 && offsetof(ZanShmidDs, shm_nattch) == 72);

// Sets the permission fields of a program's record; its pointer and spare
// words stay as they are.
void ZanSetIpcPermRecord(ZanIpcPermRecord* p, uint32_t uid, uint32_t gid, uint32_t cuid, uint32_t cgid,
                         uint32_t mode, uint32_t seq, uint32_t key);

// The ids the IPC calls pass: the runtime's own current ids (after a
// setuid, the new ones).
struct ZanIpcIds {
  uint32_t uid, gid;
};
ZanIpcIds ZanIpcEffectiveIds();
ZanIpcIds ZanIpcRealIds();
// The host user that a user id of these stands for; false for one that
// stands for none.
bool ZanIpcHostUser(uint32_t uid, unsigned* host_uid);
// A new object's creation mode set from mode, and the UNIX-access
// attributes that follow from it and the process's ids (null: the
// defaults); ZanIpcCreationDone sets the creation mode back to 0777. Called
// in the security critical section.
SECURITY_ATTRIBUTES* ZanIpcCreationAttributes(int mode);
void ZanIpcCreationDone();
// Waits until the runtime's security thread has set up the process's
// identity; one that failed ends the process through panic.
void ZanIpcWaitForSecurity();

// The caller name of the information calls: null or "QLTV"; else errno 13.
bool ZanIpcCallerAllowed(const char* caller);

// Whether [address, address + size) can be read (write: also written)
// without a fault; probes a byte of every page.
bool ZanIpcRangeUsable(const void* address, size_t size, bool write);

}  // namespace ostrel::zan
