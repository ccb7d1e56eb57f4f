// The kernel interface of the kernel service "Zantrix Kernel": local RPC,
// uuid 4e9b2f10-a63c-11d0-b7e5-52c1d8a04f3b, version 1.0, endpoint
// "Zantrix Kernel", these procedures in this order, all arguments 32-bit
// words and no results unless said:
//   0 KernelRegisterProcess (pid to watch, client pid, handle or 0); the
//     read end of the process's tree pipe travels as a descriptor
//   1 KernelDeregisterProcess (pid)
//   2 ZanCloseHandleInKernel (handle in the service)
//   3 KernelShutdown ()
//   4 ZanOpenObjectInKernel (object type, access; the name as a block):
//     the broker; the answer carries the token of the caller's hold as a
//     word and, for a section, the object's descriptor
//   5 ZanAcceptHandleInKernel (handle in the service): the service takes up
//     a hold that the caller granted it by DuplicateHandle
//   6 ZanObjectCallInKernel (call, wait-all, milliseconds, thread, count,
//     then the tokens): the broker makes a call on objects the caller holds
//     through it (platform/sync/sync_broker.h); the answer is (result, previous)
//   7 ZanObjectFolderInKernel (): the service (as root) makes the folder
//     for the objects of the caller's user (sync_broker_make_folder)
//   8 KernelRegisteredStart (pid): the start time of the process registered
//     under pid, as two words (low, high), 0 when none is; then its group
//   9 ZanRemoveSegmentInKernel (handle in the service): the segment whose
//     section was handed in as handle is removed; only for a caller of the
//     user whose process handed it, of the owner's user (12), or root
//   10 ZanSectionMemoryInKernel (token): the memory of a section that the
//     caller, of the service's own user, holds, as a descriptor
//     (sync_broker_memory)
//   11 KernelSetGroup (pid, group): the group of the process registered
//     under pid, from the process itself or its parent; for a process not
//     registered yet, kept for its registration
//   12 ZanSetSegmentOwnerInKernel (handle in the service, host uid, group
//     kept, mode): the segment's owner is now that host user, its group the
//     one it was (group kept 1) or another, its permission bits mode; only
//     for the callers 9 takes
//   13 ZanDepositMemoryInKernel (token; the memory travels as a descriptor):
//     the memory of a shared section that the caller, of the service's own
//     user, made and holds while its /proc entries are closed to others,
//     kept to be handed to the section's other holders (sync_broker_deposit)
//   14 ZanKeepSegmentMemoryInKernel (mode; the memory as a descriptor): the
//     service keeps the sealed memory of a segment that a process of another
//     user than the drive root's owner made, with the caller's host user as
//     creator and owner, its host group and the permission bits; the answer
//     is the value that names it (above every token, never given twice)
//   15 ZanSegmentMemoryInKernel (value, write): a descriptor of that memory,
//     read-only unless write, for a caller the kept owner, creator, group
//     and bits admit, or root; none once the segment was removed
// The server stubs carry the prefix ZanServe_; the client stubs here are
// what emulated processes call.
#pragma once

#include "platform/net/rpc.h"
#include "platform/sync/sync_broker.h"
#include "platform/base/types.h"

