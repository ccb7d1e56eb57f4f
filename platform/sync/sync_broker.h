// The broker of shared objects: how a process of another user reaches an
// object that the drive root's owner (root) made for it, without any access
// to the owner's object folder or table.
//
// A section created with security attributes that carry a DACL (null or
// not) is a shared section: its memory is a sealed memory file (it can be
// neither shrunk nor grown by anyone) that only the owner's side may open
// (mode 0600: a descriptor handed out cannot be opened again for more
// rights through /proc), and its security is kept with the object. A service of the owner's side serves the broker (the emulation
// kernel service does, on its endpoint): for a caller whose user and groups
// the kept DACL grants the access asked for, it hands over a descriptor of
// that memory, opened read-only unless writing was asked for and granted,
// and counts the caller as one more holder of the section until the caller
// ends or closes its handle. Anyone else gets ERROR_ACCESS_DENIED. The
// caller's handle holds only that descriptor: nothing the caller can do
// with it reaches the owner's table or another object.
//
// Events, mutexes and semaphores made with such security are handed out
// the same way, within the same check, but as a token: the caller's handle
// names its hold, and every call on it (waits, set, reset, pulse, release)
// is made by the broker for the caller, within the rights granted at the
// open. A mutex taken so is owned by the caller's thread (its death makes
// the next wait return "abandoned"), not by the broker. A wait is made in
// slices of at most kBrokerWaitSliceMs, each its own call, so a waiting
// caller never holds one of the service's calls for long; a pulse that
// falls between two slices is not seen. A wait over several handles takes
// either only brokered handles (then all of them atomically, when asked),
// or brokered and other handles for any one of them (the others are looked
// at between short slices), or none.
//
// A process of another user than the drive root's owner (and root) asks the
// broker first for every named object it opens or creates; only a name the
// owner's side does not have is made in the process's own folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/base/types.h"
#include "platform/sync/handles.h"

