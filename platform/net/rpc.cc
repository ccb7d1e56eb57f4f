// Local RPC over sequenced-packet local sockets. One message each way per
// call, on a connection that the client's binding keeps for its next calls:
//   request  "ORPQ", uuid (16), major, minor (16 bits each), procnum,
//            word count, block count, words, then per block its length
//            and bytes; descriptors ride along as SCM_RIGHTS.
//   reply    "ORPA", status, word count, block count, words, blocks.
// During a call the server may send call-backs on the same connection, each
// answered before the call goes on:
//   call-back "ORPB", procnum, word count, block count, words, blocks
//   answer    "ORPC", status, word count, block count, words, blocks.
// Every count and length is checked against the bounds of rpc.h before it
// is used; a malformed request is answered with RPC_S_PROTOCOL_ERROR and
// ends its connection. A caller that sends no first request in time, or
// whose user already holds its share of the calls, is closed without an
// answer and reported.
// A thread serves a connection while its calls come in quick succession;
// between calls the listener watches it. New callers are taken by threads
// already waiting for one (a thread whose connection ended waits on while
// they are few, and the last to take a caller starts the next); each waits
// for its caller's first request and serves it, with no other thread woken
// on the way. Calls, not
// connections, count against max_calls; connections have a bound of their
// own, at which the one unused for longest is retired: its reading side is
// shut first, so that its client's next send fails (and the client calls
// on a fresh connection) while a request already sent is still answered.
#include "platform/net/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/base/forklock.h"
#include "platform/base/error.h"
#include "platform/base/euid.h"
#include "platform/base/paths.h"
#include "platform/base/procstat.h"
#include "platform/security/security.h"
#include "platform/base/system.h"
#include "platform/process/procinfo.h"
#include "platform/process/thread.h"

namespace ostrel {

bool operator==(const GUID& a, const GUID& b) { return memcmp(&a, &b, sizeof a) == 0; }

namespace {

constexpr uint32_t kRequestMagic = 0x5150524Fu;  // "ORPQ"
constexpr uint32_t kReplyMagic = 0x4150524Fu;    // "ORPA"
constexpr uint32_t kCallbackMagic = 0x4250524Fu;  // "ORPB"
constexpr uint32_t kCallbackReplyMagic = 0x4350524Fu;  // "ORPC"
// A client answers a call-back at once; one that does not ends the call.
constexpr int kCallbackLimitMs = 30000;
constexpr const char* kProtseq = "ncalrpc";
constexpr size_t kMaxEndpointName = 64;
// A caller sends its first request right after connecting; one that has
// sent nothing by then gives up its connection.
constexpr int kRequestLimitMs = 5000;
// A thread that served a call waits this long for the next on the same
// connection before it hands the connection back to the listener.
constexpr int kLingerMs = 100;
// Bounds of the open connections: at least this many, more for a server
// of many calls, at most half the descriptors the process may hold.
constexpr size_t kMinConnections = 64;
constexpr size_t kConnectionsPerCall = 16;
// Refusals are reported at once, then at most once an interval with the
// number refused in between.
constexpr auto kRefusalInterval = std::chrono::seconds(10);

// Builds and reads messages.
struct Writer {
  std::string bytes;
  void u32(uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); }
  void u16(uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); }
  void raw(const void* p, size_t n) { bytes.append(static_cast<const char*>(p), n); }
};

struct Reader {
  const char* p;
  size_t left;
  bool ok = true;
  bool take(void* out, size_t n) {
    if (!ok || n > left) return ok = false;
    memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  uint32_t u32() {
    uint32_t v = 0;
    take(&v, 4);
    return v;
  }
  uint16_t u16() {
    uint16_t v = 0;
    take(&v, 2);
    return v;
  }
};

void put_body(Writer* w, const RpcCallData& d) {
  w->u32(static_cast<uint32_t>(d.words.size()));
  w->u32(static_cast<uint32_t>(d.blocks.size()));
  for (uint32_t v : d.words) w->u32(v);
  for (const std::string& b : d.blocks) {
    w->u32(static_cast<uint32_t>(b.size()));
    w->raw(b.data(), b.size());
  }
}

bool get_body(Reader* r, RpcCallData* d) {
  uint32_t nwords = r->u32();
  uint32_t nblocks = r->u32();
  if (!r->ok || nwords > kRpcMaxWords || nblocks > kRpcMaxBlocks) return false;
  d->words.resize(nwords);
  for (uint32_t& v : d->words) v = r->u32();
  d->blocks.resize(nblocks);
  for (std::string& b : d->blocks) {
    uint32_t n = r->u32();
    if (!r->ok || n > r->left) return false;
    b.assign(r->p, n);
    r->p += n;
    r->left -= n;
  }
  return r->ok && r->left == 0;
}

bool fits(const RpcCallData& d) {
  size_t total = 0;
  for (const std::string& b : d.blocks) total += b.size() + 4;
  return d.words.size() <= kRpcMaxWords && d.blocks.size() <= kRpcMaxBlocks && d.fds.size() <= kRpcMaxDescriptors &&
         total + d.words.size() * 4 + 64 <= kRpcMaxMessage;
}

bool send_message(int fd, const std::string& bytes, const std::vector<int>& fds) {
  struct iovec iov = {const_cast<char*>(bytes.data()), bytes.size()};
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRpcMaxDescriptors)];
  if (!fds.empty()) {
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  for (;;) {
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(bytes.size())) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

// What of a message is received on the receiver's stack.
constexpr size_t kHeadBytes = 512;

// Room for the rest of the largest message, in zeroed data: a page of it is
// made only when a message long enough to reach it is received, so a
// process whose messages all fit on the stack never writes any of it. One
// receiver at a time takes it; a receiver that finds it taken (another
// thread's receive at the same time, or a signal handler's within one)
// uses a buffer of its own thread, made then.
alignas(4096) char g_rest[kRpcMaxMessage - kHeadBytes];
std::atomic<bool> g_rest_taken{false};

// One whole message; descriptors received are returned in fds (all of
// them, also when the message is refused, so the caller closes them).

bool receive_message(int fd, std::string* bytes, std::vector<int>* fds) {
  // A call's message is mostly small: it is received on the stack, and
  // only what goes past that part into the room for the rest, copied out
  // at its own length.
  char head[kHeadBytes];
  char* rest = g_rest;
  bool shared = !g_rest_taken.exchange(true, std::memory_order_acquire);
  if (!shared) {
    thread_local std::unique_ptr<char[]> own(new char[kRpcMaxMessage - kHeadBytes]);
    rest = own.get();
  }
  struct iovec iov[2] = {{head, kHeadBytes}, {rest, kRpcMaxMessage - kHeadBytes}};
  struct msghdr m = {};
  m.msg_iov = iov;
  m.msg_iovlen = 2;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRpcMaxDescriptors) + 64];
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int received;
      memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds->push_back(received);
    }
  }
  bool ok = n > 0 && !(m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && fds->size() <= kRpcMaxDescriptors;
  if (ok) {
    size_t length = static_cast<size_t>(n);
    bytes->assign(head, std::min(length, kHeadBytes));
    if (length > kHeadBytes) bytes->append(rest, length - kHeadBytes);
  }
  if (shared) g_rest_taken.store(false, std::memory_order_release);
  return ok;
}

void close_all(std::vector<int>* fds) {
  for (int f : *fds)
    if (f >= 0) close(f);
  fds->clear();
}

