// The object table of events, mutexes, semaphores and sections, shared by
// its parts: identities and futex words (sync.cc), the segments
// (sync_segment.cc), the holders (sync_holder.cc), the handles
// (sync_handle.cc), the folder checks (sync_trust.cc), the wait engine
// (sync_wait.cc), the object calls (sync_objects.cc, sync_section.cc) and
// the broker (sync_broker.cc).
// Not for other users; see sync.cc for how the table works.
#pragma once

#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/sync/sync.h"

namespace ostrel::sync_table {

constexpr uint32_t kMaxObjects = 4096;
constexpr uint32_t kMaxHolders = 16384;
constexpr uint32_t kOwedWakes = 8;
constexpr size_t kMaxName = 260;
constexpr size_t kMaxBacking = 128;
constexpr uint32_t kMagic = 0x4f534f42;  // "OSOB"
constexpr uint32_t kVersion = 10;
// The gate word: callers on their way to the lock, and this bit once the
// segment is unlinked.
constexpr uint32_t kGateUnlinked = 0x80000000u;

// Slice of a wait that must also watch mutex owners, processes or threads.
constexpr DWORD kOwnerSliceMs = 50;
constexpr DWORD kPollSliceMs = 10;

enum ObjType : uint32_t { kNoObject = 0, kEventObject = 1, kMutexObject = 2, kSemaphoreObject = 3, kSectionObject = 4 };

struct Holder {
  uint32_t next;  // index + 1 of the next record (same object, or free list)
  int32_t pid;
  uint64_t start_time;
  uint32_t count;  // handles of the object that this process holds
  uint32_t object;
  uint64_t ns;     // pid namespace of the holder
  // A shared section's memory descriptor in the holder's own process, plus
  // one (0: none), so that another process of the owner's side can open it
  // from there.
  int32_t fd1;
  // The rights the broker granted this holder (a process of another user;
  // sync_broker.cc), 0 for the owner's side.
  uint32_t brokered_access;
};

struct Object {
  uint32_t type;
  uint32_t generation;
  uint32_t seq;      // futex word: bumped on every change
  uint32_t holders;  // index + 1 of the first holder record
  uint32_t waiters;  // threads registered in a wait on it
  // Event.
  uint32_t manual;
  uint32_t signaled;
  // Threads about to sleep or asleep on seq: counted under the table lock
  // before they read the word, taken off once awake (sync_wait.cc), so a
  // change that finds none makes no wake-up call. A count of the word, not
  // of the object: kept as seq is when the slot is freed and reused.
  uint32_t sleepers;
  uint64_t pulse_seq;         // bumped by every set/pulse
  uint64_t manual_release;    // waiters registered before this are released
  uint64_t auto_release;      // auto-reset pulse: waiters registered before...
  uint32_t auto_tokens;       // ...may take one of these
  // Mutex.
  int32_t owner_pid;
  int32_t owner_tid;
  uint64_t owner_start;
  uint64_t owner_ns;
  uint32_t recursion;
  // Semaphore.
  int32_t count;
  int32_t maximum;
  // Section.
  uint64_t section_size;
  // A section shared with other users (sync_broker.cc) has no backing file:
  // its memory is a sealed memory file that each holder keeps open, named
  // here by its inode.
  uint64_t memfd_ino;
  uint64_t memfd_dev;
  // The security given at creation: who else may open the object through
  // the broker (the access list in its details for kSecList).
  uint32_t sec_kind;
  uint32_t maker_uid;
};

// What an object keeps that only the broker reads: apart from the objects
// (Header::details), so that the objects the processes make, wait on and
// free lie many to a page instead of one or two pages each. Valid only for
// an object of kSecList.
struct ObjectDetails {
  uint32_t acl_size;
  uint8_t acl[512];
};

// Object::sec_kind: no descriptor or no DACL (the maker's user and root
// only), a null DACL (everyone), or the DACL kept in Object::acl.
constexpr uint32_t kSecPrivate = 0;
constexpr uint32_t kSecOpen = 1;
constexpr uint32_t kSecList = 2;

struct Header {
  std::atomic<uint32_t> magic;
  uint32_t version;
  uint32_t unlinked;
  std::atomic<uint32_t> gate;
  uint32_t objects_in_use;
  uint32_t objects_high;  // no object lives at this slot or above
  pthread_mutex_t lock;
  uint32_t seq;  // futex word: bumped on every change of any object
  uint32_t seq_sleepers;  // threads about to sleep or asleep on seq, as Object::sleepers
  uint32_t holder_free;
  uint32_t holders_used;
  // The wake-ups a holder of the lock owes the sleepers of its changes,
  // made once it has let the lock go (sync.cc, owed wakes): the stamp of
  // the hold that owes them (0 when none is owed; cleared by that holder
  // after its wakes, compare-and-swap, outside the lock), the slots whose
  // seq words are owed (and always seq above), and the last stamp given.
  // A holder whose record was taken over puts its stamp in owed_done once
  // its wakes are made, so the taker need not make them again.
  std::atomic<uint32_t> owed_stamp;
  std::atomic<uint32_t> owed_done;
  uint32_t owed_stamps;
  uint32_t owed_count;
  uint32_t owed_slots[kOwedWakes];
  Holder holders[kMaxHolders];
  Object objects[kMaxObjects];
  // name_hash_of(name) of each named object, 0 for a free or unnamed slot:
  // a look-up by name reads these few lines, not a line of every object.
  uint32_t name_hash[kMaxObjects];
  // The name of each named object (valid while its name_hash is not 0),
  // back to back, apart from the details: a process's first calls look up
  // and make names among the few slots in use, which then lie on a page or
  // two (among the details, every four objects' names would take a page).
  char names[kMaxObjects][kMaxName + 1];
  // Section: the name of its backing file in the table's folder (never a
  // path), removed when the object is freed; back to back for the same
  // reason, since a process makes and frees its sections at its start and
  // end.
  char backings[kMaxObjects][kMaxBacking];
  ObjectDetails details[kMaxObjects];
};

// Zeroes an object but for its count of sleepers, which a thread that
// wakes takes off without the table lock.
inline void clear_object(Object& o) {
  char* bytes = reinterpret_cast<char*>(&o);
  constexpr size_t at = offsetof(Object, sleepers);
  memset(bytes, 0, at);
  memset(bytes + at + sizeof o.sleepers, 0, sizeof o - at - sizeof o.sleepers);
}

// The details of an object of the table h.
inline ObjectDetails& details_of(Header* h, const Object& o) {
  return h->details[static_cast<size_t>(&o - h->objects)];
}

// The backing file's name of a section of the table h.
inline char* backing_of(Header* h, const Object& o) { return h->backings[static_cast<size_t>(&o - h->objects)]; }

// The hash kept in Header::name_hash; never 0.
inline uint32_t name_hash_of(const char* name) {
  uint32_t hash = 2166136261u;
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) hash = (hash ^ *c) * 16777619u;
  return hash | 1u;
}