namespace ostrel {

// Object types the broker knows (as the table numbers them).
constexpr uint32_t kBrokerEvent = 1;
constexpr uint32_t kBrokerMutex = 2;
constexpr uint32_t kBrokerSemaphore = 3;
constexpr uint32_t kBrokerSection = 4;

// Longest stretch of one wait call in the broker.
constexpr DWORD kBrokerWaitSliceMs = 100;

// What the broker hands over: the token of the caller's hold (every type)
// and, for a section, a descriptor of its memory.
struct BrokerHanded {
  int fd = -1;
  uint32_t token = 0;
};

// A call on held objects.
enum class BrokerOp : uint32_t {
  kWait = 1,      // tokens, wait_all, ms (at most kBrokerWaitSliceMs), tid
  kSetEvent,      // tokens[0]
  kResetEvent,
  kPulseEvent,
  kReleaseMutex,  // tokens[0], tid
  kReleaseSemaphore,  // tokens[0], count; reply.previous
  kClose,         // tokens[0]: the hold of one handle ends
  kInherit,       // tokens[0]: a fork child holds what its parent holds
};
struct BrokerRequest {
  BrokerOp op = BrokerOp::kWait;
  std::vector<uint32_t> tokens;
  uint32_t wait_all = 0;
  uint32_t ms = 0;
  int32_t tid = 0;
  int32_t count = 0;
};
struct BrokerReply {
  DWORD result = 0;  // kWait: what the wait returned
  int32_t previous = 0;
};

// Client. The opener asks the broker for an object (false with *error
// set); the caller makes a call on held objects (ERROR_SUCCESS, or the
// error). A program that may meet objects of another user sets both.
// Without an opener, sync_broker_open fails with ERROR_NOT_SUPPORTED.
using SyncBrokerOpener = bool (*)(uint32_t type, const char* name, DWORD access, BrokerHanded* out, DWORD* error);
using SyncBrokerCaller = DWORD (*)(const BrokerRequest& request, BrokerReply* reply);
void sync_set_broker(SyncBrokerOpener opener, SyncBrokerCaller caller);
HANDLE sync_broker_open(uint32_t type, const char* name, DWORD access);
// A handle over what the broker handed over; a section's descriptor must
// be a sealed memory file (else ERROR_ACCESS_DENIED; the handle owns the
// descriptor either way). The handle's close ends the hold.
HANDLE sync_broker_adopt(uint32_t type, const BrokerHanded& handed, DWORD access);
// A process of another user keeps its own objects in a folder of its user
// (sync_trust.cc). The folder maker asks the broker to make that folder
// where no other user can take its name first: ERROR_SUCCESS, or the
// error (the caller then keeps to the places it can make itself). A
// program that may run as another user sets it before its first object.
using SyncBrokerFolderMaker = DWORD (*)();
void sync_set_broker_folder_maker(SyncBrokerFolderMaker maker);
SyncBrokerFolderMaker sync_broker_folder_maker();

// A process of the owner's side whose holders of a section all refuse it
// their /proc entries (a process that root started and that dropped to the
// drive root's owner is not dumpable: its descriptors are not the owner's
// to take) asks the service that serves the table for the memory instead.
// The fetcher takes the section's token (slot and generation) and returns a
// descriptor of its memory, or -1. A program that may meet such holders
// sets it; sync_fetch_memory calls it (-1 when none is set).
using SyncMemoryFetcher = int (*)(uint32_t token);
void sync_set_memory_fetcher(SyncMemoryFetcher fetcher);
int sync_fetch_memory(uint32_t token);
// Such a process's memory is not the service's to take either: when it
// makes a shared section, it deposits a descriptor of the memory with the
// service, which hands the memory to the section's other holders (and to
// the broker's callers) from there while the section has a live holder.
// The depositor takes the section's token and the descriptor, which it
// closes. sync_deposit_memory calls it (closes fd when none is set).
using SyncMemoryDepositor = void (*)(uint32_t token, int fd);
void sync_set_memory_depositor(SyncMemoryDepositor depositor);
void sync_deposit_memory(uint32_t token, int fd);

// An event, mutex or semaphore handle of a process that dropped from root
// (whose table its programs cannot reach) reaches those programs, when
// inheritable, as a brokered handle under the same value: the process's
// table record, which the child of a fork or the image after an exec
// keeps, carries the handle's rights for the broker (sync_exec.cc,
// sync_handle.cc). The program's side takes it here: kind is the object's
// handle kind, object and generation name it in that table. False (the
// last error set) when the value is taken.
bool sync_broker_adopt_inherited(uint32_t value, HandleKind kind, uint32_t object, uint32_t generation,
                                 DWORD access);

// For a process of another user: a named object of the owner's side. True
// when the broker decided (*out is the handle, or null with the last error
// set); false when the caller goes on with its own folder (not such a
// process, no broker, or no such name on the owner's side).
bool sync_broker_named(uint32_t type, const char* name, DWORD access, HANDLE* out);
// The calls on brokered handles; ERROR_INVALID_HANDLE (FALSE, WAIT_FAILED)
// for a handle that is not one.
bool sync_broker_handle(HANDLE handle);
BOOL sync_broker_change(HANDLE handle, BrokerOp op, LONG count, LONG* previous);
DWORD sync_broker_wait(DWORD count, const HANDLE* handles, bool wait_all, DWORD ms, bool alertable);

// The child of a fork inherits its parent's brokered handles, but the
// broker's holds are its parent's: the child asks, before it uses any of
// them, for holds of its own with its parent's rights, which the broker
// gives only while the parent (the host's parent of the caller, of the
// caller's user) holds each. A handle it could not have fails as before.
void sync_broker_inherit_holds();

// Whether this process keeps its objects in its own user's table (a
// process of another user than the drive root's owner): no service of the
// owner's side holds any of them for it.
bool sync_objects_of_guest();
// Memory that another process keeps for this one: a new sealed memory
// file of size bytes (mode 0600, neither shrunk nor grown by anyone), or
// -1 with the last error set. sync_broker_adopt(kBrokerSection, {fd, 0})
// makes a section handle over it.
int sync_make_sealed_memory(uint64_t size);
// Whether fd is such a file.
bool sync_is_sealed_memory(int fd);
// A descriptor of its own for the memory open on fd, read-only unless
// write; -1 when it cannot be opened again.
int sync_reopen_memory(int fd, bool write);

// Server.
// A caller as its socket's credentials give it.
struct BrokerCaller {
  int pid = 0;
  uid_t uid = 0;
  std::vector<gid_t> groups;  // primary and supplementary
};
// Hands an object to the caller: false with *error set: ERROR_FILE_NOT_FOUND
// (no such object), ERROR_INVALID_HANDLE (another type), ERROR_ACCESS_DENIED
// (not shared, or not granted), ERROR_NOT_SUPPORTED (a type the broker does
// not hand out).
bool sync_broker_grant(uint32_t type, const char* name, DWORD access, const BrokerCaller& caller, BrokerHanded* out,
                       DWORD* error);
// The same for a section: its descriptor, or -1.
int sync_broker_serve(uint32_t type, const char* name, DWORD access, const BrokerCaller& caller, DWORD* error);
// The memory of a section for a process of the table's own user (the
// user the server runs as) that holds the section itself: a read-write
// descriptor opened from the server's own hold or another holder's, or -1
// with *error: ERROR_ACCESS_DENIED (another user, or no holder could hand
// it over), ERROR_INVALID_HANDLE (no such section, or the caller holds it
// only through the broker or not at all).
int sync_broker_memory(uint32_t token, const BrokerCaller& caller, DWORD* error);
// Keeps fd (taken over: closed unless kept) as the deposited memory of the
// section named by token, for a caller of the table's own user that holds
// the section itself: ERROR_SUCCESS (also when a deposit of it is kept
// already), ERROR_ACCESS_DENIED (another user), ERROR_INVALID_HANDLE (no
// such section, one the caller does not hold, or fd is not its memory).
// Deposits of sections that no live process holds any more are closed here
// and by sync_broker_sweep_deposits, which the server calls when one of its
// processes ends.
DWORD sync_broker_deposit(uint32_t token, int fd, const BrokerCaller& caller);
void sync_broker_sweep_deposits();
// Makes a call on the caller's holds: ERROR_SUCCESS, ERROR_INVALID_HANDLE
// (a token the caller does not hold, or of the wrong type),
// ERROR_ACCESS_DENIED (a right not granted), ERROR_INVALID_PARAMETER, or
// the error of the call itself (ERROR_NOT_OWNER, ERROR_TOO_MANY_POSTS).
DWORD sync_broker_act(const BrokerCaller& caller, const BrokerRequest& request, BrokerReply* reply);
// Makes the object folder of the caller's user in the place that root keeps
// for them (sync_trust.cc): ERROR_SUCCESS once it is there, owned by the
// user and closed to others; ERROR_NOT_SUPPORTED when the service does not
// run as root (it cannot make a place of root's), ERROR_INVALID_PARAMETER
// for root itself, ERROR_ACCESS_DENIED when what stands there fails its
// check (a line says why), or the error of the making.
DWORD sync_broker_make_folder(const BrokerCaller& caller);

}  // namespace ostrel
