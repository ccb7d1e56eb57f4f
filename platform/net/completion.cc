// I/O completion ports over an epoll set with a completion queue.
//
// A port holds two queues under its lock: finished packets (completions
// and posted packets) and ready operations (parked operations whose socket
// became ready). The threads inside GetQueuedCompletionStatus share the
// port's epoll set: one of them at a time waits in epoll_wait (the poller)
// and moves parked operations to the ready queue; the others sleep on a
// word of their own in a last-in first-out list, so a wake-up goes to the
// thread that ran most recently. A thread takes a ready operation, runs the
// system call itself (under the socket record's lock) and returns the
// completion, or parks the operation again.
//
// Wake-ups are what this costs, so new work wakes at most one thread, and
// none when a thread will look anyway. A packet that a thread queues for
// the key it is handling (the key of the packet it last took from the
// port) is left for that thread, which takes it first when it waits again;
// whoever else woke would only wait for the caller's own lock on that key.
// Work queued while threads are out with work (running) wakes a sleeper
// only when there is more of it than those threads, which take the rest
// when they come back, and none while as many threads as the process has
// processors are out with work. A thread that leaves the epoll set with
// work in hand wakes nobody to poll in its stead: the next thread back
// polls, and under load finds events waiting without sleeping. Since a
// running thread may be blocked in a long call, a watch thread wakes a
// sleeper where a wake-up was left out and nobody has polled or taken the
// work within a tick.
// A socket joins the epoll set only when an operation first parks on it,
// and asks for writability only once a write has parked, so sockets whose
// calls finish at once cost no epoll call and no wake-up.
//
// Socket records live in a table indexed by descriptor number. Each record
// carries a generation that the epoll registration repeats, so an event
// that arrives for a descriptor after it was closed and reused is ignored.
// Lock order: socket table, then a record, then a port.
#include "platform/net/completion.h"

#include <errno.h>
#include <linux/futex.h>
#include <sched.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"

namespace ostrel {
namespace {

constexpr uint32_t kPortTag = 0x49435054;  // custom handle kind of a port
constexpr uint64_t kWakeMarker = ~0ull;    // epoll data of the port's eventfd
constexpr int kRead = 0;
constexpr int kWrite = 1;

struct Packet {
  DWORD bytes;
  ULONG_PTR key;
  OVERLAPPED* overlapped;
  DWORD error;
  uint64_t held_for = 0;  // the thread it was left for (0: anyone's)
};

struct SockRecord;

struct ReadyItem {
  std::shared_ptr<SockRecord> record;
  int direction;
  uint64_t sequence;
};

// A thread asleep in GetQueuedCompletionStatus: its word turns 1 when a
// waker picks it (and takes it off the idle list).
struct Waiter {
  std::atomic<uint32_t> picked{0};
};
thread_local Waiter t_waiter;

struct Port;
// Numbers that name a port and a thread for as long as the process lives
// (an address may come back for another port).
std::atomic<uint64_t> g_next_number{1};
uint64_t this_thread_number() {
  thread_local uint64_t number = g_next_number.fetch_add(1);
  return number;
}
// The port and key of the packet this thread last took from a port (port
// 0: none since it waits again), and packets left for it may be queued.
thread_local uint64_t t_handling_port = 0;
thread_local ULONG_PTR t_handling_key = 0;
thread_local bool t_maybe_held = false;

// The port this thread took work from and has not come back to (its count
// of running threads includes this thread).
struct RunningMark {
  uint64_t number = 0;           // the port's number; 0: none
  uint64_t weak_number = 0;      // the port that weak names
  std::weak_ptr<Port> weak;
  ~RunningMark();
  void leave(Port* current);     // back at a port (current: its lock held)
  void enter(const std::shared_ptr<Port>& port);  // took work (lock held)
};
thread_local RunningMark t_running;

// Whom to wake once the port's lock is released.
struct Wake {
  Waiter* waiter = nullptr;
  bool poller = false;
};

struct Port {
  const uint64_t number = g_next_number.fetch_add(1);
  std::mutex lock;
  std::deque<Packet> finished;
  size_t held = 0;  // packets of finished left for the thread handling their key
  std::deque<ReadyItem> ready;
  std::vector<Waiter*> idle;  // sleeping threads; the last one is woken first
  bool polling = false;       // a thread is in epoll_wait on the set
  bool poller_woken = false;  // the eventfd was written during that wait
  bool closed = false;
  std::atomic<bool> closed_flag{false};  // closed, readable without the lock
  // Threads that took work from the port and have not come back for more.
  int running = 0;
  // Processors the process may run on: new work wakes no sleeper while as
  // many threads are out with work, since a thread woken beyond them would
  // only wait for a processor (and then sleep again, a context switch each
  // way). The watch wakes one should they all stay away for a tick.
  int processors = 1;
  // Since when a wake-up was left out while threads sleep, for the threads
  // out with work to take what is queued or to poll when they come back
  // (steady milliseconds; 0: none left out).
  long long watch_since = 0;
  int epoll_fd = -1;
  int wake_fd = -1;

