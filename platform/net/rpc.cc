// Local RPC over sequenced-packet local sockets. One message each way per
// call, one connection per call:
//   request  "ORPQ", uuid (16), major, minor (16 bits each), procnum,
//            word count, block count, words, then per block its length
//            and bytes; descriptors ride along as SCM_RIGHTS.
//   reply    "ORPA", status, word count, block count, words, blocks.
// During a call the server may send call-backs on the same connection, each
// answered before the call goes on:
//   call-back "ORPB", procnum, word count, block count, words, blocks
//   answer    "ORPC", status, word count, block count, words, blocks.
// Every count and length is checked against the bounds of rpc.h before it
// is used; a malformed request is answered with RPC_S_PROTOCOL_ERROR. A
// caller that sends no request in time, or whose user already holds its
// share of the calls, is closed without an answer and reported.
#include "platform/net/rpc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
#include <system_error>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/security/security.h"
#include "platform/base/system.h"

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
// A caller sends its request right after connecting; one that has sent
// nothing by then gives up its call.
constexpr int kRequestLimitMs = 5000;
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

// One whole message; descriptors received are returned in fds (all of
// them, also when the message is refused, so the caller closes them).
bool receive_message(int fd, std::string* bytes, std::vector<int>* fds) {
  bytes->assign(kRpcMaxMessage, '\0');
  struct iovec iov = {bytes->data(), bytes->size()};
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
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
  if (n <= 0 || (m.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) || fds->size() > kRpcMaxDescriptors) return false;
  bytes->resize(static_cast<size_t>(n));
  return true;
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
  struct stat root_st;
  uid_t owner = stat(drive_root().empty() ? "/" : drive_root().c_str(), &root_st) == 0 ? root_st.st_uid : 0;
  struct stat st;
  if (lstat(dir.c_str(), &st) < 0 && mkdir(dir.c_str(), 0711) < 0 && errno != EEXIST) return "";
  if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != owner) ||
      (st.st_mode & 022) != 0)
    return "";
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

struct Server {
  std::mutex lock;
  std::condition_variable calls_done;
  std::vector<Endpoint> endpoints;
  std::vector<RPC_IF_HANDLE> interfaces;
  bool listening = false;
  int stop_pipe[2] = {-1, -1};
  unsigned active_calls = 0;
  // Calls under way of callers other than root and the server's own user:
  // per user, and all of them.
  std::map<uint32_t, unsigned> calls_of_uid;
  unsigned untrusted_calls = 0;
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

// Whether the request arrived within the limit.
bool request_arrives(int fd) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRequestLimitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

RPC_IF_HANDLE find_interface(const GUID& id, uint16_t major, uint16_t minor) {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  for (RPC_IF_HANDLE i : s.interfaces)
    if (i->InterfaceId == id && i->MajorVersion == major && minor <= i->MinorVersion) return i;
  return nullptr;
}

void send_reply(int fd, RPC_STATUS status, const RpcCallData& out) {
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
  send_message(fd, w.bytes, with_fds ? out.fds : std::vector<int>());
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

void serve_connection(int fd, const struct ucred& cred) {
  std::string bytes;
  RpcServerCall call;
  if (!request_arrives(fd)) {
    note_refusal(static_cast<DWORD>(cred.pid), cred.uid, "no request in time");
    close(fd);
    return;
  }
  bool ok = cred.pid > 0 && receive_message(fd, &bytes, &call.in.fds);
  RpcRequestHead head;
  ok = ok && rpc_parse_request(bytes, &head, &call.in);
  call.procnum = head.procnum;
  if (!ok) {
    send_reply(fd, RPC_S_PROTOCOL_ERROR, RpcCallData());
  } else {
    RPC_IF_HANDLE spec = find_interface(head.interface_id, head.major, head.minor);
    if (!spec || !spec->DispatchTable) {
      send_reply(fd, RPC_S_UNKNOWN_IF, RpcCallData());
    } else if (call.procnum >= spec->DispatchTable->DispatchTableCount) {
      send_reply(fd, RPC_S_PROCNUM_OUT_OF_RANGE, RpcCallData());
    } else {
      call.caller_pid = static_cast<DWORD>(cred.pid);
      call.caller_uid = cred.uid;
      call.caller_gid = cred.gid;
      call.caller_groups = peer_groups(fd);
      call.connection = fd;
      spec->DispatchTable->DispatchTable[call.procnum](&call);
      send_reply(fd, call.fault, call.out);
      close_all(&call.out.fds);
    }
  }
  close_all(&call.in.fds);
  close(fd);
}

void close_endpoints_locked(Server& s) {
  for (Endpoint& e : s.endpoints) {
    if (e.fd >= 0) close(e.fd);
    unlink(e.path.c_str());
  }
  s.endpoints.clear();
}

// Client binding.
struct Binding {
  std::string uuid;
  std::string endpoint;
};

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

RPC_STATUS rpc_server_callback(RpcServerCall* call, uint32_t procnum, const RpcCallData& in, RpcCallData* out) {
  if (!call || !out || call->connection < 0) return RPC_S_INVALID_ARG;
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
    s.listening = true;
    polls.push_back({s.stop_pipe[0], POLLIN, 0});
    for (const Endpoint& e : s.endpoints) polls.push_back({e.fd, POLLIN, 0});
  }
  // Callers other than root and the server's own user hold at most a quarter
  // of the calls each and half of them together, so that they can neither
  // take every call for themselves nor keep root's callers out.
  const unsigned per_user = max_calls / 4 > 0 ? max_calls / 4 : 1;
  const unsigned untrusted_max = max_calls / 2 > 0 ? max_calls / 2 : 1;
  auto call_ends = [](bool trusted, uint32_t uid) {
    Server& srv = server();
    std::lock_guard<std::mutex> g(srv.lock);
    --srv.active_calls;
    if (!trusted) {
      --srv.untrusted_calls;
      auto held = srv.calls_of_uid.find(uid);
      if (held != srv.calls_of_uid.end() && --held->second == 0) srv.calls_of_uid.erase(held);
    }
    srv.calls_done.notify_all();
  };
  bool stop = false;
  while (!stop) {
    {
      // At most max_calls at once: further callers wait in the backlog.
      std::unique_lock<std::mutex> g(s.lock);
      s.calls_done.wait(g, [&] { return s.active_calls < max_calls; });
    }
    for (auto& p : polls) p.revents = 0;
    int ready = poll(polls.data(), polls.size(), refusal_wait_ms());
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    report_due_refusals();
    if (polls[0].revents) break;
    for (size_t i = 1; i < polls.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      int fd = accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      struct ucred cred = {};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        continue;
      }
      bool trusted = trusted_caller(cred.uid);
      bool refused = false;
      {
        std::lock_guard<std::mutex> g(s.lock);
        auto held = s.calls_of_uid.find(cred.uid);
        if (!trusted && ((held != s.calls_of_uid.end() && held->second >= per_user) ||
                         s.untrusted_calls >= untrusted_max)) {
          refused = true;
        } else {
          ++s.active_calls;
          if (!trusted) {
            ++s.untrusted_calls;
            ++s.calls_of_uid[cred.uid];
          }
        }
      }
      if (refused) {
        note_refusal(static_cast<DWORD>(cred.pid), cred.uid, "too many calls of its user");
        close(fd);
        continue;
      }
      try {
        std::thread([fd, cred, trusted, call_ends] {
          serve_connection(fd, cred);
          call_ends(trusted, cred.uid);
        }).detach();
      } catch (const std::system_error&) {
        close(fd);
        call_ends(trusted, cred.uid);
      }
    }
  }
  std::unique_lock<std::mutex> g(s.lock);
  close_endpoints_locked(s);
  s.calls_done.wait(g, [&] { return s.active_calls == 0; });
  close(s.stop_pipe[0]);
  close(s.stop_pipe[1]);
  s.stop_pipe[0] = s.stop_pipe[1] = -1;
  s.listening = false;
  return RPC_S_OK;
}