// The RPC directory: root's or the drive root owner's (a drive root of an
// ordinary user runs its own kernel service), not writable by others,
// searchable by all so that endpoints opened to everybody can be reached.
// "" when it cannot be made so (not a directory, a link, someone else's, or
// writable by others).
std::string rpc_dir() {
  std::string dir = drive_root() + "/.ostrel-rpc";
  struct stat st;
  if (lstat(dir.c_str(), &st) < 0) {
    if (mkdir(dir.c_str(), 0711) < 0 && errno != EEXIST) return "";
    if (lstat(dir.c_str(), &st) < 0) return "";
  }
  if (!S_ISDIR(st.st_mode) || (st.st_mode & 022) != 0) return "";
  // The drive root's owner is asked only for a folder that is not root's.
  if (st.st_uid != 0) {
    struct stat root_st;
    uid_t owner = stat(drive_root().empty() ? "/" : drive_root().c_str(), &root_st) == 0 ? root_st.st_uid : 0;
    if (st.st_uid != owner) return "";
  }
  return dir;
}

bool endpoint_name_ok(const char* endpoint) {
  if (!endpoint || !*endpoint) return false;
  size_t n = strlen(endpoint);
  if (n > kMaxEndpointName || strcmp(endpoint, ".") == 0 || strcmp(endpoint, "..") == 0) return false;
  for (size_t i = 0; i < n; ++i)
    if (endpoint[i] == '/' || endpoint[i] == '\\' || static_cast<unsigned char>(endpoint[i]) < 0x20) return false;
  return true;
}

bool fill_address(const std::string& path, struct sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

// Server state, one per process.
struct Endpoint {
  std::string name;
  std::string path;
  int fd = -1;
};

// Refused connections not yet reported, and the last of them.
struct Refusals {
  unsigned count = 0;
  DWORD pid = 0;
  uint32_t uid = 0;
  const char* why = "";
  std::chrono::steady_clock::time_point next_report{};
};

// A connection of a caller, held by the listener between calls or by the
// thread that serves it. A caller that has not sent its first request must
// do so by the deadline; until then it holds a call of its user's share.
struct Connection {
  int fd = -1;
  struct ucred cred = {};
  // A pidfd of the process that connected, closed with fd: once that
  // process ends its number may go to another, which its calls must not be
  // taken for.
  int pin = -1;
  bool trusted = false;
  bool first = true;
  bool last = false;  // retired: closed after the call already sent
  std::chrono::steady_clock::time_point deadline{};
  uint64_t used = 0;  // order of last use, for retiring the oldest
  // The caller's groups, read at its first call: the socket recorded them
  // when it connected, so every later read gives the same.
  bool groups_known = false;
  std::vector<uint32_t> groups;
};

struct Server {
  std::mutex lock;
  std::condition_variable calls_done;
  std::vector<Endpoint> endpoints;
  std::vector<RPC_IF_HANDLE> interfaces;
  bool listening = false;
  bool stopping = false;
  int stop_pipe[2] = {-1, -1};
  int wake_pipe[2] = {-1, -1};  // a connection came back to the listener
  // Bounds of the listening in progress.
  unsigned max_calls = 1;
  unsigned per_user = 1;
  unsigned untrusted_max = 1;
  size_t max_connections = 64;
  size_t per_user_connections = 8;
  unsigned active_calls = 0;
  // Calls under way of callers other than root and the server's own user,
  // with their connections still waiting for a first request: per user,
  // and all of them.
  std::map<uint32_t, unsigned> calls_of_uid;
  unsigned untrusted_calls = 0;
  // Open connections, and those of callers other than root and the
  // server's own user per user.
  size_t connections = 0;
  std::map<uint32_t, size_t> connections_of_uid;
  // Connections between calls, which the listener watches, by descriptor.
  std::map<int, Connection> waiting;
  uint64_t use_clock = 0;
  unsigned threads = 0;  // threads serving a connection or waiting for one
  // The endpoints being listened on, with the threads waiting there for a
  // new caller; how many may wait on each.
  struct Accepting {
    int fd = -1;
    unsigned waiting = 0;
  };
  std::vector<Accepting> accepting;
  unsigned accepter_limit = 1;
  // New callers are held: one that a waiting thread takes meanwhile is kept
  // by that thread, not admitted, until the hold ends (calls_done tells).
  bool held = false;
  RpcRefusalRoutine refusal_routine = nullptr;
  Refusals refusals;
};

Server& server() {
  static Server* s = new Server;  // lives to the process's end: call threads may outlast statics
  return *s;
}

bool trusted_caller(uint32_t uid) { return uid == 0 || uid == geteuid(); }

// What a report carries, taken under the server's lock and made outside it.
struct RefusalReport {
  RpcRefusalRoutine routine = nullptr;
  DWORD pid = 0;
  uint32_t uid = 0;
  const char* why = "";
  unsigned count = 0;
};

void make_report(RefusalReport* r) {
  if (r->routine && r->count) r->routine(r->pid, r->uid, r->why, r->count);
}

// Takes what is due for a report (the lock held): the refusals counted, once
// their interval is over.
RefusalReport due_refusals_locked(Server& s, std::chrono::steady_clock::time_point now) {
  RefusalReport r;
  if (s.refusals.count == 0 || now < s.refusals.next_report) return r;
  r = RefusalReport{s.refusal_routine, s.refusals.pid, s.refusals.uid, s.refusals.why, s.refusals.count};
  s.refusals.count = 0;
  s.refusals.next_report = now + kRefusalInterval;
  return r;
}

void note_refusal(DWORD pid, uint32_t uid, const char* why) {
  Server& s = server();
  RefusalReport r;
  {
    std::lock_guard<std::mutex> g(s.lock);
    ++s.refusals.count;
    s.refusals.pid = pid;
    s.refusals.uid = uid;
    s.refusals.why = why;
    r = due_refusals_locked(s, std::chrono::steady_clock::now());
    // Counted for a later report: the listener, which makes it when it is
    // due, learns of it (the refusal may come from another thread).
    char wake = 1;
    if (r.count == 0 && s.wake_pipe[1] >= 0 && write(s.wake_pipe[1], &wake, 1) < 0) {
      // The pipe is full: the listener is already being woken.
    }
  }
  make_report(&r);
}

// Milliseconds until counted refusals are due for their report; -1 with
// none counted.
int refusal_wait_ms() {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.refusals.count == 0) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s.refusals.next_report -
                                                                    std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

void report_due_refusals() {
  Server& s = server();
  RefusalReport r;
  {
    std::lock_guard<std::mutex> g(s.lock);
    r = due_refusals_locked(s, std::chrono::steady_clock::now());
  }
  make_report(&r);
}

RPC_IF_HANDLE find_interface(const GUID& id, uint16_t major, uint16_t minor) {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  for (RPC_IF_HANDLE i : s.interfaces)
    if (i->InterfaceId == id && i->MajorVersion == major && minor <= i->MinorVersion) return i;
  return nullptr;
}

bool send_reply(int fd, RPC_STATUS status, const RpcCallData& out) {
  Writer w;
  w.u32(kReplyMagic);
  w.u32(static_cast<uint32_t>(status));
  bool with_fds = status == RPC_S_OK && fits(out);
  if (with_fds) {
    put_body(&w, out);
  } else {
    if (status == RPC_S_OK) {
      w.bytes.resize(4);
      w.u32(static_cast<uint32_t>(RPC_S_CALL_FAILED));
    }
    put_body(&w, RpcCallData());
  }
  return send_message(fd, w.bytes, with_fds ? out.fds : std::vector<int>());
}

// The caller's supplementary groups as the socket recorded them when it
// connected (empty when the kernel cannot tell).
std::vector<uint32_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int tries = 0; tries < 4; ++tries) {
    socklen_t len = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &len) == 0) {
      groups.resize(len / sizeof(gid_t));
      return std::vector<uint32_t>(groups.begin(), groups.end());
    }
    if (errno != ERANGE) break;
    groups.resize(len / sizeof(gid_t) + 1);
  }
  return {};
}

