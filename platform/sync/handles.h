// The per-process handle table. A handle is a small integer (a multiple of 4,
// never 0, always below 0xFFFFFFFC) that names one entry; the entry records
// what the handle stands for (a kernel object in the shared object table, a
// file descriptor, a process's pidfd, a thread, or a kind added by another
// module) and what CloseHandle must do to release it.
//
// Modules that add handle kinds (pipes, devices, sockets, ...) insert an
// entry of kind kCustom with their own tag, descriptor, data and close
// callback, and look the entry up again in their own calls.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace ostrel {

enum class HandleKind : int {
  kFree = 0,
  kEvent,
  kMutex,
  kSemaphore,
  kFile,
  kProcess,
  kThread,
  kCustom,
  kSection,  // a section (file mapping) in the shared object table
};

struct HandleInfo {
  HandleKind kind = HandleKind::kFree;
  uint32_t tag = 0;      // kCustom: the owning module's own sub-kind
  int fd = -1;           // file, pidfd or custom descriptor; -1 when none
  int pid = 0;           // kProcess: the process id
  uint32_t object = 0;   // kEvent/kMutex/kSemaphore: slot in the shared table
  uint32_t generation = 0;
  uint32_t access = 0;   // access rights the handle was opened with
  uint32_t flags = 0;    // HANDLE_FLAG_INHERIT and the like (SetHandleInformation)
  void* data = nullptr;  // module data (thread record, custom state)
  // Called once by CloseHandle after the entry left the table. When null,
  // CloseHandle closes fd (when >= 0).
  void (*on_close)(const HandleInfo& info) = nullptr;
  // Optional reference counting of data: handle_acquire calls retain while
  // the table is locked, so data outlives a concurrent CloseHandle until the
  // caller's handle_release.
  void (*retain)(void* data) = nullptr;
  void (*release)(void* data) = nullptr;
};

// Pseudo handles of the calling process and thread. They need no closing
// (CloseHandle on them succeeds and does nothing).
constexpr uint32_t kCurrentProcessHandleValue = 0xFFFFFFFCu;
constexpr uint32_t kCurrentThreadHandleValue = 0xFFFFFFF8u;

// Upper bound of handles open at once in one process.
constexpr uint32_t kMaxHandles = 1u << 16;

// Inserts an entry; returns its handle, or nullptr with the last error
// ERROR_TOO_MANY_OPEN_FILES when the table is full. The caller keeps
// ownership of fd/data when insertion fails.
HANDLE handle_insert(const HandleInfo& info);
// Makes room for the next handle_insert calls (a few dozen) to take no
// memory: called before a lock under which handles are inserted (the object
// table's). An allocation under that lock may end the process (a program's
// allocator that finds its heap damaged), and the way out takes the lock.
void handle_reserve();

// Inserts an entry under a given value (a handle that another process or
// the image this one replaced held under that value); false with
// ERROR_ALREADY_EXISTS when the value is taken.
bool handle_insert_at(uint32_t value, const HandleInfo& info);

// Copies the entry of a handle. False (last error ERROR_INVALID_HANDLE) for
// an unknown handle, a pseudo handle or INVALID_HANDLE_VALUE.
bool handle_lookup(HANDLE handle, HandleInfo* out);
// As handle_lookup, and takes a reference on data (retain) while the table
// is locked; pair with handle_release.
bool handle_acquire(HANDLE handle, HandleInfo* out);
void handle_release(const HandleInfo& info);

// Removes an entry without running its close callback (the caller releases
// what it held). False with ERROR_INVALID_HANDLE when unknown.
bool handle_remove(HANDLE handle, HandleInfo* out);

// Replaces the stored entry of a live handle (same kind required).
bool handle_update(HANDLE handle, const HandleInfo& info);

// Calls fn for every live entry (the table is locked meanwhile; fn must not
// call back into the table).
void handle_for_each(void (*fn)(HANDLE handle, const HandleInfo& info, void* context), void* context);

// Handles registered over a descriptor take the value kFdHandleBase + 4 *
// descriptor, so the value itself tells another process which descriptor of
// this one it names (DuplicateHandle from another process fetches it);
// other handles stay below kFdHandleBase.
constexpr uint32_t kFdHandleBase = 0x01000000u;
constexpr uint32_t kFdHandleLimit = 1u << 22;

// Convenience registrations.
// A descriptor-backed handle of any kind; close_fn (may be null: close(fd))
// runs at CloseHandle. Its value names fd (above), unless a live handle
// already has that value.
HANDLE handle_register_fd(int fd, HandleKind kind, void (*close_fn)(const HandleInfo&), void* data,
                          uint32_t tag = 0);
// A process handle over a pidfd (the handle owns the pidfd).
HANDLE handle_register_process(int pidfd, int pid, uint32_t access = PROCESS_ALL_ACCESS);

// The descriptor that a handle value names in the process that made it
// (handle_register_fd), -1 for a value of another kind.
int handle_value_fd(HANDLE handle);

// Descriptor of a handle, or -1 (ERROR_INVALID_HANDLE) when it has none.
int handle_fd_of(HANDLE handle);
// Kind of a handle (kFree when unknown).
HandleKind handle_kind(HANDLE handle);

bool handle_is_pseudo(HANDLE handle);

// Runs in the child after fork(), once the table is usable again (the
// shared object table uses it to count the child as a holder of the
// handles it inherited).
void handle_set_fork_child_hook(void (*hook)());
// Marks the calling thread's next fork() as the start of a program that
// inherits no handle (on), or as an ordinary fork again (off): the copy
// only execs, so the hook above does not run in it, and the program holds
// none of this process's objects, as a program started without inherited
// handles holds none.
void handle_fork_for_program(bool on);

// Kernel objects (events, mutexes, semaphores) across processes, for
// DuplicateHandle and handle inheritance.
// Another handle of the same object in this process.
HANDLE sync_duplicate_local(HANDLE object_handle);
// Counts process target_pid as holding one more handle of the object, so the
// object outlives the source's CloseHandle; the target then calls
// sync_adopt_object with the object and generation of info. When the target
// never adopts, the hold ends with the target process. info comes from
// handle_acquire and is released after the call, so its table stays mapped.
bool sync_grant_holder(const HandleInfo& info, int target_pid);
// A handle for a hold granted to this process (does not count a new hold).
HANDLE sync_adopt_object(HandleKind kind, uint32_t object, uint32_t generation);

// Objects (events, mutexes, semaphores, sections) handed to another
// process by value. sync_grant_token counts target_pid as one more holder
// and gives a token (a 32-bit value, never 0 or -1) that names the object
// in any process of the drive root; the hold ends with the target process
// unless the target adopts it. sync_open_token gives this process a handle
// of the object of a token: with source_pid > 0 as a new hold, only when
// that process holds the object (a duplication from it); with source_pid 0
// it adopts a hold granted to this process (the handle's close ends it).
bool sync_grant_token(HANDLE handle, int target_pid, uint32_t* token);
HANDLE sync_open_token(uint32_t token, int source_pid);
// Whether process pid (alive) holds the object of a token; with itself,
// only by a hold of its own (one the broker keeps for it does not count).
bool sync_token_held_by(uint32_t token, int pid, bool itself = false);

// Thread handles, for the waits (thread.cc).
bool thread_record_ended(void* data);
// Futex word that changes when the thread ends.
uint32_t* thread_record_futex(void* data);

}  // namespace ostrel
