// The room of the processes that share a restartable daemon's listening
// sockets, so that one that sees connections waiting can tell whether the
// others will take them before it starts another copy for load.
//
// Every process of the program on this drive root maps one small section
// ("OstrelRoom.<base name>"): a row of slots, each on a cache line of its
// own, holding a process id, its active count, its limit level, whether it
// accepts now, and a beat (the monotonic clock in milliseconds, which every
// process of the host reads alike) that its restart check renews. A count
// or a check costs a store into the process's own slot and no system call;
// the sum over the others is read only when a process weighs starting
// another copy or stepping back.
//
// The slot also tells where the process's first event loop is: in a turn
// since a given moment (its time in milliseconds), waiting for events and
// so ready to take a connection at once (0), or holding back from new
// connections (-1). A turn that has lasted long means a loop that is off
// its processor or stuck: connections left to it wait.
//
// It tells as well when the process first joined, so that each can tell
// the processes older than itself, and how busy its accepting loops were
// in their last window (in thousandths of the time, out of their wait):
// a younger process leaves new connections to an older one that has
// processor time to spare, which gathers long-lived connections where a
// loop serves many of them per wake-up, but not to one that is busy.
// A process handing its sockets over to a successor tells a join time
// later than any: it is older than no one, so connections left to it
// would keep it running.
//
// A process that ends empties its slot; one that was killed, or has stopped
// calling its check, leaves a beat that grows old: after ROOM_STALE_MS its
// slot counts no room and may be taken by a new process. What is read is a
// moment's picture (counts move as it is read): good enough to decide
// whether to start a process, never used to refuse a connection that a
// process with room would take.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/daemon/restart.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

constexpr size_t ROOM_LINE = 64;
constexpr uint32_t ROOM_SLOTS = 64;
constexpr size_t ROOM_SIZE = ROOM_LINE * ROOM_SLOTS;
// A beat older than this is of a process that has ended or hangs.
constexpr int64_t ROOM_STALE_MS = 3000;

struct RoomSlot {
  uint32_t pid;
  uint32_t accepting;
  int32_t active;
  int32_t limit;
  int64_t beat;
  int64_t turn;
  int64_t joined;  // when the process first joined (ms), kept on a new slot
  int32_t busy;    // its accepting loops' busy share, in thousandths
};
static_assert(sizeof(RoomSlot) <= ROOM_LINE);

HANDLE room_section = nullptr;
char* room_view = nullptr;
// This process's slot and the id it holds it by (taken once: the check
// that renews the beat runs often). Counts come from several threads.
std::atomic<RoomSlot*> own{nullptr};
uint32_t own_pid = 0;
int64_t own_joined = 0;
bool own_leaving = false;

template <typename T>
std::atomic_ref<T> field(T& value) {
  return std::atomic_ref<T>(value);
}

RoomSlot& slot_at(uint32_t i) { return *reinterpret_cast<RoomSlot*>(room_view + i * ROOM_LINE); }

// Takes a free slot, or one whose process no longer beats. Its figures are
// written after it is taken, the beat last: until then its old beat (or
// the accepting flag a leaving process cleared) keeps it out of the sum.
// With every slot taken this process's room is not told; it still reads
// the others'.
void claim(int64_t now_ms) {
  auto pid = static_cast<uint32_t>(GetCurrentProcessId());
  own_pid = pid;
  for (uint32_t i = 0; i < ROOM_SLOTS; ++i) {
    RoomSlot& s = slot_at(i);
    uint32_t holder = field(s.pid).load();
    if (holder != 0 && now_ms - field(s.beat).load() < ROOM_STALE_MS) continue;
    if (!field(s.pid).compare_exchange_strong(holder, pid)) continue;
    field(s.accepting).store(0);
    field(s.active).store(0);
    field(s.limit).store(0);
    field(s.turn).store(0);
    field(s.joined).store(own_leaving ? INT64_MAX : own_joined);
    field(s.busy).store(0);
    field(s.beat).store(now_ms);
    own = &s;
    return;
  }
}

}  // namespace

int64_t csvr_room_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool csvr_room_join(const std::string& base, int64_t now_ms) {
  if (room_view != nullptr) return true;
  std::string name = "OstrelRoom." + base;
  HANDLE section =
      CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(ROOM_SIZE), name.c_str());
  if (section == nullptr) return false;
  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, ROOM_SIZE);
  if (view == nullptr) {
    CloseHandle(section);
    return false;
  }
  room_section = section;
  room_view = static_cast<char*>(view);
  own_joined = now_ms;
  // A child made by fork shares the view but is a process of its own: it
  // takes a slot of its own at its next check, as a process that joined
  // then.
  pthread_atfork(nullptr, nullptr, [] {
    own.store(nullptr);
    own_joined = csvr_room_clock_ms();
    own_leaving = false;
  });
  claim(now_ms);
  return true;
}

