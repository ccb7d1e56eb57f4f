// The runtime library's process-wide state and the calls its modules make
// of each other. Exports to programs are declared in include/zan.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "emulation/runtime/include/zan.h"
#include "emulation/runtime/zan_errnum.h"
#include "platform/base/types.h"

namespace ostrel {
struct ForkWipedStack;
}

namespace ostrel::zan {

// zan_start.cc: start-up and attach.
constexpr const char* kRuntimeVersion = "1.60.3010";
extern int g_slot;          // process-table slot, -1 none
extern int g_inherited;     // slot inherited from an emulated parent
extern int g_took_over;     // slot taken over from the image this one replaces
extern int g_behind_host;   // the slot a host program held (started by one)
extern int g_umask;
extern int g_thread_count;
extern int g_main_running;
extern int g_registered;    // registered with the kernel service
extern DWORD g_pid;
// The library entry (reason as the loader gives it): 1 success.
int ZanLibraryEntry(DWORD reason);
int DllBegin();
void DllEnd();
// Argument expansion for globbing mode 1..3 (flags as the runtime's glob
// takes them); false when a call failed and the arguments stay.
bool ZanExpandArguments(int mode, int* argc, char*** argv);
void ZanFreeExpansion();

// zan_errno.cc
int ZanWinErrToPosixCode(DWORD win32_error);
void ZanSetErrnoFromLastError();
void ZanSetLastError(DWORD e);
void ZanSetErrnoScratch(bool scratch);

// zan_threadrec.cc: ends the process after an internal check failed.
[[noreturn]] void ZanAssertionFailed(const char* expression, const char* source);

// zan_conf.cc
void ZanReadDiagnostics();
int ZanConfValue(int item);

// zan_heap.cc
bool ZanHeapsInit();
bool ZanHeapsEnd();
HANDLE ZanApplicationHeap();
HANDLE ZanRuntimeHeap();
void ZanGetHeapHandles(HANDLE* application, HANDLE* runtime);
size_t ZanHeapReserve();
bool ZanHeapRegion(HANDLE heap, void** base, size_t* size);
int ZanValidateApplicationHeap();
void ZanLockAllHeaps();
void ZanUnlockAllHeaps();
void ZanSetAllocationFailureHandler(int (**location)(size_t));

// zan_rpcbind.cc
void ZanInitRpcBindingCS();
void ZanEnterRpcBindingCS();
void ZanLeaveRpcBindingCS();
void ZanWaitForRpcBindingInit();
int ZanBindKernel();
int ZanRegisterWithKernel(DWORD pid, DWORD client_pid, int pipe_fd);
// The same in two halves, for a caller with work of its own while the
// service adds the process: the request (null when it could not be sent,
// which stands for a refusal, as above), then its answer, read once.
void* ZanSendKernelRegistration(DWORD pid, DWORD client_pid, int pipe_fd);
int ZanFinishKernelRegistration(void* sent);
// Whether the process's own registration was sent and its answer is still
// to be read: the service has it and watches the process to its end.
bool ZanRegistrationOutstanding();
// The process's own registration (its pid as both pids, watched by its
// process): sent at attach; its answer is read by ZanFinishRegistration,
// before main or before the deregistration of a process that ends
// sooner, which sets and returns g_registered. The start goes on while the
// service adds the process.
void ZanSendRegistration();
int ZanFinishRegistration();
void ZanDeregisterFromKernel();
int ZanBindConsoleServer();
void ZanUnbindConsoleServer(int deregister);
// The console binding (null when none) and the server's pid learnt at
// registration.
void* ZanConsoleBinding();
void ZanSetConsoleServerPid(DWORD pid);
DWORD ZanConsoleServerPid();

// zan_console.cc: the console type (attach, steps 1 and 2: its number, or
// -1), the connection at attach once signals are set up, a fork child's
// own binding and registration, and the end of the connection when a
// signal ends the process (which closes no descriptors).
int ZanRegisterConsoleType();
void ZanConnectConsoleAtAttach();
void ZanConsoleForkChild();
void ZanConsoleEndsWithProcess();

// zan_kill.cc: whether the caller passes kill's identity rule against pid.
bool ZanMaySignal(int pid);

// zan_ipccalls.cc: every IPC table's section (semaphores, message queues,
// shared memory) taken by this thread, given back, and this process's
// abandoned waits for them withdrawn (with those of the file locks).
void ZanProtectIpcResources();
void ZanReleaseIpcResources();
void ZanCleanupIpcCSs();
void ZanProtectFileLockTables();
void ZanReleaseFileLockTables();
// The record-lock family for a lock call (attached at first use); and
// whether this process may hold record locks (attaching the family when
// the lock list is not empty).
void ZanUseFileLocks();
bool ZanFileLocksMayBeHeld();

// zan_thread.cc: the process's locks in the global order without the
// heaps, taken around fork's copy and released by the parent; in the child
// the process-local ones are made afresh.
void ZanTakeLocksForFork();
void ZanReleaseLocksAfterFork();
void ZanRenewLocksInChild();

// zan_start.cc: a fork child's own pid and primary thread.
void ZanForkChildIdentity();

// zan_stdio.cc, zan_signal.cc, zan_ftype.cc, zan_kill.cc, zan_child.cc:
// what a fork child makes afresh (false: it could not).
void ZanRenewCRuntimeLock();
void ZanRenewSignalLock();
bool ZanRenewSignals();
int ZanRenewBlockingSocketEvents();
void ZanResetAlarm();
bool ZanRenewChildWatcher();

// zan_thread.cc: ZanCreateThread (no flags) on a stack that forks leave out
// of their copies (platform/process/thread.h).
void* ZanCreateThreadOnWipedStack(ForkWipedStack* stack, ZanThreadRoutine routine, void* parameter,
                                  unsigned long* thread_id);

// zan_exit.cc
void ZanInitExitLock();
// The process's end with status; with a host signal, the end is by that
// signal once the process's own clean-up has run.
[[noreturn]] void ZanFinalExitStage(int status, int host_signal = 0);
// The calling thread ends the process (its library detach has begun without
// the final stage): other threads stop as after the final stage's locks.
void ZanMarkProcessEnd();
// Whether the process is ending on another thread than the caller.
bool ZanProcessEndsElsewhere();
// A thread other than the one that ends the process, once the end has
// begun, stops here for good, holding no writer mutex of the shared section.
void ZanStopIfProcessEnding();

}  // namespace ostrel::zan