// The checked folder that holds a drive root's table and section files
// (sync_trust.cc): its descriptor, path and the drive root's owner.
struct Folder {
  int fd = -1;
  uid_t owner = 0;
  std::string path;
};

constexpr const char* kTablePrefix = "ostrel-objects-";
constexpr const char* kSectionPrefix = "ostrel-section-";

struct Segment {
  std::string root;
  std::string file;  // the table's name in the folder
  Folder folder;     // owned: closed with the segment
  Header* h = nullptr;
  std::atomic<long> refs{0};
};

struct Self {
  int pid = 0;
  uint64_t start = 0;
  uint64_t ns = 0;  // pid namespace (inode of its /proc entry; 0 when unknown)
};

// The process and thread that a wait or a mutex release acts for: the
// calling thread, unless the broker acts for a thread of another process
// for the span of an ActingFor (sync_broker.cc).
Self actor();
int actor_tid();
class ActingFor {
 public:
  ActingFor(const Self& who, int tid);
  ~ActingFor();
  ActingFor(const ActingFor&) = delete;
  ActingFor& operator=(const ActingFor&) = delete;
};

// Tokens: an object named across processes by its slot and generation
// (sync_objects.cc): never 0 and never -1.
uint32_t token_of(uint32_t object, uint32_t generation);
// The slot and the generation's low bits of a token; false for a value
// that names no slot.
bool token_parts(uint32_t token, uint32_t* object, uint32_t* generation_bits);
bool token_names(const Object& o, uint32_t generation_bits);

