// The kernel interface: server stubs with the checks of their callers, and
// the client stubs. The caller's pid and uid come from the transport:
// registration watches only the caller or a child of the caller (whose
// tree pipe comes with the call as a descriptor, so the service never
// opens another process to take a handle out of it); deregistration is the
// caller's own or its parent's; a handle is closed only when it was handed
// to the service and not yet closed, and only for its owner's user or root
// (a segment's section also for another user's process once its removal
// was told to the service by that user, the segment's owner as the service
// was last told it, or root: the shared table alone decides nothing); a
// shutdown only from root. The memory of another user's segment, which
// the service keeps, goes to an attacher only by the creator, owner, group
// and bits the service keeps with it. The service is also the broker of
// the objects that its drive root's owner shares with other users
// (platform/sync/sync_broker.h): a caller gets an object's descriptor only
// within what the object's security grants its user and groups; a refusal
// is logged.
#include "emulation/kernel/zk_interface.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <map>
#include <string>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_childwatch.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/base/procstat.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventCallRefused = 0x80000BBCu;
constexpr DWORD kEventCallersClosed = 0x80000BBEu;
// How long a program waits for a starting service to serve, and in what
// steps.
constexpr int kServiceStartMs = 30000;
constexpr int kServiceStartStepMs = 20;

const RPC_PROTSEQ_ENDPOINT kEndpoints[] = {{"ncalrpc", kKernelServiceName}};
constexpr GUID kInterfaceId = {0x4e9b2f10, 0xa63c, 0x11d0, {0xb7, 0xe5, 0x52, 0xc1, 0xd8, 0xa0, 0x4f, 0x3b}};
const RpcServerRoutine kRoutines[] = {ZanServe_KernelRegisterProcess,  ZanServe_KernelDeregisterProcess,
                                      ZanServe_ZanCloseHandleInKernel, ZanServe_KernelShutdown,
                                      ZanServe_ZanOpenObjectInKernel,  ZanServe_ZanAcceptHandleInKernel,
                                      ZanServe_ZanObjectCallInKernel,  ZanServe_ZanObjectFolderInKernel,
                                      ZanServe_KernelRegisteredStart,  ZanServe_ZanRemoveSegmentInKernel,
                                      ZanServe_ZanSectionMemoryInKernel, ZanServe_KernelSetGroup,
                                      ZanServe_ZanSetSegmentOwnerInKernel, ZanServe_ZanDepositMemoryInKernel,
                                      ZanServe_ZanKeepSegmentMemoryInKernel, ZanServe_ZanSegmentMemoryInKernel};

struct Handed {
  HANDLE handle;
  DWORD owner;  // the host user whose process handed it in: a segment's creator
  // The host user of the segment's owner as an owner change last told the
  // service (kNoHostUser: one that stands for no host user).
  DWORD user;
  // A segment of another user's process, whose memory the service keeps
  // (handle null): the descriptor, the host group whose members the group
  // bits admit (kNoHostUser: none) and the permission bits. Attachers get
  // the memory by these, as the service knows them.
  int memory = -1;
  DWORD group = kNoHostUser;
  DWORD mode = 0;
  // A removal of the segment whose section this is, told by a caller of
  // the owner's or the user's host user or root: only then may another
  // user's process end it.
  bool removed = false;
  // Whether the caller may remove the segment or give it away: its creator,
  // its owner or root, as the service knows them.
  bool may_change(DWORD caller_uid) const { return caller_uid == 0 || caller_uid == owner || caller_uid == user; }
};
std::mutex g_handed_lock;
// Each handed handle by the value its process knows it by, with the user
// whose process handed it. The shared table's records are written by every
// user's programs; what the service closes for another user is decided by
// these records of its own.
std::map<DWORD, Handed> g_handed;
// The values of kept memory: above every token (which never exceeds
// 0x80000000), each given once, so a value the table still names never
// comes to name another segment's memory.
DWORD g_next_memory = 0x80000001u;