extern "C" {
void zan_exit(int status) __attribute__((noreturn));
void zan__exit(int status) __attribute__((noreturn));
int zan_atexit(void (*routine)(void));
// The library entry's attach and detach, called by the constructor and
// destructor of zan_entry.cc.
void zan_library_attach(int argc, char** argv);
void zan_library_detach();
char* zan_strerror(int n);
// The descriptor calls (zan_fdopen.cc, zan_rw.cc).
int zan_open(const char* path, int flags, ...);
int zan_creat(const char* path, int mode);
int zan_close(int fd);
int zan_dup(int fd);
int zan_dup2(int fd, int target);
long zan_read(int fd, void* buffer, unsigned long count);
long zan_write(int fd, const void* buffer, unsigned long count);
int64_t zan_lseek(int fd, int64_t offset, int whence);
int64_t zan_tell(int fd);
int zan_eof(int fd);
// Signal masks (zan_signal.cc), as the runtime's signal.h maps them.
int zan_sigprocmask(int how, const uint32_t* set, uint32_t* oset);
int zan_sigpending(uint32_t* set);
int zan_fcntl(int fd, int command, ...);
int zan_lockf(int fd, int command, long length);
// A stream write inside the standard-library bracket (zan_stdio.cc).
int zan_fprintf(FILE* stream, const char* format, ...);
}