extern std::atomic<uint32_t> g_fork_generation;
uint64_t stat_start_time(const char* path, bool* known = nullptr);
// "/proc/PID/stat" for pid, as "%d" would write it.
void stat_path(int pid, char (&path)[32]);
// Maps in the parts of a table in use (the header, the holder records in
// use, the objects below objects_high) in one call each; with names, also
// the name hashes and names of those objects and of the kNamesAhead
// slots above them. A hint only.
constexpr uint32_t kNamesAhead = 8;
void populate_in_use(Header* h, bool names);
uint64_t process_start_time(int pid, bool* known = nullptr);
uint64_t pid_namespace();
Self self();
int self_tid();
// Whether the process lives; within a liveness scope (SyncLivenessScope,
// FreshSweep) one seen alive there is taken for alive without a reading.
bool process_alive(int pid, uint64_t start);
// The same, always read afresh.
bool process_alive_now(int pid, uint64_t start);
// Within a sweep each holder's process is read afresh once (the sweep is
// one look at the table under its lock), whatever an enclosing scope
// remembered.
struct FreshSweep {
  FreshSweep();
  ~FreshSweep();
  FreshSweep(const FreshSweep&) = delete;
  FreshSweep& operator=(const FreshSweep&) = delete;
};
bool holder_alive(const Holder& r);
bool owner_alive(const Object& o);
void futex_wait(uint32_t* word, uint32_t seen, DWORD ms);
// Sleeps until one of count words differs from its value seen, a wake-up or
// ms pass; false when the host has no such call (nothing was waited for).
bool futex_wait_any(uint32_t* const* words, const uint32_t* seen, unsigned count, DWORD ms);
// Set once futex_wait_any finds that the host has no such call (a test sets
// it to take the other way).
extern std::atomic<bool> futex_waitv_missing;
bool gate_enter(Header* h);
std::mutex& segments_lock();
// Holds segments_lock as one of the platform's locks (platform_lock_enter
// around it): a thread that ends the process while it holds the lock (an
// allocation under it that finds a program's heap damaged) then skips the
// clean-up, which would wait for the lock.
class SegmentsLocked {
 public:
  SegmentsLocked();
  ~SegmentsLocked();
  SegmentsLocked(const SegmentsLocked&) = delete;
  SegmentsLocked& operator=(const SegmentsLocked&) = delete;
};
std::map<std::string, Segment*>& segments();
void segment_release(Segment* seg);
std::string segment_name(const std::string& root);
bool init_header(Header* h);
// keep, when given, receives the open descriptor of the mapped table
// instead of its being closed.
Header* map_segment(const Folder& folder, const std::string& file, bool* created_out, int* keep = nullptr);
// Maps an opened table file that passed the owner check (fd is closed, or
// given to *keep); null (last error set, the refusal logged) when it is not
// a table of this layout.
Header* map_table_fd(int fd, const Folder& folder, const std::string& file, const struct stat& st,
                     int* keep = nullptr);
void sweep_stale_segments(const Folder& folder, const std::string& keep);
bool remove_segment(const std::string& root);
Segment* segment_for_root(const std::string& root);
bool lock_table(Header* h);
Segment* lock_current();
void bump(Header* h, Object& o);
// The wake-ups owed by bump (sync.cc). lock_table takes over those a
// former holder left unmade; unlock_table makes this thread's once the
// lock is free.
void owed_wakes_take_over(Header* h);
void owed_wakes_make(Header* h);
// Called (when set) by a thread that owes wake-ups, between its unlock and
// its wakes: a test stops a process at that point.
extern void (*owed_wakes_pause)();
uint32_t holder_alloc(Header* h);
void holder_free(Header* h, uint32_t index1);
void object_free(Header* h, uint32_t slot);
void maybe_unlink_named(Header* h, const Folder& folder, const std::string& file);
// Drops the records of dead holders and frees an object that has none
// left; true when it still exists. up_to_live: reads holders only up to
// the first live one.
bool reap_object(Header* h, uint32_t slot, bool up_to_live = false);
// reap_object over every object of the table, in a fresh sweep.
void reap_all(Header* h, bool up_to_live = false);
bool holder_add(Header* h, uint32_t slot, int pid, uint64_t start);
void holder_drop(Header* h, uint32_t slot);
// Drops the records that a process which has ended (pid and start time,
// of this pid namespace) left counting no handle, freeing what it alone
// held.
void holders_of_ended(Header* h, int pid, uint64_t start);
// The same for the record of another process (pid and start time, of this
// pid namespace).
void holder_drop_for(Header* h, uint32_t slot, int pid, uint64_t start);
HandleKind kind_of(uint32_t type);
uint32_t type_of(HandleKind kind);
void object_handle_close(const HandleInfo& info);
HANDLE insert_object_handle(const HandleInfo& info);
HANDLE make_handle(Segment* seg, uint32_t slot, uint32_t access);
long find_named(Header* h, const char* name);
long find_free(Header* h);
bool valid_name(const char* name);
HANDLE open_object(const char* function, uint32_t type, const char* name, uint32_t access);
// Looks up an object handle of the given type, takes a reference on its
// segment and locks its table. On success the caller must call
// unlock_object(seg), which keeps the segment mapped against a concurrent
// CloseHandle of the same handle.
bool lock_object(HANDLE handle, uint32_t type, Segment** seg_out, Object** obj_out);
// The same with the handle's details in info. type kNoObject takes a handle
// of any waitable object (event, mutex, semaphore); a section's handle is
// taken only under kSectionObject. Fails with ERROR_INVALID_HANDLE also
// when the slot no longer holds the handle's object.
bool lock_handle(HANDLE handle, uint32_t type, HandleInfo* info, Segment** seg_out, Object** obj_out);
// The object type behind a handle kind, sections included.
uint32_t object_type_of(HandleKind kind);
void unlock_object(Segment* seg);
void fork_child_hook_entry(HANDLE, const HandleInfo& info, void* context);
void fork_child_hook();
// The rights a program of a process that dropped from root takes this
// handle with through the broker: those of an inheritable event, mutex or
// semaphore handle, else 0.
uint32_t brokered_inheritance(const HandleInfo& info);
void segments_fork_child();
void note_fork_child();
void futex_wake_all(uint32_t* word);
// The wake-ups of a change: of the sleepers on the seq word of the object at
// slot, and on the table's seq word; none when the word's count of sleepers
// says that no one sleeps on it.
void wake_object_word(Header* h, uint32_t slot);
void wake_table_word(Header* h);