// Ends a connection: it no longer counts, and a first request it never
// sent no longer holds its user's share.
void end_connection(const Connection& c) {
  Server& s = server();
  {
    std::lock_guard<std::mutex> g(s.lock);
    --s.connections;
    if (!c.trusted) {
      auto held = s.connections_of_uid.find(c.cred.uid);
      if (held != s.connections_of_uid.end() && --held->second == 0) s.connections_of_uid.erase(held);
      if (c.first) {
        --s.untrusted_calls;
        auto calls = s.calls_of_uid.find(c.cred.uid);
        if (calls != s.calls_of_uid.end() && --calls->second == 0) s.calls_of_uid.erase(calls);
      }
    }
    s.calls_done.notify_all();
  }
  close(c.fd);
  if (c.pin >= 0) close(c.pin);
}

// Whether the caller's number names another process than the one that
// made c: that one has ended (its pidfd is readable then) and a live
// process has the number now. A request the maker sent as it ended (a
// call posted without waiting) still names no one else while the number
// is free.
bool caller_number_taken(const Connection& c) {
  struct pollfd p = {c.pin, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r != 0 && (r < 0 || process_start_time(c.cred.pid) != 0);
}

// Takes a call for a request that arrived on c: within the user's share
// (the first request holds it already), then the next of max_calls. False
// when the user holds its share.
bool call_begins(Connection* c) {
  Server& s = server();
  std::unique_lock<std::mutex> g(s.lock);
  if (c->first) {
    c->first = false;
  } else if (!c->trusted) {
    auto held = s.calls_of_uid.find(c->cred.uid);
    if ((held != s.calls_of_uid.end() && held->second >= s.per_user) || s.untrusted_calls >= s.untrusted_max)
      return false;
    ++s.untrusted_calls;
    ++s.calls_of_uid[c->cred.uid];
  }
  s.calls_done.wait(g, [&] { return s.active_calls < s.max_calls; });
  ++s.active_calls;
  return true;
}

void call_ends(const Connection& c) {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  --s.active_calls;
  if (!c.trusted) {
    --s.untrusted_calls;
    auto held = s.calls_of_uid.find(c.cred.uid);
    if (held != s.calls_of_uid.end() && --held->second == 0) s.calls_of_uid.erase(held);
  }
  s.calls_done.notify_all();
}

// One request on c, answered; false when the connection is to end (it
// failed, or its caller spoke out of turn).
bool serve_call(Connection* c) {
  RpcServerCall call;
  std::string bytes;
  if (!receive_message(c->fd, &bytes, &call.in.fds)) {
    close_all(&call.in.fds);
    return false;
  }
  if (caller_number_taken(*c)) {
    // A child that inherited the connection, or a process it was handed
    // to, is not taken for whichever process has the number now.
    close_all(&call.in.fds);
    note_refusal(static_cast<DWORD>(c->cred.pid), c->cred.uid, "its process has ended");
    send_reply(c->fd, RPC_S_ACCESS_DENIED, RpcCallData());
    return false;
  }
  if (!call_begins(c)) {
    close_all(&call.in.fds);
    note_refusal(static_cast<DWORD>(c->cred.pid), c->cred.uid, "too many calls of its user");
    return false;
  }
  RpcRequestHead head;
  bool ok = c->cred.pid > 0 && rpc_parse_request(bytes, &head, &call.in);
  bool sent;
  call.procnum = head.procnum;
  if (!ok) {
    send_reply(c->fd, RPC_S_PROTOCOL_ERROR, RpcCallData());
    sent = false;  // a caller that does not speak the protocol is not heard again
  } else {
    RPC_IF_HANDLE spec = find_interface(head.interface_id, head.major, head.minor);
    if (!spec || !spec->DispatchTable) {
      sent = send_reply(c->fd, RPC_S_UNKNOWN_IF, RpcCallData());
    } else if (call.procnum >= spec->DispatchTable->DispatchTableCount) {
      sent = send_reply(c->fd, RPC_S_PROCNUM_OUT_OF_RANGE, RpcCallData());
    } else {
      call.caller_pid = static_cast<DWORD>(c->cred.pid);
      call.caller_uid = c->cred.uid;
      call.caller_gid = c->cred.gid;
      if (!c->groups_known) {
        c->groups = peer_groups(c->fd);
        c->groups_known = true;
      }
      call.caller_groups = c->groups;
      call.connection = c->fd;
      spec->DispatchTable->DispatchTable[call.procnum](&call);
      if (call.answered) {
        sent = call.answer_sent;
      } else {
        sent = send_reply(c->fd, call.fault, call.out);
      }
      close_all(&call.out.fds);
    }
  }
  close_all(&call.in.fds);
  call_ends(*c);
  return sent;
}

// Serves calls on c as they come. A caller that calls again soon finds
// this thread still waiting; after a pause the connection goes back to the
// listener, which holds it between calls without a thread and without
// counting it as a call.
void serve_connection(Connection c) {
  Server& s = server();
  for (;;) {
    if (!serve_call(&c) || c.last) break;
    struct pollfd p[2] = {{c.fd, POLLIN, 0}, {s.stop_pipe[0], POLLIN, 0}};
    int r;
    do {
      r = poll(p, 2, kLingerMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || p[1].revents) break;
    if (p[0].revents) continue;
    std::lock_guard<std::mutex> g(s.lock);
    if (s.stopping) break;
    c.used = ++s.use_clock;
    s.waiting[c.fd] = c;
    char wake = 1;
    if (write(s.wake_pipe[1], &wake, 1) < 0) {
      // The pipe is full: the listener is already being woken.
    }
    c.fd = -1;
    break;
  }
  if (c.fd >= 0) end_connection(c);
}

void call_thread(const Connection* first);

// Starts a thread serving c (the lock not held); when none can be had, c
// ends.
void start_serving(const Connection& c) {
  Server& s = server();
  {
    std::lock_guard<std::mutex> g(s.lock);
    ++s.threads;
  }
  try {
    std::thread([c] { call_thread(&c); }).detach();
  } catch (const std::system_error&) {
    end_connection(c);
    std::lock_guard<std::mutex> g(s.lock);
    --s.threads;
    s.calls_done.notify_all();
  }
}

// Takes the least recently used connection between calls (of uid, or of
// anyone with uid -1) from the listener's watch, the lock held.
bool take_oldest_waiting_locked(Server& s, int64_t uid, Connection* out) {
  auto oldest = s.waiting.end();
  for (auto i = s.waiting.begin(); i != s.waiting.end(); ++i)
    if ((uid < 0 || i->second.cred.uid == static_cast<uint32_t>(uid)) &&
        (oldest == s.waiting.end() || i->second.used < oldest->second.used))
      oldest = i;
  if (oldest == s.waiting.end()) return false;
  *out = oldest->second;
  s.waiting.erase(oldest);
  return true;
}

// Retires a connection between calls, so that another can be had. Its
// caller's next send fails once the reading side is shut, and the caller
// then calls again on a fresh connection; a request that arrived before is
// still answered, and the connection ends after it.
void retire(Connection c) {
  shutdown(c.fd, SHUT_RD);
  char byte;
  ssize_t n = recv(c.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) {
    c.last = true;
    start_serving(c);
  } else {
    end_connection(c);
  }
}

void close_endpoints_locked(Server& s) {
  for (Endpoint& e : s.endpoints) {
    if (e.fd >= 0) close(e.fd);
    unlink(e.path.c_str());
  }
  s.endpoints.clear();
}

// A client's connection kept between calls: the process and the
// credentials it was made with (the server reads them once, when it is
// made), the socket it names, and the server's credentials.
struct ClientConnection {
  int fd = -1;
  pid_t pid = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t euid = 0;
  gid_t egid = 0;
  std::vector<gid_t> groups;
  struct ucred server = {};
};

// Client binding, with its connections between calls: one per thread that
// calls at once, each used by one call at a time.
struct Binding {
  std::string uuid;
  std::string endpoint;
  std::vector<ClientConnection> idle;
};

// Guards every binding's connections. Held only to take or give one back;
// a fork child gets it free (the thread that held it is not there).
// Taken by every fork: on the fork's page. Its destructor does nothing, so
// threads may still take it while the process exits.
std::mutex g_connections_lock OSTREL_FORK_LOCK;
std::mutex& connections_lock() { return g_connections_lock; }

void connections_lock_enter() {
  platform_lock_enter();
  connections_lock().lock();
}

void connections_lock_leave() {
  connections_lock().unlock();
  platform_lock_leave();
}

void watch_forks() {
  // A local static's guard wakes other threads only when one waited for it
  // (a call_once wakes every time): one call fewer at every start.
  static const bool watched = [] {
    pthread_atfork([] { connections_lock().lock(); }, [] { connections_lock().unlock(); },
                   [] { connections_lock().unlock(); });
    return true;
  }();
  (void)watched;
}

bool current_groups(std::vector<gid_t>* groups) {
  // Most processes have few supplementary groups (often none): one call
  // with room for them, and a count first only when they do not fit.
  gid_t few[64];
  int n = getgroups(static_cast<int>(std::size(few)), few);
  if (n >= 0) {
    groups->assign(few, few + n);
    return true;
  }
  if (errno != EINVAL) return false;
  n = getgroups(0, nullptr);
  if (n < 0) return false;
  groups->resize(static_cast<size_t>(n));
  n = getgroups(n, groups->data());
  if (n < 0) return false;
  groups->resize(static_cast<size_t>(n));
  return true;
}

// Whether c may carry this caller's next call: the same process (a fork
// child's copy is its parent's connection), the same socket behind the
// descriptor, and the credentials the server read when it was made.
bool connection_fits(const ClientConnection& c) {
  struct stat st;
  std::vector<gid_t> groups;
  return c.pid == process_own_pid() && fstat(c.fd, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino &&
         platform_geteuid() == c.euid && getegid() == c.egid && current_groups(&groups) && groups == c.groups;
}

// A connection of the binding for the next call, or false with none kept.
// Those that no longer fit are closed (a fork child's copies of its
// parent's connections: closing them leaves the parent's open); one whose
// descriptor names another object now is only forgotten.
bool take_connection(Binding* b, ClientConnection* out) {
  std::vector<ClientConnection> stale;
  bool found = false;
  connections_lock_enter();
  while (!b->idle.empty() && !found) {
    ClientConnection c = std::move(b->idle.back());
    b->idle.pop_back();
    if (connection_fits(c)) {
      *out = std::move(c);
      found = true;
    } else {
      stale.push_back(std::move(c));
    }
  }
  connections_lock_leave();
  for (const ClientConnection& c : stale) {
    struct stat st;
    if (fstat(c.fd, &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino) close(c.fd);
  }
  return found;
}

void give_back_connection(Binding* b, ClientConnection c) {
  connections_lock_enter();
  b->idle.push_back(std::move(c));
  connections_lock_leave();
}

// Connects to the binding's endpoint; RPC_S_OK with *out filled.
RPC_STATUS connect_to(const Binding* b, ClientConnection* out) {
  std::string path = rpc_endpoint_path(b->endpoint.c_str());
  struct sockaddr_un a;
  if (!fill_address(path, &a)) return RPC_S_SERVER_UNAVAILABLE;
  ClientConnection c;
  c.pid = process_own_pid();
  c.euid = platform_geteuid();
  c.egid = getegid();
  if (!current_groups(&c.groups)) return RPC_S_OUT_OF_MEMORY;
  c.fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (c.fd < 0) return RPC_S_OUT_OF_MEMORY;
  int rc;
  do {
    rc = connect(c.fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    RPC_STATUS status = errno == EACCES ? RPC_S_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
    close(c.fd);
    return status;
  }
  // The server is root's or our own user's: nobody else may answer for it.
  socklen_t len = sizeof c.server;
  struct stat st;
  if (getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &c.server, &len) < 0 ||
      (c.server.uid != 0 && c.server.uid != geteuid()) || fstat(c.fd, &st) != 0) {
    close(c.fd);
    return RPC_S_ACCESS_DENIED;
  }
  c.dev = st.st_dev;
  c.ino = st.st_ino;
  *out = std::move(c);
  return RPC_S_OK;
}

// The client's call-back routines by interface.
std::mutex g_callbacks_lock;
std::map<RPC_IF_HANDLE, const RPC_DISPATCH_TABLE*>& callback_tables() {
  static auto* tables = new std::map<RPC_IF_HANDLE, const RPC_DISPATCH_TABLE*>;
  return *tables;
}

// Runs a call-back the server sent during a call and answers it; false when
// the answer could not be sent.
bool answer_callback(int fd, RPC_IF_HANDLE interface_spec, const std::string& bytes, std::vector<int>* fds,
                     const struct ucred& server) {
  RpcServerCall call;
  call.in.fds = std::move(*fds);
  fds->clear();
  RPC_STATUS status = RPC_S_OK;
  if (!rpc_parse_callback(bytes, &call.procnum, &call.in)) {
    status = RPC_S_PROTOCOL_ERROR;
  } else {
    const RPC_DISPATCH_TABLE* table = nullptr;
    {
      std::lock_guard<std::mutex> g(g_callbacks_lock);
      auto found = callback_tables().find(interface_spec);
      if (found != callback_tables().end()) table = found->second;
    }
    if (!table || call.procnum >= table->DispatchTableCount) {
      status = RPC_S_PROCNUM_OUT_OF_RANGE;
    } else {
      call.caller_pid = static_cast<DWORD>(server.pid);
      call.caller_uid = server.uid;
      call.caller_gid = server.gid;
      call.connection = -1;
      table->DispatchTable[call.procnum](&call);
      status = call.fault;
    }
  }
  Writer w;
  w.u32(kCallbackReplyMagic);
  bool with_body = status == RPC_S_OK && fits(call.out);
  w.u32(static_cast<uint32_t>(status == RPC_S_OK && !with_body ? RPC_S_CALL_FAILED : status));
  put_body(&w, with_body ? call.out : RpcCallData());
  bool sent = send_message(fd, w.bytes, with_body ? call.out.fds : std::vector<int>());
  close_all(&call.out.fds);
  close_all(&call.in.fds);
  return sent;
}

bool live_server_at(const struct sockaddr_un& a) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool live = connect(fd, reinterpret_cast<const struct sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return live;
}

}  // namespace

bool rpc_parse_request(const std::string& bytes, RpcRequestHead* head, RpcCallData* in) {
  if (bytes.size() > kRpcMaxMessage) return false;
  Reader r{bytes.data(), bytes.size()};
  if (r.u32() != kRequestMagic || !r.take(&head->interface_id, sizeof head->interface_id)) return false;
  head->major = r.u16();
  head->minor = r.u16();
  head->procnum = r.u32();
  in->words.clear();
  in->blocks.clear();
  return r.ok && get_body(&r, in);
}

bool rpc_parse_reply(const std::string& bytes, RPC_STATUS* status, RpcCallData* out) {
  if (bytes.size() > kRpcMaxMessage) return false;
  Reader r{bytes.data(), bytes.size()};
  if (r.u32() != kReplyMagic) return false;
  *status = static_cast<RPC_STATUS>(r.u32());
  out->words.clear();
  out->blocks.clear();
  return r.ok && get_body(&r, out);
}

bool rpc_parse_callback(const std::string& bytes, uint32_t* procnum, RpcCallData* in) {
  if (bytes.size() > kRpcMaxMessage) return false;
  Reader r{bytes.data(), bytes.size()};
  if (r.u32() != kCallbackMagic) return false;
  *procnum = r.u32();
  in->words.clear();
  in->blocks.clear();
  return r.ok && get_body(&r, in);
}

bool rpc_parse_callback_reply(const std::string& bytes, RPC_STATUS* status, RpcCallData* out) {
  if (bytes.size() > kRpcMaxMessage) return false;
  Reader r{bytes.data(), bytes.size()};
  if (r.u32() != kCallbackReplyMagic) return false;
  *status = static_cast<RPC_STATUS>(r.u32());
  out->words.clear();
  out->blocks.clear();
  return r.ok && get_body(&r, out);
}

std::string rpc_endpoint_path(const char* endpoint) {
  if (!endpoint_name_ok(endpoint)) return "";
  std::string dir = rpc_dir();
  if (dir.empty()) return "";
  return dir + "/" + endpoint;
}

bool rpc_server_answer_now(RpcServerCall* call) {
  if (!call || call->connection < 0 || call->answered) return false;
  call->answered = true;
  call->answer_sent = send_reply(call->connection, call->fault, call->out);
  close_all(&call->out.fds);
  return call->answer_sent;
}

RPC_STATUS rpc_server_callback(RpcServerCall* call, uint32_t procnum, const RpcCallData& in, RpcCallData* out) {
  if (!call || !out || call->connection < 0) return RPC_S_INVALID_ARG;
  // The client has its answer and no longer listens for call-backs.
  if (call->answered) return RPC_S_CALL_FAILED;
  if (!fits(in)) return RPC_S_INVALID_ARG;
  Writer w;
  w.u32(kCallbackMagic);
  w.u32(procnum);
  put_body(&w, in);
  out->words.clear();
  out->blocks.clear();
  out->fds.clear();
  if (!send_message(call->connection, w.bytes, in.fds)) return RPC_S_CALL_FAILED;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbackLimitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    struct pollfd p = {call->connection, POLLIN, 0};
    int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) break;
    if (r == 0 || errno != EINTR) return RPC_S_CALL_FAILED;
  }
  std::string bytes;
  std::vector<int> fds;
  if (!receive_message(call->connection, &bytes, &fds)) {
    close_all(&fds);
    return RPC_S_CALL_FAILED;
  }
  RPC_STATUS status = RPC_S_OK;
  if (!rpc_parse_callback_reply(bytes, &status, out)) {
    close_all(&fds);
    return RPC_S_PROTOCOL_ERROR;
  }
  if (status == RPC_S_OK) out->fds = std::move(fds);
  else close_all(&fds);
  return status;
}

void rpc_client_set_callbacks(RPC_IF_HANDLE interface_spec, const RPC_DISPATCH_TABLE* callbacks) {
  std::lock_guard<std::mutex> g(g_callbacks_lock);
  if (callbacks) callback_tables()[interface_spec] = callbacks;
  else callback_tables().erase(interface_spec);
}

RPC_STATUS RpcServerUseAllProtseqsIf(unsigned max_calls, RPC_IF_HANDLE interface_spec, void* security_descriptor) {
  if (platform_should_fail("RpcServerUseAllProtseqsIf")) return static_cast<RPC_STATUS>(GetLastError());
  if (!interface_spec || max_calls == 0) return RPC_S_INVALID_ARG;
  bool open_to_all = true;
  if (security_descriptor) {
    BOOL present = FALSE, defaulted = FALSE;
    ACL* dacl = nullptr;
    if (!GetSecurityDescriptorDacl(security_descriptor, &present, &dacl, &defaulted)) return RPC_S_INVALID_ARG;
    open_to_all = present && dacl == nullptr;
  }
  Server& s = server();
  bool any = false;
  for (unsigned i = 0; i < interface_spec->RpcProtseqEndpointCount; ++i) {
    const RPC_PROTSEQ_ENDPOINT& pe = interface_spec->RpcProtseqEndpoint[i];
    if (!pe.RpcProtocolSequence || strcmp(pe.RpcProtocolSequence, kProtseq) != 0) continue;
    std::string path = rpc_endpoint_path(pe.Endpoint);
    if (path.empty()) return RPC_S_INVALID_ARG;
    std::lock_guard<std::mutex> g(s.lock);
    bool ours = false;
    for (const Endpoint& e : s.endpoints) ours = ours || e.path == path;
    if (ours) {
      any = true;
      continue;
    }
    struct sockaddr_un a;
    if (!fill_address(path, &a)) return RPC_S_INVALID_ARG;
    if (live_server_at(a)) return RPC_S_DUPLICATE_ENDPOINT;
    unlink(path.c_str());  // a socket its dead server left
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return RPC_S_OUT_OF_MEMORY;
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) < 0 ||
        chmod(path.c_str(), open_to_all ? 0666 : 0600) < 0 || listen(fd, 128) < 0) {
      RPC_STATUS status = errno == EADDRINUSE ? RPC_S_DUPLICATE_ENDPOINT : RPC_S_CALL_FAILED;
      close(fd);
      unlink(path.c_str());
      return status;
    }
    s.endpoints.push_back({pe.Endpoint, path, fd});
    any = true;
  }
  return any ? RPC_S_OK : RPC_S_PROTSEQ_NOT_SUPPORTED;
}