// What a handed entry holds goes (the lock is not held).
void release(const Handed& handed) {
  if (handed.handle) CloseHandle(handed.handle);
  if (handed.memory >= 0) close(handed.memory);
}

void refuse(RpcServerCall* call, const char* procedure, DWORD argument, RPC_STATUS fault) {
  ZAN_LOG_EVENT(kEventCallRefused, kLogString, procedure, kLogInt, static_cast<int>(call->caller_pid), kLogInt,
                static_cast<int>(argument));
  call->fault = fault;
}

bool caller_or_child(DWORD pid, DWORD caller) {
  return pid == caller || static_cast<DWORD>(process_parent_pid(static_cast<int>(pid))) == caller;
}

// As caller_or_child, with the parent already read.
bool caller_or_child(DWORD pid, DWORD caller, int parent) {
  return pid == caller || static_cast<DWORD>(parent) == caller;
}

// A segment's section handed over by ZanDupHandleToKernel: the service
// holds it as a token granted to it (and takes it up at once). It may be
// closed once the segment was removed and no process has it attached: the
// detach or removal that ends the segment asks for this, from an emulated
// process (one with a slot). The caller holds the table's section while it
// asks, so the record is read as it stands. kDone only for such a caller.
// The table is anyone's to write, so kDone alone is not the removal: that
// is the service's own record, told by ZanRemoveSegmentInKernel.
enum class SegmentToken { kNone, kInUse, kDone };
SegmentToken segment_token(DWORD value, DWORD caller_pid) {
  ShmIdRecord* table = ZanShmIdPool();
  if (!table || value == 0 || value == static_cast<DWORD>(-1)) return SegmentToken::kNone;
  SegmentToken found = SegmentToken::kNone;
  for (uint32_t i = 0; i < ZanShmInfo().shmmni; ++i) {
    const ShmIdRecord& r = table[i];
    if (r.shm_handle != value || !(r.mode & kShmAllocated)) continue;
    if (!(r.mode & kShmRemoved) || r.shm_nattch != 0) return SegmentToken::kInUse;
    found = SegmentToken::kDone;
  }
  if (found == SegmentToken::kDone && ZanQueryProcessTableEntry(static_cast<int>(caller_pid)) < 0)
    return SegmentToken::kInUse;
  return found;
}

// The process's binding to the service of its drive root, kept so that its
// connection serves the next call too (a parent registers every child it
// starts): no connect, and no new serving thread in the service, per call.
// A fork child's first call drops the copy of its parent's connection and
// connects afresh. Made again when the drive root changes; the one it
// replaces is kept (linked from the new one), since another thread may
// still be calling on it.
struct KernelBinding {
  std::string root;
  RPC_BINDING_HANDLE binding = nullptr;
  KernelBinding* replaced = nullptr;
};
std::atomic<KernelBinding*> g_kernel_binding{nullptr};

RPC_STATUS kernel_binding(RPC_BINDING_HANDLE* out) {
  std::string root = drive_root();
  KernelBinding* kept = g_kernel_binding.load(std::memory_order_acquire);
  if (kept && kept->root == root) {
    *out = kept->binding;
    return RPC_S_OK;
  }
  auto* made = new KernelBinding;
  made->root = root;
  RPC_STATUS s = RpcBindingFromStringBindingA("ncalrpc:", &made->binding);
  if (s == RPC_S_OK) s = RpcEpResolveBinding(made->binding, &ZanKernel_ClientIfSpec);
  if (s != RPC_S_OK) {
    if (made->binding) RpcBindingFree(&made->binding);
    delete made;
    return s;
  }
  made->replaced = kept;
  if (!g_kernel_binding.compare_exchange_strong(kept, made, std::memory_order_acq_rel)) {
    // Another thread made one at the same time: its binding serves.
    RpcBindingFree(&made->binding);
    delete made;
    return kernel_binding(out);
  }
  *out = made->binding;
  return RPC_S_OK;
}