// The relay of process ends (sync_relay.cc): while a watch is begun, the end
// of any of the processes behind fds changes *watch->word from
// watch->seen and wakes it. False when no relay can run (the watch holds
// nothing then). Begin and end inside the wait's abandon record.
struct RelayWatch {
  int slot = -1;
  unsigned count = 0;
  int fds[MAXIMUM_WAIT_OBJECTS];
  uint32_t* word = nullptr;
  uint32_t seen = 0;
};
bool relay_watch_begin(RelayWatch* watch, const int* fds, unsigned count);
void relay_watch_end(RelayWatch* watch);
uint32_t load_word(uint32_t* word);
void gate_leave(Header* h);
void segment_retain(Segment* seg);
void segment_retain_data(void* data);
void segment_release_data(void* data);
void unlock_table(Header* h);
void maybe_unlink(Segment* seg);
void segments_fork_prepare();
void segments_fork_release();
void unlock_table(Header* h);

// The folder and the checks of what is found in it (sync_trust.cc). Each
// refusal writes a line to standard error and sets ERROR_ACCESS_DENIED.
bool folder_open(const std::string& root, bool create, Folder* out);
// Whether this process runs as another user than root and the drive root's
// owner: its objects live in a folder of its own user, and it reaches the
// owner's shared objects only through the broker.
bool running_as_guest();
void folder_close(Folder* folder);
// Root's side: makes the folder of user uid in root's place for such
// folders, owned by the user (group gid), mode 0700; ERROR_SUCCESS or the
// error (ERROR_ACCESS_DENIED with a line when what stands there fails its
// check).
DWORD make_guest_folder(uid_t uid, gid_t gid);
void trust_refusal(const std::string& path, const char* what, const char* why);
bool file_trusted(int fd, const Folder& folder, const std::string& name, const char* what, struct stat* st);
// A plain name of the folder that begins with prefix: no '/', not "." or "..".
bool entry_name_ok(const char* name, const char* prefix);
// Opens name in the folder without following a link and checks the file;
// -1 with the last error set.
int folder_open_file(const Folder& folder, const std::string& name, int flags, const char* what, struct stat* st);
// The folder of each table mapped in this process, for the calls that get
// only the table.
void folder_register(const Header* h, const Folder& folder);
void folder_forget(const Header* h);
void unlink_section_file(const Header* h, const char* name);