RPC_STATUS RpcServerRegisterIf(RPC_IF_HANDLE interface_spec, void*, void*) {
  if (platform_should_fail("RpcServerRegisterIf")) return static_cast<RPC_STATUS>(GetLastError());
  if (!interface_spec || !interface_spec->DispatchTable) return RPC_S_INVALID_ARG;
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  for (RPC_IF_HANDLE i : s.interfaces)
    if (i->InterfaceId == interface_spec->InterfaceId && i->MajorVersion == interface_spec->MajorVersion)
      return i == interface_spec ? RPC_S_OK : RPC_S_ALREADY_REGISTERED;
  s.interfaces.push_back(interface_spec);
  return RPC_S_OK;
}

RPC_STATUS RpcServerUnregisterIf(RPC_IF_HANDLE interface_spec, void*, unsigned) {
  if (platform_should_fail("RpcServerUnregisterIf")) return static_cast<RPC_STATUS>(GetLastError());
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  if (!interface_spec) {
    s.interfaces.clear();
    return RPC_S_OK;
  }
  for (size_t i = 0; i < s.interfaces.size(); ++i) {
    if (s.interfaces[i] == interface_spec) {
      s.interfaces.erase(s.interfaces.begin() + static_cast<long>(i));
      return RPC_S_OK;
    }
  }
  return RPC_S_UNKNOWN_IF;
}

namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// A pidfd of the process that made the connection on fd, which the socket
// recorded when it connected. A host too old to give it has the process
// that has the number now taken instead, and only when it started before
// accepted (clock ticks since boot, as a process's start time counts).
// -1 with errno set (ESRCH: the process has ended).
int pin_caller(int fd, pid_t pid, uint64_t accepted) {
  int pin = -1;
  socklen_t len = sizeof pin;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pin, &len) == 0) return pin;
  if (errno != ENOPROTOOPT) return -1;
  pin = process_pin_open(pid);
  if (pin < 0) return -1;
  uint64_t start = process_start_time(pid);
  if (start == 0 || start > accepted) {
    close(pin);
    errno = ESRCH;
    return -1;
  }
  return pin;
}

// Now in clock ticks since boot.
uint64_t boot_ticks() {
  struct timespec now;
  clock_gettime(CLOCK_BOOTTIME, &now);
  uint64_t hz = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<uint64_t>(now.tv_sec) * hz + static_cast<uint64_t>(now.tv_nsec) * hz / 1000000000u;
}

// Admits a caller that an endpoint accepted within the bounds (a
// connection between calls is retired to make room when one must go): true
// with its connection counted in *out, false (and it is closed) when it was
// refused.
bool admit_caller(int fd, Connection* out) {
  Server& s = server();
  uint64_t accepted = boot_ticks();
  Connection c;
  c.fd = fd;
  socklen_t len = sizeof c.cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &c.cred, &len) != 0) {
    close(fd);
    return false;
  }
  c.pin = pin_caller(fd, c.cred.pid, accepted);
  if (c.pin < 0) {
    note_refusal(static_cast<DWORD>(c.cred.pid), c.cred.uid,
                 errno == ESRCH ? "its process has ended" : "its process cannot be held");
    close(fd);
    return false;
  }
  c.trusted = trusted_caller(c.cred.uid);
  const char* refused = nullptr;
  std::vector<Connection> retired;
  {
    std::lock_guard<std::mutex> g(s.lock);
    auto calls = s.calls_of_uid.find(c.cred.uid);
    auto held = s.connections_of_uid.find(c.cred.uid);
    size_t of_user = held == s.connections_of_uid.end() ? 0 : held->second;
    Connection old;
    if (!c.trusted &&
        ((calls != s.calls_of_uid.end() && calls->second >= s.per_user) || s.untrusted_calls >= s.untrusted_max)) {
      refused = "too many calls of its user";
    } else if (!c.trusted && of_user >= s.per_user_connections) {
      // The user's own oldest connection makes room, else none is had.
      if (take_oldest_waiting_locked(s, c.cred.uid, &old)) retired.push_back(old);
      else refused = "too many connections of its user";
    }
    // Over all callers: the oldest connections between calls make room;
    // with none between calls only root and the server's own user get in.
    while (!refused && s.connections - retired.size() >= s.max_connections &&
           take_oldest_waiting_locked(s, -1, &old))
      retired.push_back(old);
    if (!refused && !c.trusted && s.connections - retired.size() >= s.max_connections)
      refused = "too many connections";
    if (!refused) {
      ++s.connections;
      if (!c.trusted) {
        ++s.connections_of_uid[c.cred.uid];
        ++s.untrusted_calls;
        ++s.calls_of_uid[c.cred.uid];
      }
      c.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestLimitMs);
      c.used = ++s.use_clock;
    }
  }
  for (const Connection& old : retired) retire(old);
  if (refused) {
    note_refusal(static_cast<DWORD>(c.cred.pid), c.cred.uid, refused);
    close(fd);
    close(c.pin);
    return false;
  }
  *out = c;
  return true;
}