RPC_STATUS call_kernel(uint32_t procnum, RpcCallData in, RpcCallData* answer = nullptr) {
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS s = kernel_binding(&binding);
  if (s != RPC_S_OK) return s;
  RpcCallData out;
  s = rpc_client_call(binding, &ZanKernel_ClientIfSpec, procnum, in, answer ? answer : &out);
  for (int fd : out.fds) close(fd);
  return s;
}

// Who asks, from the socket's credentials only.
BrokerCaller broker_caller(const RpcServerCall* call) {
  BrokerCaller caller;
  caller.pid = static_cast<int>(call->caller_pid);
  caller.uid = call->caller_uid;
  caller.groups.push_back(call->caller_gid);
  caller.groups.insert(caller.groups.end(), call->caller_groups.begin(), call->caller_groups.end());
  return caller;
}

}  // namespace

const RPC_DISPATCH_TABLE ZanServe_DispatchTable = {16, kRoutines};
const RPC_INTERFACE ZanKernel_ServerIfSpec = {kInterfaceId, 1, 0, &ZanServe_DispatchTable, 1, kEndpoints};
const RPC_INTERFACE ZanKernel_ClientIfSpec = {kInterfaceId, 1, 0, nullptr, 1, kEndpoints};

void* MIDL_user_allocate(size_t size) { return malloc(size); }
void MIDL_user_free(void* memory) { free(memory); }

bool ZanKernelAcceptHandle(DWORD value, HANDLE handle, DWORD owner_uid) {
  std::lock_guard<std::mutex> g(g_handed_lock);
  return g_handed.emplace(value, Handed{handle, owner_uid, owner_uid}).second;
}

HandedClose ZanKernelCloseRemoved(DWORD value) {
  Handed closed{};
  {
    std::lock_guard<std::mutex> g(g_handed_lock);
    auto handed = g_handed.find(value);
    if (handed == g_handed.end()) return HandedClose::kNotHanded;
    if (!handed->second.removed) return HandedClose::kKept;
    closed = handed->second;
    g_handed.erase(handed);
  }
  release(closed);
  return HandedClose::kClosed;
}

void ZanKernelReportRefusal(DWORD caller_pid, uint32_t caller_uid, const char* why, unsigned count) {
  ZAN_LOG_EVENT(kEventCallersClosed, kLogInt, static_cast<int>(count), kLogInt, static_cast<int>(caller_uid), kLogInt,
                static_cast<int>(caller_pid), kLogString, why);
}

void ZanServe_KernelRegisterProcess(RpcServerCall* call) {
  if (call->in.words.size() != 3) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD pid = call->in.words[0];
  DWORD handle = call->in.words[2];
  // The process is opened first, and its parent and start time come from
  // the one read of its stat file that opening it makes; without a process
  // to open, its parent is read alone.
  ProcessStat id;
  HANDLE process = pid != 0 ? OpenProcessIdentified(PROCESS_ALL_ACCESS, pid, &id) : nullptr;
  int parent = process ? id.parent : pid != 0 ? process_parent_pid(static_cast<int>(pid)) : 0;
  if (pid == 0 || !caller_or_child(pid, call->caller_pid, parent)) {
    if (process) CloseHandle(process);
    refuse(call, "KernelRegisterProcess", pid, RPC_S_ACCESS_DENIED);
    return;
  }
  HANDLE pipe = nullptr;
  if (handle != 0) {
    if (call->in.fds.size() != 1) {
      if (process) CloseHandle(process);
      refuse(call, "KernelRegisterProcess", pid, RPC_S_INVALID_ARG);
      return;
    }
    pipe = handle_register_fd(call->in.fds[0], HandleKind::kFile, nullptr, nullptr);
    if (pipe) call->in.fds[0] = -1;  // the handle owns it now
  }
  // A child that its parent registers starts in the parent's group; a
  // process that registers itself leads its own.
  int32_t group = pid != call->caller_pid ? RecordedGroup(call->caller_pid) : 0;
  AddProcess(pid, pipe, process, process ? id.start : process_start_time(static_cast<int>(pid)), group);
}