  ~Port() {
    if (epoll_fd >= 0) close(epoll_fd);
    if (wake_fd >= 0) close(wake_fd);
  }

  // New work is queued (lock held): a sleeper takes it, else the poller is
  // interrupted; when every thread is busy, the first one back finds it.
  Wake wake_for_work() {
    if (work_left() <= static_cast<size_t>(running) || running >= processors) {
      // The threads out with work take it when they come back.
      need_watch();
      return Wake{};
    }
    return wake_any();
  }
  // A sleeper, else the thread in epoll_wait (through the eventfd).
  Wake wake_any() {
    if (!idle.empty()) return pick_idle();
    Wake w;
    if (polling && !poller_woken) {
      poller_woken = true;
      w.poller = true;
    }
    return w;
  }

  // A thread takes work (lock held): when more is left and threads sleep,
  // one of them is woken to take it. When nobody polls, the epoll set is
  // left to the next thread that comes back for work, which finds what
  // became ready meanwhile without sleeping; the watch (below) wakes a
  // sleeper to poll should that thread stay away for a tick.
  Wake take_work();
  // A thread returns from the port on its time limit (lock held): when
  // nobody polls while threads sleep, one of them takes over the polling.
  Wake leave() {
    if (work_for_anyone()) return wake_any();
    if (!polling && !idle.empty()) return pick_idle();
    return Wake{};
  }
  size_t work_left() const { return finished.size() - held + ready.size(); }
  bool work_for_anyone() const { return work_left() > 0; }
  void need_watch();
  // The next packet: one left for this thread first, else the oldest.
  Packet take_packet() {
    auto it = finished.begin();
    if (t_maybe_held) {
      uint64_t me = this_thread_number();
      auto mine = std::find_if(finished.begin(), finished.end(), [me](const Packet& p) { return p.held_for == me; });
      if (mine != finished.end()) it = mine;
      else t_maybe_held = false;
    }
    Packet p = *it;
    finished.erase(it);
    if (p.held_for != 0) --held;
    return p;
  }
  Wake pick_idle() {
    Wake w;
    w.waiter = idle.back();
    idle.pop_back();
    w.waiter->picked.store(1, std::memory_order_release);
    watch_since = 0;
    return w;
  }