// Gives an admitted connection to the listener's watch, which hands it to
// a thread once its first request comes (or ends it at its deadline).
void watch_for_first_request(const Connection& c) {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  s.waiting[c.fd] = c;
  char wake = 1;
  if (write(s.wake_pipe[1], &wake, 1) < 0) {
    // The pipe is full: the listener is already being woken.
  }
}

// Starts a thread that waits for new callers; false when none can be had.
// The lock held.
bool start_accepter_locked(Server& s) {
  ++s.threads;
  try {
    std::thread([] { call_thread(nullptr); }).detach();
    return true;
  } catch (const std::system_error&) {
    --s.threads;
    return false;
  }
}

// Waits for a new caller on an endpoint (a caller wakes one of the threads
// waiting there, and the server's stop shuts the endpoint, which wakes
// all). True with the admitted caller's connection;
// false when the server stops listening.
bool accept_new_caller(int listening, Connection* out) {
  Server& s = server();
  for (;;) {
    int fd = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      {
        // A caller taken while new callers are held waits, unadmitted (its
        // request deadline not begun), as one left queued at the endpoint.
        std::unique_lock<std::mutex> g(s.lock);
        s.calls_done.wait(g, [&] { return !s.held || s.stopping; });
        if (s.stopping) {
          g.unlock();
          close(fd);
          return false;
        }
      }
      if (admit_caller(fd, out)) return true;
      continue;
    }
    std::lock_guard<std::mutex> g(s.lock);
    if (s.stopping) return false;
  }
}

// Waits for the first request of a new caller and serves the connection;
// a caller silent until its deadline, or met by the server's stop, ends.
void serve_new_caller(const Connection& c) {
  Server& s = server();
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - std::chrono::steady_clock::now());
    struct pollfd p[2] = {{c.fd, POLLIN, 0}, {s.stop_pipe[0], POLLIN, 0}};
    int r = poll(p, 2, left.count() > 0 ? static_cast<int>(left.count()) + 1 : 0);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0 && p[0].revents && !p[1].revents) {
      serve_connection(c);
      return;
    }
    if (r == 0) note_refusal(static_cast<DWORD>(c.cred.pid), c.cred.uid, "no request in time");
    end_connection(c);
    return;
  }
}

// The endpoint with the fewest threads waiting for a new caller, below
// the bound; -1 when there is none or the server stops. The lock held.
int endpoint_to_wait_on_locked(const Server& s) {
  int best = -1;
  if (s.stopping) return best;
  for (size_t i = 0; i < s.accepting.size(); ++i)
    if (s.accepting[i].waiting < s.accepter_limit &&
        (best < 0 || s.accepting[i].waiting < s.accepting[static_cast<size_t>(best)].waiting))
      best = static_cast<int>(i);
  return best;
}

// A thread of the server: it serves first (when given), then, while the
// threads waiting for new callers are few, waits for one and serves it.
// The last thread waiting on an endpoint to take a caller starts the next;
// when none can be started, its caller goes to the listener's watch and it
// waits on.
void call_thread(const Connection* first) {
  Server& s = server();
  if (first) serve_connection(*first);
  std::unique_lock<std::mutex> g(s.lock);
  for (;;) {
    int i = endpoint_to_wait_on_locked(s);
    if (i < 0) break;
    Server::Accepting* at = &s.accepting[static_cast<size_t>(i)];
    ++at->waiting;
    int fd = at->fd;
    g.unlock();
    Connection c;
    bool got = accept_new_caller(fd, &c);
    g.lock();
    at = &s.accepting[static_cast<size_t>(i)];
    if (!got) {
      --at->waiting;
      break;
    }
    if (at->waiting == 1 && !s.stopping && !start_accepter_locked(s)) {
      g.unlock();
      watch_for_first_request(c);
      g.lock();
      --s.accepting[static_cast<size_t>(i)].waiting;
      continue;
    }
    --at->waiting;
    g.unlock();
    serve_new_caller(c);
    g.lock();
  }
  --s.threads;
  s.calls_done.notify_all();
}

}  // namespace