namespace ostrel::zan {

constexpr const char* kKernelServiceName = "Zantrix Kernel";

extern const RPC_INTERFACE ZanKernel_ServerIfSpec;
extern const RPC_INTERFACE ZanKernel_ClientIfSpec;
extern const RPC_DISPATCH_TABLE ZanServe_DispatchTable;

void ZanServe_KernelRegisterProcess(RpcServerCall* call);
void ZanServe_KernelDeregisterProcess(RpcServerCall* call);
void ZanServe_ZanCloseHandleInKernel(RpcServerCall* call);
void ZanServe_KernelShutdown(RpcServerCall* call);
void ZanServe_ZanOpenObjectInKernel(RpcServerCall* call);
void ZanServe_ZanAcceptHandleInKernel(RpcServerCall* call);
void ZanServe_ZanObjectCallInKernel(RpcServerCall* call);
void ZanServe_ZanObjectFolderInKernel(RpcServerCall* call);
void ZanServe_KernelRegisteredStart(RpcServerCall* call);
void ZanServe_ZanRemoveSegmentInKernel(RpcServerCall* call);
void ZanServe_ZanSectionMemoryInKernel(RpcServerCall* call);
void ZanServe_KernelSetGroup(RpcServerCall* call);
void ZanServe_ZanSetSegmentOwnerInKernel(RpcServerCall* call);
void ZanServe_ZanDepositMemoryInKernel(RpcServerCall* call);
void ZanServe_ZanKeepSegmentMemoryInKernel(RpcServerCall* call);
void ZanServe_ZanSegmentMemoryInKernel(RpcServerCall* call);

// Stub memory: the program's plain heap.
void* MIDL_user_allocate(size_t size);
void MIDL_user_free(void* memory);

// Client stubs: the RPC status (1722 when the service does not run). The
// client pid goes along for the record; the service takes the caller's pid
// from the transport. pipe_fd -1: the process itself is watched.
RPC_STATUS KernelRegisterProcess(DWORD pid, DWORD client_pid, int pipe_fd);
// The registration in two halves: the request goes (on the process's kept
// binding), and its answer is read (and its status returned) by
// KernelRegisterProcessFinish, so that the caller goes on with its start
// while the service adds the process. Every registration sent is finished
// once.
RPC_STATUS KernelRegisterProcessSend(DWORD pid, DWORD client_pid, int pipe_fd, RpcSentCall** sent);
RPC_STATUS KernelRegisterProcessFinish(RpcSentCall* sent);
RPC_STATUS KernelDeregisterProcess(DWORD pid);
// The same, sent without waiting for the service's answer (a process at its
// end): only a service that cannot be reached fails it.
RPC_STATUS KernelPostDeregisterProcess(DWORD pid);
RPC_STATUS ZanCloseHandleInKernel(DWORD handle);
// Tells the service that the segment of its handle was removed (IPC_RMID):
// RPC_S_ACCESS_DENIED when this process's user neither handed it in, nor
// owns the segment as the service was last told, nor is root.
RPC_STATUS ZanRemoveSegmentInKernel(DWORD handle);
// Tells the service that the segment of its handle now belongs to the host
// user host_uid (IPC_SET; kNoHostUser for an owner that stands for none),
// whether its group stayed the same, and its permission bits:
// RPC_S_ACCESS_DENIED for the callers ZanRemoveSegmentInKernel refuses.
constexpr DWORD kNoHostUser = 0xFFFFFFFFu;
RPC_STATUS ZanSetSegmentOwnerInKernel(DWORD handle, DWORD host_uid, bool same_group, DWORD mode);
// Hands the sealed memory of a new segment (the descriptor stays the
// caller's to close) to the service, which keeps it with the permission
// bits mode; *value names it in the segment's record.
RPC_STATUS ZanKeepSegmentMemoryInKernel(int memory, DWORD mode, DWORD* value);
// A descriptor of kept memory for this process, read-only unless write, or
// -1 with *status (RPC_S_ACCESS_DENIED when its bits do not admit it).
int ZanSegmentMemoryInKernel(DWORD handle, bool write, RPC_STATUS* status);
// Whether a segment record's value names memory the service keeps (13).
constexpr bool ZanSegmentMemoryKept(uint32_t value) { return value > 0x80000000u && value != 0xFFFFFFFFu; }
// The start time of the process that the service registered under pid (0:
// none is), into *start: a process named by a record of the shared table is
// the one that registered only while its start time is this.
// *group (if given): the group the service holds for it (0: none), which
// only the process or its parent sets (KernelSetGroup).
RPC_STATUS KernelRegisteredStart(DWORD pid, uint64_t* start, int32_t* group = nullptr);
// Tells the service the group that pid moved to (the caller is pid or its
// parent).
RPC_STATUS KernelSetGroup(DWORD pid, int32_t group);
RPC_STATUS KernelShutdown();
RPC_STATUS ZanAcceptHandleInKernel(DWORD handle);
// The broker's client (a SyncBrokerOpener): an object of the service's
// drive root that its security grants this process, or false with *error
// set (ERROR_ACCESS_DENIED when not granted).
bool ZanOpenObjectInKernel(uint32_t type, const char* name, DWORD access, BrokerHanded* out, DWORD* error);
// The broker's calls (a SyncBrokerCaller).
DWORD ZanObjectCallInKernel(const BrokerRequest& request, BrokerReply* reply);
// The broker's folder maker (a SyncBrokerFolderMaker): ERROR_SUCCESS once
// the service has made this user's object folder, else the RPC status.
DWORD ZanObjectFolderInKernel();
// The memory fetcher (a SyncMemoryFetcher): a descriptor of the memory of
// the section named by token, which this process holds, or -1.
int ZanSectionMemoryInKernel(uint32_t token);
// The memory depositor (a SyncMemoryDepositor): hands fd (closed here) to
// the service as the memory of the section named by token.
void ZanDepositMemoryInKernel(uint32_t token, int fd);
// Makes the kernel service this process's broker: a process of another
// user than the drive root's owner meets the owner's shared objects
// through it, and OpenFileMappingA of a name that this process cannot reach
// in the table asks it; such a process's own objects live in the folder
// the service makes for its user; a section whose holders are all closed
// to this process (processes that root dropped to the owner) comes from it
// too. Set before the process's first object.
void ZanUseKernelBroker();

// Handles handed to the service (a hold granted to its pid, adopted here as
// handle) by a process of owner_uid, which knows it by value; only these
// may be closed through ZanCloseHandleInKernel, once, and only by a caller
// of that user or root (or, for a segment's section whose removal that user
// or root told the service and that no process has attached, by any
// emulated process). False when value is taken.
bool ZanKernelAcceptHandle(DWORD value, HANDLE handle, DWORD owner_uid);
// Closes the handle handed in as value once the service was told of its
// segment's removal (the service's own clean-up after a dead attacher).
enum class HandedClose { kClosed, kKept, kNotHanded };
HandedClose ZanKernelCloseRemoved(DWORD value);

// Logs the callers that the interface's endpoint closed unanswered (no
// request in time, too many calls of one user): the RPC server's refusal
// routine.
void ZanKernelReportRefusal(DWORD caller_pid, uint32_t caller_uid, const char* why, unsigned count);

}  // namespace ostrel::zan