void ZanServe_KernelDeregisterProcess(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD pid = call->in.words[0];
  if (pid == 0 || !caller_or_child(pid, call->caller_pid)) {
    refuse(call, "KernelDeregisterProcess", pid, RPC_S_ACCESS_DENIED);
    return;
  }
  // A process at its end does not wait for the answer: by the time the
  // checks (which may wait for sections) act, it may have ended and its pid
  // name another process. So its start time is the one of its record, read
  // first; once it has ended its watcher removes the record, after the same
  // checks without bound, and a deregistration that comes after that has
  // nothing left to check.
  bool known = false;
  uint64_t start = RegisteredStartTime(pid, &known);
  bool cleaned_up = !known && EndedAndCleanedUp(pid);
  rpc_server_answer_now(call);
  if (cleaned_up)
    NoteDeregistered(pid);
  else
    RemoveProcess(pid, start, known ? 1 : 0);
}

void ZanServe_ZanCloseHandleInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD value = call->in.words[0];
  Handed closed{};
  {
    std::lock_guard<std::mutex> g(g_handed_lock);
    auto handed = g_handed.find(value);
    // Only what was handed in: a value read from the shared table may name
    // any object the service holds for itself.
    if (handed == g_handed.end()) {
      refuse(call, "ZanCloseHandleInKernel", value, ERROR_INVALID_HANDLE);
      return;
    }
    // A segment's section is closed once the segment is removed and no
    // process has it attached, by any emulated process; any other handle
    // only for the user whose process handed it, or root.
    SegmentToken segment = segment_token(value, call->caller_pid);
    if (segment == SegmentToken::kInUse) {
      refuse(call, "ZanCloseHandleInKernel", value, ERROR_INVALID_HANDLE);
      return;
    }
    // Another user's process closes only what the service itself knows
    // removed, whatever the table says.
    bool owner = call->caller_uid == 0 || call->caller_uid == handed->second.owner;
    if (!owner && (segment == SegmentToken::kNone || !handed->second.removed)) {
      refuse(call, "ZanCloseHandleInKernel", value, RPC_S_ACCESS_DENIED);
      return;
    }
    closed = handed->second;
    g_handed.erase(handed);
  }
  release(closed);
}

void ZanServe_ZanRemoveSegmentInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD value = call->in.words[0];
  std::lock_guard<std::mutex> g(g_handed_lock);
  auto handed = g_handed.find(value);
  if (handed == g_handed.end()) {
    refuse(call, "ZanRemoveSegmentInKernel", value, ERROR_INVALID_HANDLE);
    return;
  }
  // The removal rule, by the host users the service itself knows.
  if (!handed->second.may_change(call->caller_uid)) {
    refuse(call, "ZanRemoveSegmentInKernel", value, RPC_S_ACCESS_DENIED);
    return;
  }
  handed->second.removed = true;
}

void ZanServe_ZanSetSegmentOwnerInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 4) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD value = call->in.words[0];
  std::lock_guard<std::mutex> g(g_handed_lock);
  auto handed = g_handed.find(value);
  if (handed == g_handed.end()) {
    refuse(call, "ZanSetSegmentOwnerInKernel", value, ERROR_INVALID_HANDLE);
    return;
  }
  if (!handed->second.may_change(call->caller_uid)) {
    refuse(call, "ZanSetSegmentOwnerInKernel", value, RPC_S_ACCESS_DENIED);
    return;
  }
  handed->second.user = call->in.words[1];
  // The group as a host group is known only as the creator's; another
  // group admits no one by its bits.
  if (call->in.words[2] == 0) handed->second.group = kNoHostUser;
  handed->second.mode = call->in.words[3] & 0777;
}

void ZanServe_ZanKeepSegmentMemoryInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 1 || call->in.fds.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  // Only memory that no one can shrink under its attachers' views.
  int fd = call->in.fds[0];
  if (!sync_is_sealed_memory(fd)) {
    refuse(call, "ZanKeepSegmentMemoryInKernel", call->caller_uid, RPC_S_INVALID_ARG);
    return;
  }
  std::lock_guard<std::mutex> g(g_handed_lock);
  if (g_next_memory == static_cast<DWORD>(-1)) {
    call->fault = RPC_S_OUT_OF_MEMORY;
    return;
  }
  DWORD value = g_next_memory++;
  Handed kept{nullptr, call->caller_uid, call->caller_uid};
  kept.memory = fd;
  kept.group = call->caller_gid;
  kept.mode = call->in.words[0] & 0777;
  g_handed.emplace(value, kept);
  call->in.fds[0] = -1;  // the record owns it now
  call->out.words.push_back(value);
}

void ZanServe_ZanSegmentMemoryInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 2) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD value = call->in.words[0];
  bool write = call->in.words[1] != 0;
  int fd = -1;
  {
    std::lock_guard<std::mutex> g(g_handed_lock);
    auto handed = g_handed.find(value);
    if (handed == g_handed.end() || handed->second.memory < 0 || handed->second.removed) {
      refuse(call, "ZanSegmentMemoryInKernel", value, ERROR_INVALID_HANDLE);
      return;
    }
    // The permission rule of a segment, by the caller's host user and
    // groups: root; the owner or creator by the owner's bits; a member of
    // the group by the group's; anyone else by the others'.
    const Handed& h = handed->second;
    DWORD bits = h.mode & 07;
    if (call->caller_uid == h.user || call->caller_uid == h.owner) {
      bits = (h.mode >> 6) & 07;
    } else if (h.group != kNoHostUser) {
      bool member = call->caller_gid == h.group;
      for (uint32_t g : call->caller_groups) member = member || g == h.group;
      if (member) bits = (h.mode >> 3) & 07;
    }
    DWORD want = write ? 06 : 04;
    if (call->caller_uid != 0 && (bits & want) != want) {
      refuse(call, "ZanSegmentMemoryInKernel", value, RPC_S_ACCESS_DENIED);
      return;
    }
    // A descriptor of its own, read-only unless writing was granted: the
    // file is the service's to open again (mode 0600).
    fd = sync_reopen_memory(h.memory, write);
  }
  if (fd < 0) {
    call->fault = RPC_S_OUT_OF_MEMORY;
    return;
  }
  call->out.fds.push_back(fd);
}

void ZanServe_KernelShutdown(RpcServerCall* call) {
  // Root, or the user the service runs as (a drive root of an ordinary user
  // runs its own service).
  if (call->caller_uid != 0 && call->caller_uid != geteuid()) {
    refuse(call, "KernelShutdown", call->caller_uid, RPC_S_ACCESS_DENIED);
    return;
  }
  RPC_STATUS s = RpcMgmtStopServerListening(nullptr);
  if (s == RPC_S_OK) s = RpcServerUnregisterIf(nullptr, nullptr, 0);
  if (s != RPC_S_OK) ExitProcess(static_cast<UINT>(s));
}

void ZanServe_ZanOpenObjectInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 2 || call->in.blocks.size() != 1 ||
      call->in.blocks[0].find('\0') != std::string::npos) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  BrokerCaller caller = broker_caller(call);
  DWORD error = ERROR_SUCCESS;
  BrokerHanded handed;
  if (!sync_broker_grant(call->in.words[0], call->in.blocks[0].c_str(), call->in.words[1], caller, &handed, &error)) {
    if (error == ERROR_ACCESS_DENIED) refuse(call, "ZanOpenObjectInKernel", call->caller_uid, error);
    else call->fault = static_cast<RPC_STATUS>(error);
    return;
  }
  call->out.words.push_back(handed.token);
  if (handed.fd >= 0) call->out.fds.push_back(handed.fd);
}