RPC_STATUS RpcServerListen(unsigned min_call_threads, unsigned max_calls, unsigned dont_wait) {
  if (platform_should_fail("RpcServerListen")) return static_cast<RPC_STATUS>(GetLastError());
  if (dont_wait || min_call_threads == 0 || max_calls == 0 || min_call_threads > max_calls) return RPC_S_INVALID_ARG;
  Server& s = server();
  std::vector<struct pollfd> polls;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.listening) return RPC_S_ALREADY_LISTENING;
    if (s.endpoints.empty()) return RPC_S_NO_PROTSEQS_REGISTERED;
    if (pipe2(s.stop_pipe, O_CLOEXEC) < 0) return RPC_S_OUT_OF_MEMORY;
    if (pipe2(s.wake_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
      close(s.stop_pipe[0]);
      close(s.stop_pipe[1]);
      s.stop_pipe[0] = s.stop_pipe[1] = -1;
      return RPC_S_OUT_OF_MEMORY;
    }
    s.listening = true;
    s.stopping = false;
    // Callers other than root and the server's own user hold at most a
    // quarter of the calls each and half of them together, so that they can
    // neither take every call for themselves nor keep root's callers out;
    // of the connections an eighth each.
    s.max_calls = max_calls;
    s.per_user = max_calls / 4 > 0 ? max_calls / 4 : 1;
    s.untrusted_max = max_calls / 2 > 0 ? max_calls / 2 : 1;
    size_t wanted = std::max<size_t>(kMinConnections, size_t{max_calls} * kConnectionsPerCall);
    struct rlimit files = {};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
      wanted = std::min<size_t>(wanted, std::max<size_t>(files.rlim_cur / 2, 8));
    s.max_connections = wanted;
    s.per_user_connections = std::max<size_t>(wanted / 8, 2);
    polls.push_back({s.stop_pipe[0], POLLIN, 0});
    polls.push_back({s.wake_pipe[0], POLLIN, 0});
    // New callers are taken by threads waiting on the endpoints: one each
    // to begin with, and at most min_call_threads (two at least, so that a
    // thread whose caller has gone is ready for the next while the other
    // serves).
    s.accepting.clear();
    for (const Endpoint& e : s.endpoints) s.accepting.push_back({e.fd, 0});
    s.accepter_limit = std::max(min_call_threads, 2u);
  }
  RPC_STATUS status = RPC_S_OK;
  {
    std::lock_guard<std::mutex> g(s.lock);
    for (size_t i = 0; i < s.accepting.size() && status == RPC_S_OK; ++i)
      if (!start_accepter_locked(s)) status = RPC_S_OUT_OF_MEMORY;
  }
  const size_t watched = polls.size();
  while (status == RPC_S_OK) {
    // The connections between calls, and the nearest deadline of a first
    // request (or of the refusals' report).
    polls.resize(watched);
    int wait_ms = refusal_wait_ms();
    {
      std::lock_guard<std::mutex> g(s.lock);
      auto now = std::chrono::steady_clock::now();
      for (const auto& [fd, c] : s.waiting) {
        polls.push_back({fd, POLLIN, 0});
        if (!c.first) continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count();
        int ms = left < 0 ? 0 : static_cast<int>(left) + 1;
        if (wait_ms < 0 || ms < wait_ms) wait_ms = ms;
      }
    }
    for (auto& p : polls) p.revents = 0;
    int ready = poll(polls.data(), polls.size(), wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    report_due_refusals();
    if (polls[0].revents) break;
    if (polls[1].revents) {
      char drain[64];
      while (read(s.wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
    // Requests on connections between calls, each to a thread of its own.
    std::vector<Connection> due;
    std::vector<Connection> silent;
    {
      std::lock_guard<std::mutex> g(s.lock);
      for (size_t i = watched; i < polls.size(); ++i) {
        if (!polls[i].revents) continue;
        auto c = s.waiting.find(polls[i].fd);
        if (c == s.waiting.end()) continue;
        due.push_back(c->second);
        s.waiting.erase(c);
      }
      auto now = std::chrono::steady_clock::now();
      for (auto c = s.waiting.begin(); c != s.waiting.end();) {
        if (c->second.first && c->second.deadline <= now) {
          silent.push_back(c->second);
          c = s.waiting.erase(c);
        } else {
          ++c;
        }
      }
    }
    for (const Connection& c : due) start_serving(c);
    for (const Connection& c : silent) {
      note_refusal(static_cast<DWORD>(c.cred.pid), c.cred.uid, "no request in time");
      end_connection(c);
    }
  }
  std::vector<Connection> left;
  {
    std::unique_lock<std::mutex> g(s.lock);
    s.stopping = true;
    // Shutting an endpoint ends the waits for a caller there, and the stop
    // ends those of held callers; they are over before the endpoints close.
    for (const Server::Accepting& a : s.accepting) shutdown(a.fd, SHUT_RDWR);
    s.calls_done.notify_all();
    s.calls_done.wait(g, [&] {
      return std::none_of(s.accepting.begin(), s.accepting.end(), [](const auto& a) { return a.waiting > 0; });
    });
    s.accepting.clear();
    close_endpoints_locked(s);
    for (const auto& [fd, c] : s.waiting) left.push_back(c);
    s.waiting.clear();
  }
  for (const Connection& c : left) end_connection(c);
  std::unique_lock<std::mutex> g(s.lock);
  s.calls_done.wait(g, [&] { return s.threads == 0; });
  for (int* p : {s.stop_pipe, s.wake_pipe}) {
    close(p[0]);
    close(p[1]);
    p[0] = p[1] = -1;
  }
  s.listening = false;
  s.stopping = false;
  return status;
}

void RpcServerSetRefusalRoutine(RpcRefusalRoutine routine) {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  s.refusal_routine = routine;
}

void RpcServerHoldNewCallers(bool hold) {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  s.held = hold;
  if (!hold) s.calls_done.notify_all();
}

RPC_STATUS RpcMgmtStopServerListening(RPC_BINDING_HANDLE binding) {
  if (platform_should_fail("RpcMgmtStopServerListening")) return static_cast<RPC_STATUS>(GetLastError());
  if (binding) return RPC_S_INVALID_BINDING;
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.listening) return RPC_S_NOT_LISTENING;
  char c = 1;
  if (write(s.stop_pipe[1], &c, 1) != 1) return RPC_S_CALL_FAILED;
  return RPC_S_OK;
}

RPC_STATUS RpcBindingFromStringBindingA(const char* string_binding, RPC_BINDING_HANDLE* binding) {
  if (!string_binding || !binding) return RPC_S_INVALID_ARG;
  *binding = nullptr;
  std::string text = string_binding;
  auto b = std::make_unique<Binding>();
  size_t at = text.find('@');
  if (at != std::string::npos) {
    b->uuid = text.substr(0, at);
    text.erase(0, at + 1);
  }
  size_t colon = text.find(':');
  if (colon == std::string::npos) return RPC_S_INVALID_STRING_BINDING;
  if (text.substr(0, colon) != kProtseq) return RPC_S_PROTSEQ_NOT_SUPPORTED;
  std::string rest = text.substr(colon + 1);
  size_t open = rest.find('[');
  std::string netaddr = rest.substr(0, open);
  if (!netaddr.empty()) {
    char computer[64];
    DWORD size = sizeof computer;
    if (!GetComputerNameA(computer, &size) || strcasecmp(netaddr.c_str(), computer) != 0)
      return RPC_S_INVALID_STRING_BINDING;
  }
  if (open != std::string::npos) {
    if (rest.back() != ']') return RPC_S_INVALID_STRING_BINDING;
    std::string inside = rest.substr(open + 1, rest.size() - open - 2);
    std::string endpoint = inside.substr(0, inside.find(','));
    if (!endpoint.empty() && !endpoint_name_ok(endpoint.c_str())) return RPC_S_INVALID_STRING_BINDING;
    b->endpoint = endpoint;
  }
  *binding = b.release();
  return RPC_S_OK;
}

RPC_STATUS RpcBindingToStringBindingA(RPC_BINDING_HANDLE binding, char** string_binding) {
  if (!binding || !string_binding) return RPC_S_INVALID_BINDING;
  auto* b = static_cast<Binding*>(binding);
  std::string text = (b->uuid.empty() ? "" : b->uuid + "@") + kProtseq + ":";
  if (!b->endpoint.empty()) text += "[" + b->endpoint + "]";
  *string_binding = strdup(text.c_str());
  return *string_binding ? RPC_S_OK : RPC_S_OUT_OF_MEMORY;
}

RPC_STATUS RpcStringFreeA(char** text) {
  if (text) {
    free(*text);
    *text = nullptr;
  }
  return RPC_S_OK;
}

RPC_STATUS RpcEpResolveBinding(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec) {
  if (!binding) return RPC_S_INVALID_BINDING;
  if (!interface_spec) return RPC_S_INVALID_ARG;
  auto* b = static_cast<Binding*>(binding);
  if (!b->endpoint.empty()) return RPC_S_OK;
  for (unsigned i = 0; i < interface_spec->RpcProtseqEndpointCount; ++i) {
    const RPC_PROTSEQ_ENDPOINT& pe = interface_spec->RpcProtseqEndpoint[i];
    if (pe.RpcProtocolSequence && strcmp(pe.RpcProtocolSequence, kProtseq) == 0 && endpoint_name_ok(pe.Endpoint)) {
      b->endpoint = pe.Endpoint;
      return RPC_S_OK;
    }
  }
  return EPT_S_NOT_REGISTERED;
}

RPC_STATUS RpcBindingFree(RPC_BINDING_HANDLE* binding) {
  if (!binding || !*binding) return RPC_S_INVALID_BINDING;
  auto* b = static_cast<Binding*>(*binding);
  // Its connections go with it (the calls of other threads must have
  // ended: a binding is freed when nobody calls on it).
  ClientConnection c;
  while (take_connection(b, &c)) close(c.fd);
  delete b;
  *binding = nullptr;
  return RPC_S_OK;
}

struct RpcSentCall {
  Binding* binding = nullptr;
  RPC_IF_HANDLE interface_spec = nullptr;
  ClientConnection connection;
};

RPC_STATUS rpc_client_call_send(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, uint32_t procnum,
                                const RpcCallData& in, RpcSentCall** sent_call) {
  if (!sent_call) return RPC_S_INVALID_ARG;
  *sent_call = nullptr;
  if (platform_should_fail("rpc_client_call")) return static_cast<RPC_STATUS>(GetLastError());
  if (!binding) return RPC_S_INVALID_BINDING;
  if (!interface_spec || !fits(in)) return RPC_S_INVALID_ARG;
  auto* b = static_cast<Binding*>(binding);
  if (b->endpoint.empty()) return EPT_S_NOT_REGISTERED;
  watch_forks();
  Writer w;
  w.u32(kRequestMagic);
  w.raw(&interface_spec->InterfaceId, sizeof(GUID));
  w.u16(interface_spec->MajorVersion);
  w.u16(interface_spec->MinorVersion);
  w.u32(procnum);
  put_body(&w, in);
  // A kept connection the server has let go refuses the request before
  // anything of it is read: the call then goes on a fresh connection. Once
  // a request is sent it is never sent again, since it may have run.
  ClientConnection c;
  bool kept = take_connection(b, &c);
  bool sent = kept && send_message(c.fd, w.bytes, in.fds);
  if (!sent) {
    if (kept) close(c.fd);
    RPC_STATUS status = connect_to(b, &c);
    if (status != RPC_S_OK) return status;
    if (!send_message(c.fd, w.bytes, in.fds)) {
      close(c.fd);
      return RPC_S_SERVER_UNAVAILABLE;
    }
  }
  auto* call = new (std::nothrow) RpcSentCall;
  if (!call) {
    // The request went and may run; its answer cannot be waited for.
    close(c.fd);
    return RPC_S_CALL_FAILED;
  }
  call->binding = b;
  call->interface_spec = interface_spec;
  call->connection = std::move(c);
  *sent_call = call;
  return RPC_S_OK;
}

RPC_STATUS rpc_client_call_post(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, uint32_t procnum,
                                const RpcCallData& in) {
  RpcSentCall* sent = nullptr;
  RPC_STATUS status = rpc_client_call_send(binding, interface_spec, procnum, in, &sent);
  if (status != RPC_S_OK) return status;
  // Its answer would come first on the connection: it is not kept.
  close(sent->connection.fd);
  delete sent;
  return RPC_S_OK;
}

RPC_STATUS rpc_client_call_finish(RpcSentCall* sent_call, RpcCallData* out) {
  if (!sent_call) return RPC_S_INVALID_ARG;
  std::unique_ptr<RpcSentCall> call(sent_call);
  ClientConnection& c = call->connection;
  RpcCallData ignored;
  if (!out) out = &ignored;
  std::string bytes;
  out->words.clear();
  out->blocks.clear();
  out->fds.clear();
  std::vector<int> fds;
  bool ok = receive_message(c.fd, &bytes, &fds);
  // Call-backs come before the answer; each is answered in turn.
  while (ok && bytes.size() >= 4 && memcmp(bytes.data(), &kCallbackMagic, 4) == 0) {
    ok = answer_callback(c.fd, call->interface_spec, bytes, &fds, c.server);
    close_all(&fds);
    if (ok) ok = receive_message(c.fd, &bytes, &fds);
  }
  if (!ok) {
    close(c.fd);
    close_all(&fds);
    return RPC_S_CALL_FAILED;  // the server ended during the call
  }
  RPC_STATUS status = RPC_S_OK;
  if (!rpc_parse_reply(bytes, &status, out)) {
    close(c.fd);
    close_all(&fds);
    return RPC_S_PROTOCOL_ERROR;
  }
  give_back_connection(call->binding, std::move(c));
  // Descriptors come only with an answer; the caller owns them.
  if (status == RPC_S_OK && out != &ignored) out->fds = std::move(fds);
  else close_all(&fds);
  return status;
}

RPC_STATUS rpc_client_call(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, uint32_t procnum,
                           const RpcCallData& in, RpcCallData* out) {
  if (!out) return RPC_S_INVALID_ARG;
  RpcSentCall* call = nullptr;
  RPC_STATUS status = rpc_client_call_send(binding, interface_spec, procnum, in, &call);
  return status == RPC_S_OK ? rpc_client_call_finish(call, out) : status;
}

RPC_STATUS RpcMgmtIsServerListening(RPC_BINDING_HANDLE binding) {
  if (!binding) return RPC_S_INVALID_BINDING;
  auto* b = static_cast<Binding*>(binding);
  if (b->endpoint.empty()) return EPT_S_NOT_REGISTERED;
  ClientConnection c;
  RPC_STATUS status = connect_to(b, &c);
  if (status == RPC_S_ACCESS_DENIED) return status;
  if (status != RPC_S_OK) return RPC_S_NOT_LISTENING;
  // The nil interface, which no server registers.
  Writer w;
  w.u32(kRequestMagic);
  GUID none = {};
  w.raw(&none, sizeof none);
  w.u16(0);
  w.u16(0);
  w.u32(0);
  put_body(&w, RpcCallData());
  status = RPC_S_NOT_LISTENING;
  if (send_message(c.fd, w.bytes, {})) {
    // A server that made its endpoint but does not serve it leaves the
    // request unread: the wait is bounded.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestLimitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      struct pollfd p = {c.fd, POLLIN, 0};
      int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
      if (r > 0) {
        std::string bytes;
        std::vector<int> fds;
        RPC_STATUS answered = RPC_S_OK;
        RpcCallData out;
        if (receive_message(c.fd, &bytes, &fds) && rpc_parse_reply(bytes, &answered, &out)) status = RPC_S_OK;
        close_all(&fds);
        break;
      }
      if (r == 0 || errno != EINTR) break;
    }
  }
  close(c.fd);
  return status;
}

}  // namespace ostrel