void csvr_room_leave() {
  RoomSlot* slot = own.exchange(nullptr);
  if (slot == nullptr) return;
  field(slot->accepting).store(0);
  uint32_t pid = own_pid;
  field(slot->pid).compare_exchange_strong(pid, 0);
}

void csvr_room_publish_leaving() {
  own_leaving = true;
  RoomSlot* slot = own.load(std::memory_order_relaxed);
  if (slot != nullptr) field(slot->joined).store(INT64_MAX, std::memory_order_relaxed);
}

void csvr_room_publish_busy(double share) {
  RoomSlot* slot = own.load(std::memory_order_relaxed);
  if (slot == nullptr) return;
  double clamped = share < 0 ? 0 : share > 1 ? 1 : share;
  field(slot->busy).store(static_cast<int32_t>(clamped * 1000 + 0.5), std::memory_order_relaxed);
}

void csvr_room_publish_count(long active) {
  RoomSlot* slot = own.load(std::memory_order_relaxed);
  if (slot != nullptr) field(slot->active).store(static_cast<int32_t>(active), std::memory_order_relaxed);
}

void csvr_room_publish_state(long active, long limit, bool accepting, int64_t now_ms) {
  if (room_view == nullptr) return;
  // A process that stopped beating for a while may find its slot taken by
  // another: it takes a new one.
  RoomSlot* slot = own.load();
  if (slot != nullptr && field(slot->pid).load(std::memory_order_relaxed) != own_pid) {
    own = nullptr;
    slot = nullptr;
  }
  if (slot == nullptr) claim(now_ms);
  slot = own.load();
  if (slot == nullptr) return;
  field(slot->active).store(static_cast<int32_t>(active), std::memory_order_relaxed);
  field(slot->limit).store(static_cast<int32_t>(limit), std::memory_order_relaxed);
  field(slot->accepting).store(accepting ? 1u : 0u, std::memory_order_relaxed);
  field(slot->beat).store(now_ms, std::memory_order_relaxed);
}

void csvr_room_publish_turn(int64_t turn) {
  RoomSlot* slot = own.load(std::memory_order_relaxed);
  if (slot != nullptr) field(slot->turn).store(turn, std::memory_order_relaxed);
}

namespace {

// The room of the other living slots that accept; with late_ms > 0 only of
// those whose loop waits or began its turn less than late_ms ago; with
// busy_below >= 0 only of those that joined before this process, whose
// loops were busy less than that share and that do not hold back.
long room_of_others(int64_t now_ms, int64_t late_ms, double busy_below = -1) {
  if (room_view == nullptr) return 0;
  long room = 0;
  for (uint32_t i = 0; i < ROOM_SLOTS; ++i) {
    RoomSlot& s = slot_at(i);
    if (&s == own.load(std::memory_order_relaxed) || field(s.pid).load(std::memory_order_relaxed) == 0) continue;
    if (now_ms - field(s.beat).load(std::memory_order_relaxed) >= ROOM_STALE_MS) continue;
    if (field(s.accepting).load(std::memory_order_relaxed) == 0) continue;
    if (busy_below >= 0) {
      if (field(s.joined).load(std::memory_order_relaxed) >= own_joined) continue;
      if (field(s.busy).load(std::memory_order_relaxed) >= busy_below * 1000) continue;
      if (field(s.turn).load(std::memory_order_relaxed) < 0) continue;
    }
    if (late_ms > 0) {
      int64_t turn = field(s.turn).load(std::memory_order_relaxed);
      if (turn < 0 || (turn > 0 && now_ms - turn >= late_ms)) continue;
    }
    long free_places =
        static_cast<long>(field(s.limit).load(std::memory_order_relaxed)) - field(s.active).load(std::memory_order_relaxed);
    if (free_places > 0) room += free_places;
  }
  return room;
}

}  // namespace

long csvr_room_elsewhere(int64_t now_ms) { return room_of_others(now_ms, 0); }

long csvr_room_on_time_elsewhere(int64_t now_ms, int64_t late_ms) { return room_of_others(now_ms, late_ms); }

long csvr_room_older_spare(int64_t now_ms, double busy_below) {
  return room_of_others(now_ms, 0, busy_below < 0 ? 0 : busy_below);
}

}  // namespace ostrel