void ZanServe_ZanObjectCallInKernel(RpcServerCall* call) {
  const std::vector<uint32_t>& w = call->in.words;
  if (w.size() < 6 || w[5] != w.size() - 6) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  BrokerRequest request;
  request.op = static_cast<BrokerOp>(w[0]);
  request.wait_all = w[1];
  request.ms = w[2];
  request.tid = static_cast<int32_t>(w[3]);
  request.count = static_cast<int32_t>(w[4]);
  request.tokens.assign(w.begin() + 6, w.end());
  BrokerReply reply;
  DWORD error = sync_broker_act(broker_caller(call), request, &reply);
  if (error != ERROR_SUCCESS) {
    if (error == ERROR_ACCESS_DENIED) refuse(call, "ZanObjectCallInKernel", call->caller_uid, error);
    else call->fault = static_cast<RPC_STATUS>(error);
    return;
  }
  call->out.words = {reply.result, static_cast<uint32_t>(reply.previous)};
}

void ZanServe_ZanObjectFolderInKernel(RpcServerCall* call) {
  if (!call->in.words.empty()) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  // For the caller's own user only, as its socket's credentials give it.
  DWORD error = sync_broker_make_folder(broker_caller(call));
  if (error == ERROR_ACCESS_DENIED) refuse(call, "ZanObjectFolderInKernel", call->caller_uid, error);
  else if (error != ERROR_SUCCESS) call->fault = static_cast<RPC_STATUS>(error);
}

void ZanServe_KernelRegisteredStart(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  uint64_t start = RecordedStartTime(call->in.words[0]);
  call->out.words.push_back(static_cast<uint32_t>(start));
  call->out.words.push_back(static_cast<uint32_t>(start >> 32));
  call->out.words.push_back(static_cast<uint32_t>(RecordedGroup(call->in.words[0])));
}

// Only the process itself or its parent moves it to another group, as the
// table's record of its group is anyone's to write. A fork child's own move
// may come before its parent's registration of it: the move is kept for
// the registration.
void ZanServe_KernelSetGroup(RpcServerCall* call) {
  if (call->in.words.size() != 2) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD pid = call->in.words[0];
  auto group = static_cast<int32_t>(call->in.words[1]);
  if (pid == 0 || group <= 0 || !caller_or_child(pid, call->caller_pid)) {
    refuse(call, "KernelSetGroup", pid, RPC_S_ACCESS_DENIED);
    return;
  }
  if (!SetRecordedGroup(pid, group)) call->fault = RPC_S_INVALID_ARG;
}

void ZanServe_ZanSectionMemoryInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD error = ERROR_SUCCESS;
  int fd = sync_broker_memory(call->in.words[0], broker_caller(call), &error);
  if (fd >= 0) {
    call->out.fds.push_back(fd);
  } else if (error == ERROR_ACCESS_DENIED) {
    refuse(call, "ZanSectionMemoryInKernel", call->caller_uid, error);
  } else {
    call->fault = static_cast<RPC_STATUS>(error);
  }
}

void ZanServe_ZanDepositMemoryInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 1 || call->in.fds.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  int fd = call->in.fds[0];
  call->in.fds.clear();
  DWORD error = sync_broker_deposit(call->in.words[0], fd, broker_caller(call));
  if (error == ERROR_ACCESS_DENIED) refuse(call, "ZanDepositMemoryInKernel", call->caller_uid, error);
  else if (error != ERROR_SUCCESS) call->fault = static_cast<RPC_STATUS>(error);
}

void ZanServe_ZanAcceptHandleInKernel(RpcServerCall* call) {
  if (call->in.words.size() != 1) {
    call->fault = RPC_S_INVALID_ARG;
    return;
  }
  DWORD value = call->in.words[0];
  // Only the process that granted the hold, while it still holds the
  // object itself, hands it in. A hold the broker keeps for another user's
  // process does not count: the service's own hold of the object would be
  // taken up for that user, whose close would then drop it.
  if (!sync_token_held_by(value, static_cast<int>(call->caller_pid), true)) {
    refuse(call, "ZanAcceptHandleInKernel", value, ERROR_INVALID_HANDLE);
    return;
  }
  {
    std::lock_guard<std::mutex> g(g_handed_lock);
    if (g_handed.count(value)) return;
  }
  HANDLE handle = sync_open_token(value, 0);
  if (!handle) {
    refuse(call, "ZanAcceptHandleInKernel", value, ERROR_INVALID_HANDLE);
    return;
  }
  if (!ZanKernelAcceptHandle(value, handle, call->caller_uid)) CloseHandle(handle);
}