  void wake(const Wake& w) {
    if (w.waiter) syscall(SYS_futex, &w.waiter->picked, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    if (w.poller) {
      uint64_t one = 1;
      ssize_t ignored = write(wake_fd, &one, sizeof one);
      (void)ignored;
    }
  }

  void push_finished(const Packet& p) {
    Wake w;
    {
      std::lock_guard<std::mutex> g(lock);
      finished.push_back(p);
      if (t_handling_port == number && t_handling_key == p.key) {
        // The thread handling this key takes it when it waits again.
        finished.back().held_for = this_thread_number();
        ++held;
        t_maybe_held = true;
        need_watch();  // should that thread stay away after all
      } else {
        w = wake_for_work();
      }
    }
    wake(w);
  }
};

long long steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The watch: one thread for every port of the process. While some port has
// a wake-up left out (work queued for its running threads, or nobody
// polling) and sleeping threads, it looks every tick and wakes a sleeper
// of a port left so for a whole tick (its running threads are busy for
// long, in a blocking call for instance). After a second with nothing to
// do it sleeps until a wake-up is left out again.
constexpr long long kWatchTickMs = 5;

struct Watch {
  std::mutex lock;
  std::vector<std::weak_ptr<Port>> ports;
  std::atomic<uint32_t> asleep{0};  // 1 while it sleeps without a tick
  bool started = false;
};

Watch& watch() {
  static auto* w = new Watch;  // never destroyed: the watch thread outlives exit
  return *w;
}

// One look at every port: a sleeper is woken where nobody has polled for
// a tick. True when some port was found unwatched.
bool watch_scan() {
  Watch& w = watch();
  std::vector<std::shared_ptr<Port>> ports;
  {
    std::lock_guard<std::mutex> g(w.lock);
    size_t kept = 0;
    for (size_t i = 0; i < w.ports.size(); ++i) {
      if (auto port = w.ports[i].lock()) {
        ports.push_back(std::move(port));
        w.ports[kept++] = w.ports[i];
      }
    }
    w.ports.resize(kept);
  }
  long long now = steady_ms();
  bool any = false;
  for (auto& port : ports) {
    Wake wake;
    {
      std::lock_guard<std::mutex> g(port->lock);
      if (port->watch_since == 0) continue;
      any = true;
      // Packets left for a thread count too: it may stay away.
      bool waiting = !port->finished.empty() || !port->ready.empty() || !port->polling;
      bool can_wake = !port->idle.empty() || port->polling;
      if (!waiting || !can_wake) {
        port->watch_since = 0;
        continue;
      }
      if (now - port->watch_since >= kWatchTickMs) {
        wake = port->wake_any();
        port->watch_since = 0;
      }
    }
    port->wake(wake);
  }
  return any;
}

void watch_loop() {
  Watch& w = watch();
  long long quiet_since = steady_ms();
  for (;;) {
    timespec tick{0, kWatchTickMs * 1000000};
    nanosleep(&tick, nullptr);
    if (watch_scan()) {
      quiet_since = steady_ms();
      continue;
    }
    if (steady_ms() - quiet_since < 1000) continue;
    // A port left unwatched from here on finds the flag set and wakes the
    // watch; one left so before it is seen by the scan after the flag.
    w.asleep.store(1);
    if (!watch_scan()) {
      while (w.asleep.load() == 1) syscall(SYS_futex, &w.asleep, FUTEX_WAIT_PRIVATE, 1, nullptr, nullptr, 0);
    }
    w.asleep.store(0);
    quiet_since = steady_ms();
  }
}

// Registers a port with the watch, starting its thread the first time.
bool watch_port(const std::shared_ptr<Port>& port) {
  Watch& w = watch();
  std::lock_guard<std::mutex> g(w.lock);
  if (!w.started) {
    try {
      std::thread(watch_loop).detach();
    } catch (...) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    w.started = true;
  }
  w.ports.push_back(port);
  return true;
}

void Port::need_watch() {
  if ((idle.empty() && !polling) || watch_since != 0) return;
  watch_since = steady_ms();
  Watch& watcher = watch();
  if (watcher.asleep.exchange(0) == 1) syscall(SYS_futex, &watcher.asleep, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void RunningMark::leave(Port* current) {
  if (number == 0) return;
  if (current && current->number == number) {
    --current->running;
  } else if (weak_number == number) {
    if (std::shared_ptr<Port> old = weak.lock()) {
      std::lock_guard<std::mutex> g(old->lock);
      --old->running;
    }
  }
  number = 0;
}

void RunningMark::enter(const std::shared_ptr<Port>& port) {
  ++port->running;
  number = port->number;
  if (weak_number != number) {
    weak = port;
    weak_number = number;
  }
}

RunningMark::~RunningMark() { leave(nullptr); }

Wake Port::take_work() {
  // This thread counts among the running ones; the others take what is
  // left when they come back, as far as they go.
  if (work_left() > static_cast<size_t>(running - 1) && running < processors) return wake_any();
  if (work_for_anyone() || !polling) need_watch();
  return Wake{};
}

// The handle's data: a reference count over the port, so a handle lookup
// keeps the port alive across a concurrent CloseHandle.
struct PortBox {
  std::atomic<int> refs{1};
  std::shared_ptr<Port> port;
};

enum class OpState { kIdle, kParked, kQueued };

struct Op {
  OpState state = OpState::kIdle;
  OVERLAPPED* overlapped = nullptr;
  char* buffer = nullptr;
  DWORD size = 0;
  DWORD done = 0;  // bytes of a write already sent
  uint64_t sequence = 0;
};

struct SockRecord {
  std::mutex lock;
  int fd = -1;
  uint32_t generation = 0;
  std::shared_ptr<Port> port;
  ULONG_PTR key = 0;
  ino_t inode = 0;  // tells the socket from a later one under the same number
  bool closed = false;
  uint32_t interest = 0;  // events asked of the port's epoll set; 0: not in it
  Op ops[2];
};

struct SockTable {
  // Shared for lookups (every operation and readiness event), exclusive
  // for association and close.
  std::shared_mutex lock;
  std::vector<std::shared_ptr<SockRecord>> records;  // index: descriptor
  uint32_t next_generation = 1;
};

SockTable& sock_table() {
  static auto* t = new SockTable;  // never destroyed: workers may outlive exit
  return *t;
}

struct FileAssoc {
  std::shared_ptr<Port> port;
  ULONG_PTR key;
  // The handle's own close hook (the file layer's), run after the
  // association's.
  void (*previous_close)(const HandleInfo& info) = nullptr;
};
std::mutex& file_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<uint32_t, FileAssoc>& file_assocs() {
  static auto* m = new std::map<uint32_t, FileAssoc>;
  return *m;
}

std::shared_ptr<SockRecord> find_record(int fd) {
  SockTable& t = sock_table();
  std::shared_lock<std::shared_mutex> g(t.lock);
  if (fd < 0 || static_cast<size_t>(fd) >= t.records.size()) return nullptr;
  return t.records[fd];
}

void port_retain(void* data) { static_cast<PortBox*>(data)->refs.fetch_add(1); }
void port_release(void* data) {
  auto* box = static_cast<PortBox*>(data);
  if (box->refs.fetch_sub(1) == 1) delete box;
}

void stop_port(Port& port) {
  std::vector<Waiter*> sleepers;
  {
    std::lock_guard<std::mutex> g(port.lock);
    port.closed = true;
    port.closed_flag.store(true);
    port.ready.clear();
    sleepers.swap(port.idle);
    for (Waiter* w : sleepers) w->picked.store(1, std::memory_order_release);
  }
  for (Waiter* w : sleepers) port.wake({w, false});
  port.wake({nullptr, true});
}

void port_close(const HandleInfo& info) {
  auto* box = static_cast<PortBox*>(info.data);
  stop_port(*box->port);
  port_release(box);
}

// The port of a port handle, or null with ERROR_INVALID_HANDLE.
std::shared_ptr<Port> port_of(HANDLE handle) {
  HandleInfo info;
  if (!handle_acquire(handle, &info)) return nullptr;
  std::shared_ptr<Port> port;
  if (info.kind == HandleKind::kCustom && info.tag == kPortTag && info.data)
    port = static_cast<PortBox*>(info.data)->port;
  handle_release(info);
  if (!port) SetLastError(ERROR_INVALID_HANDLE);
  return port;
}

// The port of a handle for GetQueuedCompletionStatus, which every worker
// calls once per packet: each thread keeps the port it last waited on, so
// the process's handle table is not locked for every packet. A closed port
// is looked up again (its handle value may name another port by now).
std::shared_ptr<Port> waited_port_of(HANDLE handle) {
  thread_local HANDLE cached_handle = nullptr;
  thread_local std::weak_ptr<Port> cached;  // weak: a closed port's descriptors go with it
  if (cached_handle == handle) {
    std::shared_ptr<Port> port = cached.lock();
    if (port && !port->closed_flag.load(std::memory_order_acquire)) return port;
  }
  std::shared_ptr<Port> port = port_of(handle);
  cached = port;
  cached_handle = port ? handle : nullptr;
  return port;
}

// Last error of a failed socket call. A reset or a broken connection is
// ERROR_NETNAME_DELETED, as overlapped socket I/O reports it.
DWORD socket_error(int err) {
  switch (err) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      SetLastError(ERROR_NETNAME_DELETED);
      return ERROR_NETNAME_DELETED;
    default:
      return set_last_error_from_errno(err);
  }
}

enum class Step { kDone, kWouldBlock, kFailed };

// Runs the operation's system call once (record lock held). kDone and
// kFailed leave the result in *bytes / *error.
Step run_op(SockRecord& rec, int direction, DWORD* bytes, DWORD* error) {
  Op& op = rec.ops[direction];
  if (direction == kRead) {
    ssize_t n;
    do {
      n = recv(rec.fd, op.buffer, op.size, 0);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
      *bytes = static_cast<DWORD>(n);
      return Step::kDone;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::kWouldBlock;
    *error = socket_error(errno);
    return Step::kFailed;
  }
  while (op.done < op.size) {
    ssize_t n = send(rec.fd, op.buffer + op.done, op.size - op.done, MSG_NOSIGNAL);
    if (n > 0) {
      op.done += static_cast<DWORD>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::kWouldBlock;
    *error = socket_error(n < 0 ? errno : EPIPE);
    return Step::kFailed;
  }
  *bytes = op.done;
  return Step::kDone;
}

void fill_block(OVERLAPPED* ov, DWORD bytes, DWORD error) {
  if (!ov) return;
  ov->Internal = error;
  ov->InternalHigh = bytes;
}

// Marks a record closed and fails its outstanding operations with
// ERROR_OPERATION_ABORTED (record lock held). closing: the descriptor is
// closed next, and its close takes it out of the epoll set (the events of
// a description that outlives it carry an old generation and are passed
// over), so it is not taken out here.
void abort_record(SockRecord& rec, bool closing) {
  rec.closed = true;
  for (Op& op : rec.ops) {
    if (op.state == OpState::kIdle) continue;
    op.state = OpState::kIdle;
    ++op.sequence;
    fill_block(op.overlapped, 0, ERROR_OPERATION_ABORTED);
    rec.port->push_finished({0, rec.key, op.overlapped, ERROR_OPERATION_ABORTED});
  }
  if (rec.interest != 0 && !closing) {
    epoll_event ignored{};
    epoll_ctl(rec.port->epoll_fd, EPOLL_CTL_DEL, rec.fd, &ignored);
    rec.interest = 0;
  }
}

// Makes the port's epoll set report the readiness a parked operation waits
// for (record lock held). Adding or changing the registration reports a
// socket that is ready already, so an edge between the call that would
// block and this one is not lost. False (last error set) when it fails.
bool arm_record(SockRecord& rec, int direction) {
  uint32_t need = direction == kRead ? (EPOLLIN | EPOLLRDHUP) : EPOLLOUT;
  if ((rec.interest & need) == need) return true;
  epoll_event ev{};
  ev.events = rec.interest | need | EPOLLET;
  ev.data.u64 = (static_cast<uint64_t>(rec.generation) << 32) | static_cast<uint32_t>(rec.fd);
  if (epoll_ctl(rec.port->epoll_fd, rec.interest ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, rec.fd, &ev) != 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  rec.interest = ev.events;
  return true;
}

// The poller's part: waits on the port's epoll set (lock released) and
// queues the parked operations of the sockets that became ready. Returns
// with the lock held.
void poll_port(Port& port, std::unique_lock<std::mutex>& l, int timeout_ms) {
  port.polling = true;
  port.poller_woken = false;
  if (!port.work_for_anyone()) port.watch_since = 0;
  l.unlock();
  epoll_event events[64];
  int n = epoll_wait(port.epoll_fd, events, 64, timeout_ms);
  ReadyItem found[128];
  int count = 0;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.u64 == kWakeMarker) {
      uint64_t value;
      ssize_t ignored = read(port.wake_fd, &value, sizeof value);
      (void)ignored;
      continue;
    }
    int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
    uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
    std::shared_ptr<SockRecord> rec = find_record(fd);
    if (!rec || rec->generation != generation) continue;
    uint32_t ev = events[i].events;
    bool wake[2] = {(ev & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) != 0,
                    (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0};
    std::lock_guard<std::mutex> rg(rec->lock);
    if (rec->closed) continue;
    for (int d = 0; d < 2; ++d) {
      Op& op = rec->ops[d];
      if (!wake[d] || op.state != OpState::kParked) continue;
      op.state = OpState::kQueued;
      found[count++] = {rec, d, op.sequence};
    }
  }
  l.lock();
  port.polling = false;
  if (port.closed) return;
  for (int i = 0; i < count; ++i) port.ready.push_back(std::move(found[i]));
}

// Sleeps on the idle list until a waker picks this thread or the deadline
// passes (lock released meanwhile, held again on return).
void sleep_idle(Port& port, std::unique_lock<std::mutex>& l, bool limited,
                std::chrono::steady_clock::time_point deadline) {
  Waiter& w = t_waiter;
  w.picked.store(0, std::memory_order_relaxed);
  port.idle.push_back(&w);
  l.unlock();
  while (w.picked.load(std::memory_order_acquire) == 0) {
    timespec ts{};
    timespec* limit = nullptr;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
      limit = &ts;
    }
    syscall(SYS_futex, &w.picked, FUTEX_WAIT_PRIVATE, 0, limit, nullptr, 0);
  }
  l.lock();
  if (w.picked.load(std::memory_order_acquire) == 0) {
    // Timed out without being picked: off the list.
    auto it = std::find(port.idle.begin(), port.idle.end(), &w);
    if (it != port.idle.end()) port.idle.erase(it);
  }
}

// A worker runs a ready operation. True with *out filled when it finished
// (done or failed); false when it parked again or was stale.
bool run_ready(const ReadyItem& item, Packet* out) {
  SockRecord& rec = *item.record;
  std::lock_guard<std::mutex> g(rec.lock);
  Op& op = rec.ops[item.direction];
  if (rec.closed || op.state != OpState::kQueued || op.sequence != item.sequence) return false;
  DWORD bytes = 0, error = 0;
  switch (run_op(rec, item.direction, &bytes, &error)) {
    case Step::kWouldBlock:
      op.state = OpState::kParked;
      return false;
    case Step::kDone:
      *out = {bytes, rec.key, op.overlapped, 0};
      break;
    case Step::kFailed:
      *out = {0, rec.key, op.overlapped, error};
      break;
  }
  op.state = OpState::kIdle;
  ++op.sequence;
  fill_block(out->overlapped, out->bytes, out->error);
  return true;
}

BOOL deliver(const Packet& p, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped) {
  if (bytes) *bytes = p.bytes;
  if (key) *key = p.key;
  if (overlapped) *overlapped = p.overlapped;
  if (p.error != 0) {
    SetLastError(p.error);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HANDLE create_port() {
  auto port = std::make_shared<Port>();
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) port->processors = CPU_COUNT(&set);
  port->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  port->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->epoll_fd < 0 || port->wake_fd < 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeMarker;
  if (epoll_ctl(port->epoll_fd, EPOLL_CTL_ADD, port->wake_fd, &ev) != 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  if (!watch_port(port)) return nullptr;
  auto* box = new PortBox;
  box->port = port;
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = kPortTag;
  info.data = box;
  info.on_close = port_close;
  info.retain = port_retain;
  info.release = port_release;
  HANDLE h = handle_insert(info);
  if (!h) {
    delete box;
    return nullptr;
  }
  return h;
}

void file_assoc_close(const HandleInfo& info) {
  void (*previous)(const HandleInfo&) = nullptr;
  {
    std::lock_guard<std::mutex> g(file_lock());
    auto it = file_assocs().find(info.generation);
    if (it != file_assocs().end()) {
      previous = it->second.previous_close;
      file_assocs().erase(it);
    }
  }
  if (previous) {
    previous(info);
  } else if (info.fd >= 0) {
    close(info.fd);
  }
}

// Parks or starts a socket operation; see ReadFile/WriteFile below.
BOOL post_socket_op(SOCKET s, int direction, char* buffer, DWORD size, DWORD* done,
                    OVERLAPPED* overlapped) {
  if (done) *done = 0;
  if (!overlapped || (size && !buffer)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<SockRecord> rec = find_record(s);
  if (!rec) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> g(rec->lock);
  Op& op = rec->ops[direction];
  if (rec->closed) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (op.state != OpState::kIdle) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  op.overlapped = overlapped;
  op.buffer = buffer;
  op.size = size;
  op.done = 0;
  fill_block(overlapped, 0, ERROR_IO_PENDING);
  DWORD bytes = 0, error = 0;
  switch (run_op(*rec, direction, &bytes, &error)) {
    case Step::kDone:
      fill_block(overlapped, bytes, 0);
      ++op.sequence;
      rec->port->push_finished({bytes, rec->key, overlapped, 0});
      if (done) *done = bytes;
      SetLastError(ERROR_SUCCESS);
      return TRUE;
    case Step::kWouldBlock:
      if (!arm_record(*rec, direction)) {
        DWORD failed = GetLastError();
        fill_block(overlapped, 0, failed);
        SetLastError(failed);
        return FALSE;
      }
      op.state = OpState::kParked;
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    case Step::kFailed:
    default:
      fill_block(overlapped, 0, error);
      SetLastError(error);
      return FALSE;
  }
}

}  // namespace

HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD) {
  if (platform_should_fail("CreateIoCompletionPort")) return nullptr;
  if (file == INVALID_HANDLE_VALUE) {
    if (existing != nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    return create_port();
  }
  std::shared_ptr<Port> port = port_of(existing);
  if (!port) return nullptr;
  HandleInfo info;
  if (!handle_lookup(file, &info)) return nullptr;
  if (info.kind != HandleKind::kFile || info.on_close == file_assoc_close) {
    // Only file handles take part, once; sockets use the SOCKET overload.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // The association ends with the handle: its close hook drops it, so a
  // handle value reused later starts unassociated, and then runs the
  // handle's own hook. The generation field of the entry carries the
  // handle value for the hook.
  void (*previous_close)(const HandleInfo&) = info.on_close;
  info.on_close = file_assoc_close;
  info.generation = handle_value(file);
  {
    std::lock_guard<std::mutex> g(file_lock());
    if (!handle_update(file, info)) return nullptr;
    file_assocs()[handle_value(file)] = {port, key, previous_close};
  }
  return existing;
}

HANDLE CreateIoCompletionPort(SOCKET s, HANDLE existing, ULONG_PTR key, DWORD) {
  if (platform_should_fail("CreateIoCompletionPort")) return nullptr;
  std::shared_ptr<Port> port = port_of(existing);
  if (!port) return nullptr;
  struct stat st;
  if (s < 0 || fstat(s, &st) != 0 || !S_ISSOCK(st.st_mode)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  unsigned long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  auto rec = std::make_shared<SockRecord>();
  rec->fd = s;
  rec->port = port;
  rec->key = key;
  SockTable& t = sock_table();
  std::lock_guard<std::shared_mutex> g(t.lock);
  if (static_cast<size_t>(s) >= t.records.size()) t.records.resize(static_cast<size_t>(s) + 1);
  rec->inode = st.st_ino;
  if (std::shared_ptr<SockRecord> old = t.records[s]) {
    std::lock_guard<std::mutex> rg(old->lock);
    if (!old->closed) {
      // The same socket cannot be associated twice. Another socket under
      // the old number means the old one was closed without closesocket:
      // its operations can never finish, so they fail now.
      if (old->inode == st.st_ino) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
      }
      abort_record(*old, false);
    }
  }
  rec->generation = t.next_generation++;
  if (t.next_generation == 0) t.next_generation = 1;
  // The socket joins the epoll set when an operation first parks on it.
  t.records[s] = rec;
  return existing;
}

BOOL GetQueuedCompletionStatus(HANDLE port_handle, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD milliseconds) {
  if (overlapped) *overlapped = nullptr;
  t_handling_port = 0;
  if (platform_should_fail("GetQueuedCompletionStatus")) return FALSE;
  std::shared_ptr<Port> port = waited_port_of(port_handle);
  if (!port) return FALSE;
  bool limited = milliseconds != INFINITE;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? milliseconds : 0);
  bool polled = false;
  // Back from work taken from another port: that one's count first, before
  // this port's lock is taken.
  if (t_running.number != port->number) t_running.leave(nullptr);
  std::unique_lock<std::mutex> l(port->lock);
  t_running.leave(port.get());
  for (;;) {
    if (!port->finished.empty()) {
      Packet p = port->take_packet();
      t_running.enter(port);
      Wake w = port->take_work();
      l.unlock();
      port->wake(w);
      t_handling_port = port->number;
      t_handling_key = p.key;
      return deliver(p, bytes, key, overlapped);
    }
    if (!port->ready.empty()) {
      ReadyItem item = std::move(port->ready.front());
      port->ready.pop_front();
      t_running.enter(port);
      Wake w = port->take_work();
      l.unlock();
      port->wake(w);
      Packet p{};
      if (run_ready(item, &p)) {
        t_handling_port = port->number;
        t_handling_key = p.key;
        return deliver(p, bytes, key, overlapped);
      }
      l.lock();
      t_running.leave(port.get());
      continue;
    }
    if (port->closed) {
      SetLastError(ERROR_ABANDONED_WAIT_0);
      return FALSE;
    }
    int timeout_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // One look at the epoll set even with no time left, unless another
      // thread is looking.
      if (left.count() <= 0 && (polled || port->polling)) {
        Wake w = port->leave();
        l.unlock();
        port->wake(w);
        SetLastError(WAIT_TIMEOUT);
        return FALSE;
      }
      timeout_ms = left.count() <= 0 ? 0 : static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
    }
    if (!port->polling) {
      poll_port(*port, l, timeout_ms);
      polled = true;
    } else {
      sleep_idle(*port, l, limited, deadline);
    }
  }
}

BOOL PostQueuedCompletionStatus(HANDLE port_handle, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
  if (platform_should_fail("PostQueuedCompletionStatus")) return FALSE;
  std::shared_ptr<Port> port = port_of(port_handle);
  if (!port) return FALSE;
  {
    std::lock_guard<std::mutex> g(port->lock);
    if (port->closed) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  port->push_finished({bytes, key, overlapped, 0});
  return TRUE;
}

BOOL ReadFile(SOCKET s, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  if (platform_should_fail("ReadFile")) return FALSE;
  return post_socket_op(s, kRead, static_cast<char*>(buffer), size, done, overlapped);
}

BOOL WriteFile(SOCKET s, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
  if (platform_should_fail("WriteFile")) return FALSE;
  // The buffer is only read; the record keeps it as a char* for both kinds.
  return post_socket_op(s, kWrite, const_cast<char*>(static_cast<const char*>(buffer)), size, done,
                        overlapped);
}

BOOL file_overlapped_io(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped,
                        bool write) {
  if (done) *done = 0;
  int fd = handle_fd_of(file);
  if (fd < 0) return FALSE;
  if (size && !buffer) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  off_t offset = static_cast<off_t>((static_cast<uint64_t>(overlapped->OffsetHigh) << 32) | overlapped->Offset);
  DWORD moved = 0;
  char* p = static_cast<char*>(buffer);
  while (moved < size) {
    ssize_t n = write ? pwrite(fd, p + moved, size - moved, offset + moved)
                      : pread(fd, p + moved, size - moved, offset + moved);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      set_last_error_from_errno(errno == EBADF ? EACCES : errno);
      return FALSE;
    }
    if (n == 0) {
      if (write) {
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
      }
      break;
    }
    moved += static_cast<DWORD>(n);
    if (!write) break;  // a read returns what one call gave
  }
  if (!write && moved == 0 && size > 0) {
    SetLastError(ERROR_HANDLE_EOF);
    return FALSE;
  }
  fill_block(overlapped, moved, 0);
  FileAssoc assoc;
  {
    std::lock_guard<std::mutex> g(file_lock());
    auto it = file_assocs().find(handle_value(file));
    if (it != file_assocs().end()) assoc = it->second;
  }
  if (assoc.port) assoc.port->push_finished({moved, assoc.key, overlapped, 0});
  if (done) *done = moved;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

int completion_send_sync(SOCKET s, const void* buffer, int len, DWORD milliseconds) {
  if (platform_should_fail("send")) {
    WSASetLastError(static_cast<int>(GetLastError()));
    return SOCKET_ERROR;
  }
  if (len < 0 || (len > 0 && !buffer)) {
    WSASetLastError(WSAEFAULT);
    return SOCKET_ERROR;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  const char* p = static_cast<const char*>(buffer);
  int sent = 0;
  while (sent < len) {
    ssize_t n = send(s, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      WSASetLastError(wsa_error_from_errno(errno == EPIPE ? ECONNRESET : errno));
      return SOCKET_ERROR;
    }
    int wait_ms = -1;
    if (milliseconds != INFINITE) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        WSASetLastError(WSAETIMEDOUT);
        return SOCKET_ERROR;
      }
      wait_ms = static_cast<int>(left.count());
    }
    pollfd pfd{s, POLLOUT, 0};
    if (poll(&pfd, 1, wait_ms) < 0 && errno != EINTR) {
      WSASetLastError(wsa_error_from_errno(errno));
      return SOCKET_ERROR;
    }
  }
  return sent;
}

bool completion_socket_closing(SOCKET s) {
  std::shared_ptr<SockRecord> rec;
  {
    SockTable& t = sock_table();
    std::lock_guard<std::shared_mutex> g(t.lock);
    if (s < 0 || static_cast<size_t>(s) >= t.records.size()) return false;
    rec = std::move(t.records[s]);
  }
  if (!rec) return false;
  std::lock_guard<std::mutex> g(rec->lock);
  if (rec->closed) return false;
  abort_record(*rec, true);
  return true;
}

}  // namespace ostrel