// Shared sections (sync_broker.cc). Under the table lock: keeps the
// security of sa in the object; makes a sealed memory file of size bytes,
// owned by owner and open to no one else (-1 with the last error set);
// gives this process's holder record of the object its own descriptor of
// the memory, opened from another holder when it has none (false when no
// holder has it; *refused, when given, tells whether a holder's /proc
// entry was closed to this process); and closes the descriptor of a record
// that this process no longer holds.
void keep_security(Header* h, Object& o, const SECURITY_ATTRIBUTES* sa);
bool wants_sharing(const SECURITY_ATTRIBUTES* sa);
int make_shared_memory(uint64_t size, uid_t owner, Object& o);
bool take_shared_memory(Header* h, uint32_t slot, bool* refused = nullptr);
void drop_shared_memory(const Object& o, Holder& r);
// Gives this process's record of the section in slot the descriptor fd of
// its memory that the serving service handed over (closed when it is not
// that memory, or the record has one already); false when it is not.
bool adopt_shared_memory(Header* h, uint32_t slot, int fd);
// This process's descriptor of a shared section's memory (-1: none).
int own_shared_memory(Header* h, uint32_t slot);
// In a fork child: its record takes the descriptor number of the parent's,
// which the child inherited.
void inherit_shared_memory(Header* h, uint32_t slot);
// Why no holder of a shared section could hand over its memory, for the
// refusal: each live holder that has lost it (one that exec'd another
// image keeps its pid, start time and records, but not the descriptor)
// is named by its pid.
std::string shared_memory_lost_by(Header* h, uint32_t slot);

// Opens the existing object in slot for the caller under the table lock:
// the caller becomes a holder and gets a handle. Returns ERROR_SUCCESS with
// *result set, or the error (a slot of another type is ERROR_INVALID_HANDLE).
DWORD open_existing(Segment* seg, uint32_t slot, uint32_t type, uint32_t access, const Self& me, HANDLE* result);

// Creates (or, for a name that exists, opens) an object. init fills a new
// object's state. Last error ERROR_ALREADY_EXISTS when it existed.
template <typename Init, typename Done = std::nullptr_t>
HANDLE create_object(const char* function, uint32_t type, const char* name, uint32_t access, Init init,
                     Done done = nullptr) {
  if (platform_should_fail(function)) return nullptr;
  if (name && !*name) name = nullptr;
  if (name && !valid_name(name)) return nullptr;
  handle_reserve();  // the handle goes in under the table lock
  Segment* seg = lock_current();
  if (!seg) return nullptr;
  Header* h = seg->h;
  Self me = self();
  HANDLE result = nullptr;
  DWORD error = ERROR_SUCCESS;
  long slot = name ? find_named(h, name) : -1;
  if (slot >= 0) {
    error = open_existing(seg, static_cast<uint32_t>(slot), type, access, me, &result);
    if (result) error = ERROR_ALREADY_EXISTS;
  } else {
    slot = find_free(h);
    if (slot < 0) {
      error = ERROR_NO_SYSTEM_RESOURCES;
    } else {
      Object& o = h->objects[slot];
      uint32_t generation = o.generation;
      uint32_t seq = o.seq;
      clear_object(o);
      o.generation = generation;
      o.seq = seq;
      o.type = type;
      if (name) {
        char* kept = h->names[slot];
        // Cut to the field as "%s" would be, without the formatted-print
        // code: a fork child makes named objects in its set-up and end.
        size_t length = strnlen(name, sizeof h->names[slot] - 1);
        memcpy(kept, name, length);
        kept[length] = '\0';
        h->name_hash[slot] = name_hash_of(kept);
      } else {
        h->name_hash[slot] = 0;
      }
      if constexpr (std::is_invocable_v<Init, Object&, const Self&, Segment*>) init(o, me, seg);
      else init(o, me);
      ++h->objects_in_use;
      if (!holder_add(h, slot, me.pid, me.start)) {
        error = GetLastError();
        object_free(h, slot);
      } else {
        result = make_handle(seg, slot, access);
        if (!result) {
          error = GetLastError();
          holder_drop(h, slot);
        } else if constexpr (!std::is_same_v<Done, std::nullptr_t>) {
          done(h, slot);
        }
      }
    }
  }
  maybe_unlink(seg);
  unlock_table(h);
  segment_release(seg);
  SetLastError(error);
  return result;
}

// The body of the calls that change one object: change(header, object)
// runs under the table lock and returns 0, or the error code that makes
// the call fail.
template <class Change>
BOOL change_object(const char* call, HANDLE handle, uint32_t type, Change change) {
  if (platform_should_fail(call)) return FALSE;
  Segment* seg;
  Object* o;
  if (!lock_object(handle, type, &seg, &o)) return FALSE;
  DWORD error = change(seg->h, *o);
  unlock_object(seg);
  if (error != 0) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

}  // namespace ostrel::sync_table
