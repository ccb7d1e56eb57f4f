// The descriptor layer's calls between its modules: the open-file table and
// descriptor maps (zan_fmap.cc), file types (zan_ftype.cc), opening,
// duplicating and closing (zan_fdopen.cc), reading and writing (zan_rw.cc)
// and the streams over descriptors (zan_stdio.cc). The exports that
// programs and add-in types call are declared in include/zan.h.
#pragma once

#include <string>

#include "emulation/kernel/zan_layout.h"
#include "emulation/runtime/include/zan.h"
#include "emulation/runtime/zan_errnum.h"
#include "platform/process/exception.h"
#include "platform/base/types.h"

namespace ostrel::zan {

// The word after a TCSBRK request's argument, for a file type's ioctl: a
// break (a pause of the argument's milliseconds) or a drain of the output.
constexpr intptr_t kBreakNap = 1;
constexpr intptr_t kBreakDrain = 2;

// The runtime's open flags (fl_values and open's flags).
constexpr int kOpenAccessMask = 0x3;
constexpr int kOpenWriteOnly = 0x1;
constexpr int kOpenReadWrite = 0x2;
constexpr int kOpenNoDelay = 0x4;
constexpr int kOpenAppend = 0x8;
constexpr int kOpenSync = 0x10;
constexpr int kOpenText = 0x20;
constexpr int kOpenBinary = 0x40;
constexpr int kOpenNonBlocking = 0x80;
constexpr int kOpenCreate = 0x100;
constexpr int kOpenTruncate = 0x200;
constexpr int kOpenExclusive = 0x400;
constexpr int kOpenNoCtty = 0x800;
constexpr int kOpenTemporary = 0x1000;
// Asks open for a descriptor that is closed on exec; not kept in the flags.
constexpr int kOpenCloseOnExec = 0x2000;

// File types (the type of an entry).
constexpr int kTypeUnused = 0;
constexpr int kTypeUnknown = 1;
constexpr int kTypeDisk = 2;
constexpr int kTypeChar = 3;
constexpr int kTypePipe = 4;
constexpr int kTypeRemote = 5;
constexpr int kTypeFifo = 6;
constexpr int kTypeSocket = 7;
constexpr int kTypeConsole = 11;
constexpr int kTypeMutant = 23;
constexpr int kTypeProcess = 25;

constexpr uint32_t kFdCloseOnExec = 0x1;
constexpr uint32_t kFmapClean = 0x01010101u;
constexpr uint32_t kFmapDirty = 0x80808080u;
constexpr uint32_t kNoHandle = 0xFFFFFFFFu;
// An entry that ZanDupProcessFd gave this process from a third one until
// this process fetches it: handle holds kRemoteHandle, the source's slot and
// its host descriptor; async_handle the source's pid.
constexpr uint32_t kRemoteHandle = 0x80000000u;
constexpr int kRemoteSlotShift = 21;
constexpr uint32_t kRemoteFdMask = (1u << kRemoteSlotShift) - 1;
// The raise routine's parameter (beside the signal numbers) by which the
// giver asks the target to fetch such an entry now.
constexpr int kFetchDescriptorsRequest = 0x100;

// zan_fmap.cc
void ZanInitFmapCriticalSection();
void ZanEnterFmapCriticalSection();
void ZanLeaveFmapCriticalSection();
// The final exit stage enters the section for good: other threads go on
// without it from then on.
void ZanHoldFmapCriticalSectionToTheEnd();
void ZanSyncFdCache();
// At attach: a fresh map (all free) or the inherited one. The map of a slot
// that a host program held keeps only the descriptors whose handles this
// process holds as inherited ones: a value the host program did not pass on
// may name another handle here, which the descriptor must never use or close.
void ZanInitFdMap(bool inherited, bool behind_host = false);
// The cached count of an open descriptor's entry set to count (the shared
// one, which the caller just changed).
void ZanKeepCachedCount(int fd, int32_t count);
// How many descriptors share descriptor fd's entry, read from the shared
// table (the writer mutex held by the caller; 0: not open): other processes
// change it without telling this one, so the cached count is not asked.
int ZanSharedRefCount(_SHARED_MEMORY* s, int fd);
// The cached entry of an open descriptor (no lock, no error number).
bool ZanCachedEntry(int fd, ZAN_FILE_MAP* out);
int ZanFindFreeFmapEntry();
int ZanMaxFmapUsed();
void ZanSetFmapLockTimeout(DWORD milliseconds);
void ZanRenameFmapPaths(const char* old_path, const char* new_path);
void ZanReleaseAllFds();
// The new image of an exec: the descriptors its predecessor had marked
// close-on-exec leave the map it took over (the exec closed their host
// descriptors, which were never inherited).
void ZanDropCloseOnExecFds();
// close: the calling thread becomes (or already is) the one closer of
// descriptor fd (true), or finds it closed or being closed by another
// thread (false, EBADF). The claim ends with the descriptor's free; a close
// that fails drops it (only the claiming thread's).
bool ZanClaimFdClose(int fd);
void ZanDropFdClose(int fd);
// Whether another thread is closing descriptor fd at this moment.
bool ZanFdClosedByAnother(int fd);
// A fork child: the parent's threads that were closing descriptors are not
// there to finish.
void ZanForgetFdCloses();
// A descriptor whose close has closed its handle: freed even when the wait
// for its lock is interrupted or fails, so that it never stays open over a
// closed handle (a descriptor that close gave up is free, as natively).
void ZanFreeClosedFd(int fd);
// One descriptor released without its close (as ZanReleaseAllFds does).
void ZanReleaseOneFd(int fd);
// The shared map element of a descriptor (-1 free) and the table index of a
// descriptor's entry, under the writer mutex held by the caller.
int16_t* ZanMapElement(_SHARED_MEMORY* s, int slot, int fd);
// A new descriptor in another process's map for the entry made from copy
// (ZanDupProcessFd), the mutex already the target's; -1 with the error set.
int ZanAddFmapToProcessEntry(_SHARED_MEMORY* s, ZAN_FILE_MAP* copy, int target_slot);
HANDLE ZanHandleOf(uint32_t value);

// zan_ftype.cc
void ZanInitFileTypes(bool write_names);
int ZanRegisterBuiltinFileTypes();
// ZanRegisterFileType for a record of the runtime's own (the console,
// pipe and device types), which is not probed for readability first.
int ZanRegisterOwnFileType(const void* record, int size);
int ZanProbeFileType(HANDLE handle);
int ZanFindFileTypeForPath(const char* path);
// The local record of a type (null outside 0..31).
const ZanFileTypeOperationsEx* ZanFileTypeRecord(int type);
// A claimed path's operation, or null (errno EINVAL) when its type has none.
template <typename Op>
Op claimed_op(int type, Op ZanFileTypeOperationsEx::*member) {
  const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(type);
  Op op = ops ? ops->*member : nullptr;
  if (!op || IsBadCodePtr(reinterpret_cast<const void*>(op))) {
    ZanSetErrno(ZAN_EINVAL);
    return nullptr;
  }
  return op;
}
int ZanFileTypeSlotsInUse();
void ZanCallExecHandoverHooks();
void ZanAcquireAllFileTypeLocks();
void ZanReleaseAllFileTypeLocks();
void ZanCallProcessShutdownHooks();
// The types' fork hooks in a fork child: before (false) or after (true) the
// copy.
void ZanCallForkHooks(bool after);
void ZanLoadFileTypeDlls();

// zan_fdopen.cc
int ZanInitFileIo(int inherited);
// fork, in the child (zan_fork.cc).
void ZanShutdownFileIo();
void ZanReinitFileIoInChild();
void ZanCloseAllFds();
int ZanDupFrom(int fd, int minimum);
// The process's creation mask (the runtime's umask).
int ZanCreationUmask();
// Fills the entry of a descriptor just opened on h for the host path win32
// (cut to the entry's length): handle, probed type and status flags; no
// descriptor flags, not at the end of the data.
void ZanFillOpenedEntry(ZAN_FILE_MAP* e, HANDLE h, const char* win32, int32_t fl_values);

// zan_rw.cc
int ZanQueryDefaultFileModeValue();

// zan_device.cc: registers the "Clipboard", "Printer" and "DDE
// transaction" types in that order; 0 when one of the first two failed.
int ZanRegisterDeviceTypes();

// zan_pipe.cc: registers the "Pipe" type with its operations; its number.
int ZanRegisterPipeType();

// zan_fcntl.cc: the process's record locks on a descriptor's file go (close
// of a disk file); a fork child's list of NT-route locks starts empty.
void ZanReleaseRecordLocks(int fd);
void ZanClearRecordLockList();
// An exec closes the close-on-exec descriptors, and with them the process's
// record locks on their files (as a close would). The image going names
// those files (disk files only) in a hand-over variable of the new image's
// environment; the new image, still the same process, releases them at its
// start. Nothing is released before the exec, so a failed exec keeps them.
constexpr const char* kExecUnlockVariable = "ZAN_EXEC_UNLOCK";
// The variable's "NAME=value" entry for the descriptors open now; empty
// when none is a close-on-exec disk file.
std::string ZanExecUnlockEntry();
// The new image: the process's locks on each file the value names go
// (a value that does not read whole releases nothing).
void ZanReleaseExecUnlockedFiles(const char* value);

// zan_select.cc: the select threads' table emptied (at attach, and in a
// fork child, which starts without select threads).
void ZanInitSelectThreads();
// The event set after each release of a type's select semaphore (null
// before the type's first select, or when it could not be made).
HANDLE ZanGetSelectWakeEvent(int type);
// select over descriptors 0..nfds-1 with sets of nfds bits, nfds 1 up to
// ZAN_DESCRIPTOR_LIMIT (select itself takes at most 256; poll all of them).
int ZanSelectDescriptors(int nfds, void* readfds, void* writefds, void* exceptfds, const ZanTimeval* timeout);

// zan_stdio.cc
void ZanInitCRuntimeDescriptors();
void ZanEndCRuntimeStreams();

}  // namespace ostrel::zan
