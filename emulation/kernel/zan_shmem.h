// The shared section "ZanSharedMemory" and its writer mutex
// "ZanSharedMemoryWriters", the process-table slots, the open-file entries'
// clearing, handle inheritance and the security critical section.
//
// Creation: the process that creates the writer mutex holds it until the
// section is created, sized and initialised, which ends with its
// ZanInitSharedResources(1). Every other process takes the mutex before it
// opens the section, opens the existing section (never creates it) and maps
// it whole at its real size. A creator killed half-way leaves an abandoned
// mutex and a section without its ready mark (or none); the next process
// then becomes the creator.
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_layout.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr const char* kSharedMemoryName = "ZanSharedMemory";
constexpr const char* kSharedMemoryWritersName = "ZanSharedMemoryWriters";

// The slot on whose behalf the IPC code acts (this process's own slot, or a
// dead process's slot while the kernel service cleans up after it); -1 none.
extern int OurProcessTableEntry;

// Section.
int ZanInitSharedMemory(int* created);
int ZanInitSharedResources(int created);
void ZanTerminateSharedMemory();
_SHARED_MEMORY* ZanRequestSharedMemoryAccess(int unused = 0);
void ZanReleaseSharedMemoryAccess();
_SHARED_MEMORY* ZanRequestSharedMemoryAddress();
HANDLE ZanGetSharedMemoryMutex();
// The mapping handle is inheritable (children take it); an image about to
// be replaced by exec passes it on no more, as the new image opens the
// section by name and would otherwise gather one handle per exec.
void ZanSetSharedMemoryInheritance(bool inheritable);
// Size in bytes of this process's view of the section (0 when not mapped).
uint32_t ZanSharedMemorySize();
// The section size for the limits read into the process-static copies: the
// fixed part and the pools, rounded up to whole pages with one extra page
// when already whole; 0 when it does not fit in 32 bits.
uint32_t ZanComputeSharedMemorySize(uint32_t page_size);

// The four pool families (semaphores, message queues, file locks,
// shared-memory identifiers) attach here as they are built: attach gets the
// creator flag and returns nonzero on success; detach may be null.
enum ZanPoolFamily { kSemFamily = 0, kMsqFamily, kFlockFamily, kShmFamily, kPoolFamilies };
void ZanSetPoolFamily(ZanPoolFamily family, int (*attach)(int created), void (*detach)());
// A family so marked (before ZanInitSharedResources) is attached by this
// process at its first use, ZanUseFamily, instead of with the section; the
// section's creator still attaches it there, which prepares its tables.
// Its detach runs only once it is attached.
void ZanAttachFamilyOnUse(ZanPoolFamily family);
// Attaches the family once for the process (threads using it first at once
// attach once); 1 when attached, 0 when its attach failed.
int ZanUseFamily(ZanPoolFamily family);
bool ZanFamilyAttached(ZanPoolFamily family);
// The process-local lock of the attaches at first use (recursive): held
// with the IPC sections around a fork and at the process's end; made
// afresh in a fork child.
void ZanHoldFamilyAttach();
void ZanReleaseFamilyAttach();
void ZanRenewFamilyAttachInChild();
bool ZanFamilyAttachHeldHere();

// Process-table slots. raise: 1 for a slot without a signal routine, else a
// 32-bit token of the holder's signal entry. taken_flags: set in the slot's
// flags when a slot prepared for pid is taken over. prepared: the slot
// prepared for pid that may be taken over; kNoPreparedSlot: none (a process
// that no parent or exec handed a slot to frees one, as any program may
// write one); kAnyPreparedSlot: the first one found.
constexpr int kNoPreparedSlot = -1;
constexpr int kAnyPreparedSlot = -2;
int ZanAllocateProcessTableEntry(int pid, int console_id, int* taken_over, uint32_t raise,
                                 uint32_t taken_flags = 0, int prepared = kAnyPreparedSlot);
// socket_removed: the slot's own process leaves it after it removed the
// socket of its remote entries (kFlagSocketRemoved).
void ZanReleaseProcessTableEntry(int slot, int pid, bool socket_removed = false);
int ZanQueryProcessTableEntry(int pid);
// The mark that the process in a slot has no record of its full exit code
// (kFlagNoExitRecord) comes off the slot of pid: own_slot when it names
// pid (the caller's own end), else every slot that names it (a freed one
// too). Called before the record is written.
void ZanClearNoExitRecordMark(int pid, int own_slot);
// Whether the child pid, which took slot over, ended with the mark on: its
// exit status then holds its whole code. The slot's pid is read after the
// mark and must still be the child's: a slot given to another process
// since holds another pid (the child's stays its own until it is reaped).
bool ZanEndedWithoutExitRecord(int slot, int pid);
// Whether a freed slot of pid says its process removed its remote-entry
// socket itself; the mark is taken off (it speaks of one end only).
bool ZanTakeSocketRemovedMark(int pid);
uint32_t ZanGetProcessRaiseAddress(int pid);

// Open-file entries.
void ZanClearFmapEntry(ZAN_FILE_MAP* entry);
int ZanForceFreeFmapEntry(int slot, int descriptor);

// Handle inheritance; a pseudo handle of this process is first replaced by a
// real handle of it, written back (a thread's pseudo handle is refused).
BOOL ZanInheritHandle(HANDLE* handle);
BOOL ZanUninheritHandle(HANDLE* handle);

// The process-local security critical section (does nothing once the
// library is exiting).
int ZanInitializeSecurityCriticalSection();
void ZanDeleteSecurityCriticalSection();
int ZanEnterSecurityCriticalSection();
void ZanLeaveSecurityCriticalSection();
void ZanDllExiting();
int ZanIsDllExiting();
// Base of the memory region that holds the security critical section (fork
// leaves that region alone).
void* GetCsDebugMemBase();

}  // namespace ostrel::zan