void RpcServerSetRefusalRoutine(RpcRefusalRoutine routine) {
  Server& s = server();
  std::lock_guard<std::mutex> g(s.lock);
  s.refusal_routine = routine;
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
  delete static_cast<Binding*>(*binding);
  *binding = nullptr;
  return RPC_S_OK;
}

RPC_STATUS rpc_client_call(RPC_BINDING_HANDLE binding, RPC_IF_HANDLE interface_spec, uint32_t procnum,
                           const RpcCallData& in, RpcCallData* out) {
  if (platform_should_fail("rpc_client_call")) return static_cast<RPC_STATUS>(GetLastError());
  if (!binding) return RPC_S_INVALID_BINDING;
  if (!interface_spec || !out || !fits(in)) return RPC_S_INVALID_ARG;
  auto* b = static_cast<Binding*>(binding);
  if (b->endpoint.empty()) return EPT_S_NOT_REGISTERED;
  std::string path = rpc_endpoint_path(b->endpoint.c_str());
  struct sockaddr_un a;
  if (!fill_address(path, &a)) return RPC_S_SERVER_UNAVAILABLE;
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return RPC_S_OUT_OF_MEMORY;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    RPC_STATUS status = errno == EACCES ? RPC_S_ACCESS_DENIED : RPC_S_SERVER_UNAVAILABLE;
    close(fd);
    return status;
  }
  // The server is root's or our own user's: nobody else may answer for it.
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0 || (cred.uid != 0 && cred.uid != geteuid())) {
    close(fd);
    return RPC_S_ACCESS_DENIED;
  }
  Writer w;
  w.u32(kRequestMagic);
  w.raw(&interface_spec->InterfaceId, sizeof(GUID));
  w.u16(interface_spec->MajorVersion);
  w.u16(interface_spec->MinorVersion);
  w.u32(procnum);
  put_body(&w, in);
  if (!send_message(fd, w.bytes, in.fds)) {
    close(fd);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  std::string bytes;
  out->words.clear();
  out->blocks.clear();
  out->fds.clear();
  std::vector<int> fds;
  bool ok = receive_message(fd, &bytes, &fds);
  // Call-backs come before the answer; each is answered in turn.
  while (ok && bytes.size() >= 4 && memcmp(bytes.data(), &kCallbackMagic, 4) == 0) {
    ok = answer_callback(fd, interface_spec, bytes, &fds, cred);
    close_all(&fds);
    if (ok) ok = receive_message(fd, &bytes, &fds);
  }
  close(fd);
  if (!ok) {
    close_all(&fds);
    return RPC_S_CALL_FAILED;  // the server ended during the call
  }
  RPC_STATUS status = RPC_S_OK;
  if (!rpc_parse_reply(bytes, &status, out)) {
    close_all(&fds);
    return RPC_S_PROTOCOL_ERROR;
  }
  // Descriptors come only with an answer; the caller owns them.
  if (status == RPC_S_OK) out->fds = std::move(fds);
  else close_all(&fds);
  return status;
}

}  // namespace ostrel