RPC_STATUS KernelRegisterProcess(DWORD pid, DWORD client_pid, int pipe_fd) {
  RpcCallData in;
  in.words = {pid, client_pid, pipe_fd >= 0 ? 1u : 0u};
  if (pipe_fd >= 0) in.fds.push_back(pipe_fd);
  return call_kernel(0, in);
}

RPC_STATUS KernelRegisterProcessSend(DWORD pid, DWORD client_pid, int pipe_fd, RpcSentCall** sent) {
  *sent = nullptr;
  RPC_BINDING_HANDLE kept = nullptr;
  RPC_STATUS s = kernel_binding(&kept);
  if (s != RPC_S_OK) return s;
  RpcCallData in;
  in.words = {pid, client_pid, pipe_fd >= 0 ? 1u : 0u};
  if (pipe_fd >= 0) in.fds.push_back(pipe_fd);
  return rpc_client_call_send(kept, &ZanKernel_ClientIfSpec, 0, in, sent);
}

RPC_STATUS KernelRegisterProcessFinish(RpcSentCall* sent) {
  RpcCallData out;
  RPC_STATUS s = rpc_client_call_finish(sent, &out);
  for (int fd : out.fds) close(fd);
  return s;
}

RPC_STATUS KernelRegisteredStart(DWORD pid, uint64_t* start, int32_t* group) {
  *start = 0;
  if (group) *group = 0;
  RpcCallData in;
  in.words = {pid};
  RpcCallData out;
  RPC_STATUS s = call_kernel(8, in, &out);
  for (int fd : out.fds) close(fd);
  if (s != RPC_S_OK) return s;
  if (out.words.size() != 3) return RPC_S_PROTOCOL_ERROR;
  *start = static_cast<uint64_t>(out.words[1]) << 32 | out.words[0];
  if (group) *group = static_cast<int32_t>(out.words[2]);
  return RPC_S_OK;
}

RPC_STATUS KernelSetGroup(DWORD pid, int32_t group) {
  RpcCallData in;
  in.words = {pid, static_cast<uint32_t>(group)};
  return call_kernel(11, in);
}

RPC_STATUS KernelDeregisterProcess(DWORD pid) {
  RpcCallData in;
  in.words = {pid};
  return call_kernel(1, in);
}

RPC_STATUS KernelPostDeregisterProcess(DWORD pid) {
  RPC_BINDING_HANDLE binding = nullptr;
  RPC_STATUS s = kernel_binding(&binding);
  if (s != RPC_S_OK) return s;
  RpcCallData in;
  in.words = {pid};
  return rpc_client_call_post(binding, &ZanKernel_ClientIfSpec, 1, in);
}

RPC_STATUS ZanCloseHandleInKernel(DWORD handle) {
  RpcCallData in;
  in.words = {handle};
  return call_kernel(2, in);
}

RPC_STATUS ZanRemoveSegmentInKernel(DWORD handle) {
  RpcCallData in;
  in.words = {handle};
  return call_kernel(9, in);
}

RPC_STATUS ZanSetSegmentOwnerInKernel(DWORD handle, DWORD host_uid, bool same_group, DWORD mode) {
  RpcCallData in;
  in.words = {handle, host_uid, same_group ? 1u : 0u, mode};
  return call_kernel(12, in);
}

RPC_STATUS ZanKeepSegmentMemoryInKernel(int memory, DWORD mode, DWORD* value) {
  *value = 0;
  RpcCallData in;
  in.words = {mode};
  in.fds = {memory};
  RpcCallData out;
  RPC_STATUS s = call_kernel(14, in, &out);
  for (int fd : out.fds) close(fd);
  if (s != RPC_S_OK) return s;
  if (out.words.size() != 1) return RPC_S_PROTOCOL_ERROR;
  *value = out.words[0];
  return RPC_S_OK;
}

int ZanSegmentMemoryInKernel(DWORD handle, bool write, RPC_STATUS* status) {
  RpcCallData in;
  in.words = {handle, write ? 1u : 0u};
  RpcCallData out;
  RPC_STATUS s = call_kernel(15, in, &out);
  if (s == RPC_S_OK && out.fds.size() == 1) {
    *status = RPC_S_OK;
    return out.fds[0];
  }
  for (int fd : out.fds) close(fd);
  *status = s == RPC_S_OK ? RPC_S_PROTOCOL_ERROR : s;
  return -1;
}

RPC_STATUS KernelShutdown() { return call_kernel(3, RpcCallData()); }

RPC_STATUS ZanAcceptHandleInKernel(DWORD handle) {
  RpcCallData in;
  in.words = {handle};
  return call_kernel(5, in);
}

bool ZanOpenObjectInKernel(uint32_t type, const char* name, DWORD access, BrokerHanded* out, DWORD* error) {
  RpcCallData in;
  in.words = {type, access};
  in.blocks = {name ? name : ""};
  RpcCallData answer;
  RPC_STATUS s = call_kernel(4, in, &answer);
  size_t fds = type == kBrokerSection ? 1 : 0;
  if (s == RPC_S_OK && answer.words.size() == 1 && answer.words[0] != 0 && answer.fds.size() == fds) {
    out->token = answer.words[0];
    out->fd = fds ? answer.fds[0] : -1;
    return true;
  }
  for (int fd : answer.fds) close(fd);
  *error = s == RPC_S_OK ? ERROR_INVALID_HANDLE : static_cast<DWORD>(s);
  return false;
}

DWORD ZanObjectCallInKernel(const BrokerRequest& request, BrokerReply* reply) {
  RpcCallData in;
  in.words = {static_cast<uint32_t>(request.op), request.wait_all, request.ms, static_cast<uint32_t>(request.tid),
              static_cast<uint32_t>(request.count), static_cast<uint32_t>(request.tokens.size())};
  in.words.insert(in.words.end(), request.tokens.begin(), request.tokens.end());
  RpcCallData answer;
  RPC_STATUS s = call_kernel(6, in, &answer);
  if (s != RPC_S_OK) return static_cast<DWORD>(s);
  if (answer.words.size() != 2) return static_cast<DWORD>(RPC_S_PROTOCOL_ERROR);
  reply->result = answer.words[0];
  reply->previous = static_cast<int32_t>(answer.words[1]);
  return ERROR_SUCCESS;
}

int ZanSectionMemoryInKernel(uint32_t token) {
  RpcCallData in;
  in.words = {token};
  // The service makes its sections before it serves its interface: a
  // program started in between waits for it (as long as a controller gives
  // the service to start), rather than fail.
  for (int waited_ms = 0;; waited_ms += kServiceStartStepMs) {
    RpcCallData answer;
    RPC_STATUS s = call_kernel(10, in, &answer);
    if (s == RPC_S_OK && answer.fds.size() == 1) return answer.fds[0];
    for (int fd : answer.fds) close(fd);
    if (s != RPC_S_SERVER_UNAVAILABLE || waited_ms >= kServiceStartMs) return -1;
    Sleep(kServiceStartStepMs);
  }
}

void ZanDepositMemoryInKernel(uint32_t token, int fd) {
  RpcCallData in;
  in.words = {token};
  in.fds.push_back(fd);
  call_kernel(13, in);
  close(fd);
}

DWORD ZanObjectFolderInKernel() { return static_cast<DWORD>(call_kernel(7, RpcCallData())); }

void ZanUseKernelBroker() {
  sync_set_broker(ZanOpenObjectInKernel, ZanObjectCallInKernel);
  sync_set_broker_folder_maker(ZanObjectFolderInKernel);
  sync_set_memory_fetcher(ZanSectionMemoryInKernel);
  sync_set_memory_depositor(ZanDepositMemoryInKernel);
}

}  // namespace ostrel::zan
