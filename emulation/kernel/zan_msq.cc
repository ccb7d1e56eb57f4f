// Message queues over the shared section; see zan_msq.h.
#include "emulation/kernel/zan_msq.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_limits.h"
#include "emulation/kernel/zan_secattr.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_childwatch.h"
#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/sync/handles.h"
#include "platform/process/process.h"
#include "platform/process/memcheck.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventRolledBack = 0x80000BB9u;
constexpr DWORD kEventRollBackFailed = 0x80000BBAu;
constexpr DWORD kEventBackupFault = 0xC0000FAAu;
constexpr DWORD kEventPoolAttach = 0xC0000FA5u;
constexpr DWORD kEventFreeFailed = 0xC0000FBAu;
constexpr DWORD kEventHeapBad = 0xC0000FC5u;
constexpr DWORD kEventHeapFull = 0xC0000FC6u;
constexpr DWORD kEventHeapView = 0xC0000FC4u;
constexpr DWORD kEventHandOver = 0xC0000FC0u;
constexpr DWORD kEventNoKernel = 0xC0000FC2u;
constexpr uint16_t kSignature1 = 0x9876, kSignature2 = 0x6135;
constexpr int32_t kHeaderSize = 28;
constexpr int kMsqSection = 1;

_SHARED_MEMORY* g_shared = nullptr;
MsqIdRecord* g_queues = nullptr;
MsgRecord* g_msgs = nullptr;
int32_t* g_free = nullptr;
int32_t* g_free_backup = nullptr;
_GLOBAL_LOCAL_CRITICAL_SECTION g_cs;
bool g_cs_attached = false;
ZanEventCache g_write_events{"%s%d", "MsqObjectWritersEvent"};
ZanEventCache g_read_events{"%s%d", "MsqObjectReadersEvent"};
HANDLE g_heap_mapping = nullptr;
uint8_t* g_heap = nullptr;
void (*g_stall)() = nullptr;
void (*g_sleep_hook)() = nullptr;
// The process's interrupt event: a sleeper also wakes on it and ends with
// EINTR (4); null: none.
HANDLE g_interrupt OSTREL_FORK_STATE = nullptr;

int32_t self() { return static_cast<int32_t>(GetCurrentProcessId()); }
uint32_t now() { return static_cast<uint32_t>(time(nullptr)); }
const MsgInfo& limits() { return g_shared->MsqLimits; }
HeapMgr* heap() { return reinterpret_cast<HeapMgr*>(g_shared->MsgHeap); }

// Heap.

// This process's view of the heap section, mapped on first use. The
// process that sets the heap up hands its section to the kernel service
// (a hold granted to the service's pid, its token in HeapShmHandle), so the
// queued texts outlive it; other processes map it by name and keep only
// their view. The service itself maps through the token it was handed.
bool map_heap() {
  if (g_heap) return true;
  HeapMgr* h = heap();
  if (h->HeapSize <= 0) return false;
  int32_t kernel = h->KernelProcessId;
  if (kernel == -1) {
    ZAN_LOG_EVENT(kEventNoKernel);
    return false;
  }
  bool is_kernel = kernel == self();
  HANDLE m = nullptr;
  bool existed = true;
  if (is_kernel && h->HeapShmHandle != 0) m = sync_open_token(h->HeapShmHandle, 0);
  if (!m) {
    SECURITY_ATTRIBUTES sa;
    SECURITY_DESCRIPTOR sd;
    ZanInitSecAttr(&sa, &sd);
    m = CreateFileMappingA(nullptr, &sa, PAGE_READWRITE, 0, static_cast<DWORD>(h->HeapSize), kMsgHeapName);
    existed = m && GetLastError() == ERROR_ALREADY_EXISTS;
  }
  void* v = m ? MapViewOfFile(m, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
  if (!v) {
    ZAN_LOG_EVENT(kEventHeapView, kLogInt, static_cast<int>(GetLastError()));
    if (m) CloseHandle(m);
    return false;
  }
  g_heap = static_cast<uint8_t*>(v);
  // A heap without its blocks (new, or left from before the service's
  // start) is set up here and handed over.
  if (!existed || h->BlockList < 0) {
    if (!is_kernel) {
      HANDLE service = OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(kernel));
      HANDLE token = nullptr;
      BOOL handed = service && DuplicateHandle(GetCurrentProcess(), m, service, &token, 0, FALSE, DUPLICATE_SAME_ACCESS);
      if (service) CloseHandle(service);
      if (!handed) {
        ZAN_LOG_EVENT(kEventHandOver, kLogInt, static_cast<int>(GetLastError()));
        UnmapViewOfFile(v);
        CloseHandle(m);
        g_heap = nullptr;
        return false;
      }
      h->HeapShmHandle = handle_value(token);
      // The service takes the hold up at once: the heap's memory then stays
      // with it when this process ends.
      ZanAcceptHandleInKernel(h->HeapShmHandle);
    }
    h->FirstFreeHeader = 0;
    h->BlockList = 0;
    h->CurrentHeader = -1;
    auto* b = reinterpret_cast<BlockHeader*>(g_heap);
    *b = BlockHeader{kSignature1, 0, kBlockFree, -1, kBlockFree, -1, 0, kSignature2, 0};
  }
  // The view keeps the section; the service keeps its handle too.
  if (is_kernel) g_heap_mapping = m;
  else CloseHandle(m);
  return true;
}

int32_t block_room(int32_t header) {
  BlockHeader* b = HeapHeaderAt(header);
  int32_t end = b->NextOffset < 0 ? heap()->HeapSize : b->NextOffset;
  return end - header - kHeaderSize;
}

// The header of a data offset, when it is intact.
BlockHeader* header_of(int32_t data) {
  int32_t h = data - kHeaderSize;
  if (h < 0 || data > heap()->HeapSize) return nullptr;
  BlockHeader* b = HeapHeaderAt(h);
  if (b->Signature1 != kSignature1 || b->Signature2 != kSignature2 || b->BlockOffset != h) return nullptr;
  return b;
}

void backup_header(int32_t h) {
  BlockHeader* b = HeapHeaderAt(h);
  b->b_BlockStatus = b->BlockStatus;
  b->b_NextOffset = b->NextOffset;
  heap()->CurrentHeader = h;
}

int32_t heap_search(int32_t need) {
  HeapMgr* hm = heap();
  int32_t start = hm->FirstFreeHeader >= 0 ? hm->FirstFreeHeader : hm->BlockList;
  int32_t h = start;
  do {
    BlockHeader* b = HeapHeaderAt(h);
    if (b->BlockStatus == kBlockFree) {
      while (block_room(h) < need && b->NextOffset >= 0 && HeapHeaderAt(b->NextOffset)->BlockStatus == kBlockFree) {
        backup_header(h);
        b->NextOffset = HeapHeaderAt(b->NextOffset)->NextOffset;
        hm->CurrentHeader = -1;
      }
      if (block_room(h) >= need) return h;
    }
    h = b->NextOffset >= 0 ? b->NextOffset : hm->BlockList;
  } while (h != start);
  return -1;
}

int free_block(BlockHeader* b) {
  if (b->BlockStatus == kBlockFree) return 0;
  backup_header(b->BlockOffset);
  b->BlockStatus = kBlockFree;
  HeapMgr* hm = heap();
  if (hm->FirstFreeHeader < 0 || b->BlockOffset < hm->FirstFreeHeader) hm->FirstFreeHeader = b->BlockOffset;
  return 1;
}

int heap_set_backup() {
  HeapMgr* h = heap();
  if (h->BackupValid) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "HeapMgr");
    return 0;
  }
  h->b_FirstFreeHeader = h->FirstFreeHeader;
  h->BackupOwner = self();
  h->BackupValid = 1;
  return 1;
}

int heap_restore(int32_t pid) {
  HeapMgr* h = heap();
  if (!h->BackupValid || h->BackupOwner != pid) return 0;
  if (h->CurrentHeader >= 0) {
    if (!map_heap()) return 0;
    BlockHeader* b = HeapHeaderAt(h->CurrentHeader);
    b->BlockStatus = b->b_BlockStatus;
    b->NextOffset = b->b_NextOffset;
  }
  h->FirstFreeHeader = h->b_FirstFreeHeader;
  h->CurrentHeader = -1;
  h->BackupValid = 0;
  h->BackupOwner = 0;
  return 1;
}

int heap_clear() {
  HeapMgr* h = heap();
  if (!h->BackupValid || h->BackupOwner != self()) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "HeapMgr");
    return 0;
  }
  h->CurrentHeader = -1;
  h->BackupOwner = 0;
  h->BackupValid = 0;
  return 1;
}

// Messages.

// Backs a message up before its first change in this operation.
void msg_touch(int32_t m) {
  MsgRecord* r = &g_msgs[m];
  ZanTouchBackup(r, "Msg", m, [r] {
    r->b_msg_next = r->msg_next;
    r->b_msg_type = r->msg_type;
    r->b_msg_ts = r->msg_ts;
    r->b_msg_spot = r->msg_spot;
  });
}

// Destroys a message and every message behind it.
void msg_destroy(int32_t m) {
  while (m >= 0) {
    msg_touch(m);
    MsgRecord* r = &g_msgs[m];
    if (r->msg_spot >= 0) {
      BlockHeader* b = map_heap() ? header_of(r->msg_spot) : nullptr;
      if (!b || !free_block(b)) ZAN_LOG_EVENT(kEventFreeFailed, kLogInt, r->msg_spot);
      r->msg_spot = -1;
    }
    int32_t next = r->msg_next;
    r->msg_next = -1;
    g_free[m] = 0;
    m = next;
  }
}

// Queues.

MsqIdRecord* find_by_id(int id) { return ZanIpcFindId(g_queues, limits().msgmni, &MsqIdRecord::msg_perm, id); }

msqid_ds_view view_of(const MsqIdRecord* q) {
  const IpcPerm& p = q->msg_perm;
  return msqid_ds_view{p.uid,        p.gid,       p.cuid,        p.cgid,       p.mode & 0777,
                       p.seq,        p.key,       q->msg_cbytes, q->msg_qnum,  q->msg_qbytes,
                       q->msg_lspid, q->msg_lrpid, q->msg_stime, q->msg_rtime, q->msg_ctime};
}

HANDLE read_event(int slot) { return ZanCachedEvent(&g_read_events, slot); }
HANDLE write_event(int slot) { return ZanCachedEvent(&g_write_events, slot); }
void signal(HANDLE e) { ZanWakeSleepers(e); }

int queue_set_backup(MsqIdRecord* q) {
  if (q->BackupValid) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "MsqId", kLogInt, q->msg_perm.ObjectNum);
    return 0;
  }
  q->b_msg_perm = q->msg_perm;
  q->b_msg_first = q->msg_first;
  q->b_msg_last = q->msg_last;
  q->b_msg_cbytes = q->msg_cbytes;
  q->b_msg_qnum = q->msg_qnum;
  q->b_msg_qbytes = q->msg_qbytes;
  q->b_msg_lspid = q->msg_lspid;
  q->b_msg_lrpid = q->msg_lrpid;
  q->b_msg_stime = q->msg_stime;
  q->b_msg_rtime = q->msg_rtime;
  q->b_msg_ctime = q->msg_ctime;
  if (g_shared->MsgPoolBackupValid) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "MsgPool");
  } else {
    memcpy(g_free_backup, g_free, sizeof(int32_t) * static_cast<size_t>(limits().msgtql));
    g_shared->MsgPoolBackupOwner = static_cast<uint32_t>(self());
    g_shared->MsgPoolBackupValid = 1;
  }
  heap_set_backup();
  q->BackupOwner = self();
  q->BackupValid = 1;
  return 1;
}

int queue_restore(MsqIdRecord* q, int32_t pid) {
  if (!q->BackupValid || q->BackupOwner != pid) return 0;
  q->msg_perm = q->b_msg_perm;
  q->msg_first = q->b_msg_first;
  q->msg_last = q->b_msg_last;
  q->msg_cbytes = q->b_msg_cbytes;
  q->msg_qnum = q->b_msg_qnum;
  q->msg_qbytes = q->b_msg_qbytes;
  q->msg_lspid = q->b_msg_lspid;
  q->msg_lrpid = q->b_msg_lrpid;
  q->msg_stime = q->b_msg_stime;
  q->msg_rtime = q->b_msg_rtime;
  q->msg_ctime = q->b_msg_ctime;
  for (int i = 0; i < limits().msgtql; ++i) {
    MsgRecord* r = &g_msgs[i];
    if (!r->BackupValid || r->BackupOwner != pid) continue;
    r->msg_next = r->b_msg_next;
    r->msg_type = r->b_msg_type;
    r->msg_ts = r->b_msg_ts;
    r->msg_spot = r->b_msg_spot;
    r->BackupValid = 0;
    r->BackupOwner = 0;
  }
  if (g_shared->MsgPoolBackupValid && g_shared->MsgPoolBackupOwner == static_cast<uint32_t>(pid)) {
    memcpy(g_free, g_free_backup, sizeof(int32_t) * static_cast<size_t>(limits().msgtql));
    g_shared->MsgPoolBackupValid = 0;
    g_shared->MsgPoolBackupOwner = 0;
  }
  HeapMgr* h = heap();
  if (h->BackupValid && !heap_restore(pid)) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "HeapMgr");
    return 0;
  }
  q->BackupValid = 0;
  q->BackupOwner = 0;
  return 1;
}

// Commits: every backup this process took for the operation goes.
int queue_clear(MsqIdRecord* q) {
  if (!q->BackupValid || q->BackupOwner != self()) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "MsqId", kLogInt, q->msg_perm.ObjectNum);
    return 0;
  }
  for (int i = 0; i < limits().msgtql; ++i) {
    MsgRecord* r = &g_msgs[i];
    if (r->BackupValid && r->BackupOwner == self()) {
      r->BackupValid = 0;
      r->BackupOwner = 0;
    }
  }
  if (g_shared->MsgPoolBackupValid && g_shared->MsgPoolBackupOwner == static_cast<uint32_t>(self())) {
    g_shared->MsgPoolBackupValid = 0;
    g_shared->MsgPoolBackupOwner = 0;
  }
  heap_clear();
  q->BackupOwner = 0;
  q->BackupValid = 0;
  return 1;
}

void commit(MsqIdRecord* q) {
  if (g_stall) g_stall();
  queue_clear(q);
}

// A freed message record or text block is room for a sender of any queue:
// one that waits for the system's last record sleeps on its own queue, so
// the senders of every queue with sleeping senders are woken.
void wake_senders() {
  for (int i = 0; i < limits().msgmni; ++i)
    if ((g_queues[i].msg_perm.mode & kIpcAllocated) && g_queues[i].msg_wcnt > 0) signal(write_event(i));
}

void queue_destroy(MsqIdRecord* q) {
  int slot = q->msg_perm.ObjectNum;
  msg_destroy(q->msg_first);
  q->msg_first = q->msg_last = -1;
  q->msg_cbytes = q->msg_qnum = 0;
  signal(read_event(slot));
  signal(write_event(slot));
  ZanCachedEventClose(&g_read_events, slot);
  ZanCachedEventClose(&g_write_events, slot);
  q->msg_perm.mode = 0;
  q->msg_perm.seq += 1;
  wake_senders();
}

// 0 sent; 28 no room; 90 the text could not be written; 14 the caller's
// text cannot be read.
int putmsg(MsqIdRecord* q, int32_t type, const void* text, int size) {
  if (static_cast<uint64_t>(q->msg_cbytes) + static_cast<uint64_t>(size) > q->msg_qbytes) return 28;
  int32_t m = -1;
  for (int i = 0; i < limits().msgtql && m < 0; ++i)
    if (!g_free[i]) m = i;
  if (m < 0) return 28;
  msg_touch(m);
  MsgRecord* r = &g_msgs[m];
  g_free[m] = 1;
  r->msg_next = -1;
  r->msg_spot = -1;
  int32_t spot = HeapMalloc(size);
  if (spot < 0) {
    msg_destroy(m);
    return 28;
  }
  r->msg_spot = spot;
  BlockHeader* b = spot > 0 ? header_of(spot) : nullptr;
  if (!b || block_room(b->BlockOffset) < size) {
    ZAN_LOG_EVENT(kEventHeapBad, kLogInt, spot);
    msg_destroy(m);
    return 90;
  }
  if (!CopyMemoryChecked(g_heap + spot, text, static_cast<size_t>(size))) {
    msg_destroy(m);
    return 14;
  }
  r->msg_ts = static_cast<uint32_t>(size);
  r->msg_type = type;
  if (q->msg_last < 0) {
    q->msg_first = m;
  } else {
    msg_touch(q->msg_last);
    g_msgs[q->msg_last].msg_next = m;
  }
  q->msg_last = m;
  q->msg_cbytes += static_cast<uint32_t>(size);
  q->msg_qnum += 1;
  q->msg_stime = now();
  q->msg_lspid = self();
  if (q->msg_rcnt > 0) signal(read_event(q->msg_perm.ObjectNum));
  return 0;
}

// 0 received (size out set); -1 no message; else an error number.
int getmsg(MsqIdRecord* q, int32_t wanted, int32_t* type_out, void* buffer, int* size, int flags) {
  int32_t chosen = -1, before = -1, prev = -1;
  for (int32_t m = q->msg_first; m >= 0; prev = m, m = g_msgs[m].msg_next) {
    int32_t t = g_msgs[m].msg_type;
    bool match = wanted == 0 || (wanted > 0 && t == wanted) ||
                 (wanted < 0 && t <= -static_cast<int64_t>(wanted) && (chosen < 0 || t < g_msgs[chosen].msg_type));
    if (!match) continue;
    chosen = m;
    before = prev;
    if (wanted >= 0) break;
  }
  if (chosen < 0) return -1;
  MsgRecord* r = &g_msgs[chosen];
  if (r->msg_ts > static_cast<uint32_t>(*size) && !(flags & kMsgNoError)) return 7;
  int count = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(*size), r->msg_ts));
  if ((r->BackupValid && r->BackupOwner != self()) ||
      (before >= 0 && g_msgs[before].BackupValid && g_msgs[before].BackupOwner != self())) {
    ZAN_LOG_EVENT(kEventBackupFault, kLogString, "Msg", kLogInt, chosen);
    return 90;
  }
  BlockHeader* b = map_heap() ? header_of(r->msg_spot) : nullptr;
  if (!b) {
    ZAN_LOG_EVENT(kEventHeapBad, kLogInt, r->msg_spot);
    return 90;
  }
  // A buffer that cannot be written leaves the message queued.
  if (!CopyMemoryChecked(buffer, g_heap + r->msg_spot, static_cast<size_t>(count))) return 14;
  msg_touch(chosen);
  if (before >= 0) msg_touch(before);
  free_block(b);
  r->msg_spot = -1;
  if (before < 0) {
    q->msg_first = r->msg_next;
    if (q->msg_first < 0) q->msg_last = -1;
  } else {
    g_msgs[before].msg_next = r->msg_next;
    if (q->msg_last == chosen) q->msg_last = before;
  }
  q->msg_cbytes -= r->msg_ts;
  q->msg_qnum -= 1;
  *type_out = r->msg_type;
  *size = count;
  r->msg_next = -1;
  msg_destroy(chosen);
  q->msg_rtime = now();
  q->msg_lrpid = self();
  wake_senders();
  return 0;
}

// Entered holding the section with the queue's backup taken; returns the
// same way. 0 woken, 77 the queue went, 90 failure. The sleeper waits for a
// set of the queue's event after the point it read while it held the
// section, so a send between its leaving and its waiting is never lost and
// no other sleeper's arrival can undo it; every sleeper re-checks the queue.
int wait_on_msq(MsqIdRecord*& q, int id, bool sender) {
  int slot = q->msg_perm.ObjectNum;
  HANDLE e = sender ? write_event(slot) : read_event(slot);
  auto before = [&] {
    if (sender) ++q->msg_wcnt;
    else ++q->msg_rcnt;
    queue_clear(q);
  };
  auto after = [&] {
    if (!find_by_id(id)) return false;
    queue_set_backup(q);
    if (sender) --q->msg_wcnt;
    else --q->msg_rcnt;
    if (q->msg_wcnt < 0) {
      ZAN_LOG_EVENT(0xC0000FD1u, kLogInt, q->msg_wcnt);
      q->msg_wcnt = 0;
    }
    if (q->msg_rcnt < 0) {
      ZAN_LOG_EVENT(0xC0000FD2u, kLogInt, q->msg_rcnt);
      q->msg_rcnt = 0;
    }
    return true;
  };
  return ZanIpcSleep(&g_cs, e, g_interrupt, g_sleep_hook, "WaitOnMsq", before, after);
}

int fail(int* error, int code) { return ZanIpcFail(error, code); }

// The queue of a send or receive, its backup taken and the caller's access
// for mode checked (code 13); null with code 22 when the identifier names
// none.
MsqIdRecord* begin_transfer(int id, int mode, uint32_t uid, uint32_t gid, int& code) {
  MsqIdRecord* q = find_by_id(id);
  if (!q) {
    code = 22;
    return nullptr;
  }
  queue_set_backup(q);
  code = IpcCheckAccess(q->msg_perm, mode, uid, gid);
  return q;
}

}  // namespace

HeapMgr* ZanMsgHeap() { return heap(); }
MsqIdRecord* ZanMsqPool() { return g_queues; }
MsgRecord* ZanMsgPool() { return g_msgs; }
int32_t* ZanMsgFreeMap() { return g_free; }
BlockHeader* HeapHeaderAt(int32_t header_offset) { return reinterpret_cast<BlockHeader*>(g_heap + header_offset); }
void ZanSetMsqStallHook(void (*hook)()) { g_stall = hook; }
void ZanSetMsqSleepHook(void (*hook)()) { g_sleep_hook = hook; }
void ZanSetMsqInterruptEvent(HANDLE event) { g_interrupt = event; }
int GetMsgMni() { return g_shared ? limits().msgmni : 0; }

int32_t HeapMalloc(int size) {
  HeapMgr* hm = heap();
  if (!map_heap()) return 0;
  if (hm->BlockList < 0) {
    ZAN_LOG_EVENT(kEventHeapBad, kLogInt, size);
    return -1;
  }
  int32_t need = (size / kHeaderSize) * kHeaderSize + kHeaderSize;
  int32_t h = heap_search(need);
  if (h < 0) {
    ZAN_LOG_EVENT(kEventHeapFull, kLogInt, size);
    return -1;
  }
  backup_header(h);
  BlockHeader* b = HeapHeaderAt(h);
  if (need + kHeaderSize < block_room(h)) {
    int32_t n = h + kHeaderSize + need;
    *HeapHeaderAt(n) = BlockHeader{kSignature1, 0, kBlockFree, b->NextOffset, kBlockFree, b->NextOffset, n,
                                   kSignature2, 0};
    b->NextOffset = n;
    hm->FirstFreeHeader = n;
  }
  b->BlockStatus = kBlockInUse;
  return h + kHeaderSize;
}

int ZanMapMsgHeap() { return map_heap() ? 1 : 0; }

int HeapFree(int32_t offset) {
  if (!map_heap()) return 0;
  BlockHeader* b = header_of(offset);
  return b ? free_block(b) : 0;
}

void ZanInitMsgHeap() {
  HeapMgr* h = heap();
  const MsgInfo& l = limits();
  h->HeapSize = l.msgmnb * l.msgmni + kHeaderSize * l.msgtql;
  h->HeapShmHandle = 0;
  h->FirstFreeHeader = h->BlockList = h->CurrentHeader = -1;
  h->BackupValid = h->BackupOwner = 0;
  h->KernelProcessId = self();
  ZanReleaseView(g_heap, g_heap_mapping);
}

int msqinit(int created) {
  g_shared = ZanRequestSharedMemoryAddress();
  if (!g_shared) return 0;
  uint8_t* base = reinterpret_cast<uint8_t*>(g_shared);
  if (created) {
    g_shared->MsqLimits = ZanTmpMsgInfo();
    const MsgInfo& l = g_shared->MsqLimits;
    uint64_t heap_size = static_cast<uint64_t>(l.msgmnb) * static_cast<uint64_t>(l.msgmni) +
                         static_cast<uint64_t>(kHeaderSize) * static_cast<uint64_t>(l.msgtql);
    if (heap_size > 0x7FFFFFFFu) {
      ZAN_LOG_EVENT(kEventPoolAttach, kLogString, "MsqIdObjectPool");
      return 0;
    }
  }
  g_queues = reinterpret_cast<MsqIdRecord*>(base + g_shared->MsqIdPoolOffset);
  g_msgs = reinterpret_cast<MsgRecord*>(base + g_shared->MsgPoolOffset);
  g_free = reinterpret_cast<int32_t*>(base + g_shared->MsgPoolIndexOffset);
  g_free_backup = reinterpret_cast<int32_t*>(base + g_shared->MsgPoolIndexBackupOffset);
  const MsgInfo& l = limits();
  if (created) {
    memset(g_queues, 0, sizeof(MsqIdRecord) * static_cast<size_t>(l.msgmni));
    for (int i = 0; i < l.msgmni; ++i) g_queues[i].msg_perm.ObjectNum = i;
    memset(g_msgs, 0, sizeof(MsgRecord) * static_cast<size_t>(l.msgtql));
    for (int i = 0; i < l.msgtql; ++i) g_msgs[i].ObjectNum = i;
    memset(g_free, 0, sizeof(int32_t) * static_cast<size_t>(l.msgtql));
    memset(g_free_backup, 0, sizeof(int32_t) * static_cast<size_t>(l.msgtql));
    g_shared->MsgPoolBackupValid = g_shared->MsgPoolBackupOwner = 0;
    // Usable at once; the kernel service sets the heap again at its start.
    HeapMgr* h = heap();
    h->HeapSize = l.msgmnb * l.msgmni + kHeaderSize * l.msgtql;
    h->HeapShmHandle = 0;
    h->KernelProcessId = -1;
    h->FirstFreeHeader = h->BlockList = h->CurrentHeader = -1;
    h->BackupValid = h->BackupOwner = 0;
  }
  if (!ZanAttachFamilySection(&g_cs, &g_cs_attached, g_shared, kMsqSection)) return 0;
  return ZanEventCacheAlloc(&g_write_events, l.msgmni) && ZanEventCacheAlloc(&g_read_events, l.msgmni) ? 1 : 0;
}

void msq_terminate() {
  ZanEventCacheFree(&g_write_events);
  ZanEventCacheFree(&g_read_events);
  ZanDetachFamilySection(&g_cs, &g_cs_attached);
  ZanReleaseView(g_heap, g_heap_mapping);
  g_shared = nullptr;
  g_queues = nullptr;
  g_msgs = nullptr;
}

void ZanRegisterMsqFamily() {
  ZanSetPoolFamily(kMsqFamily, msqinit, msq_terminate);
  ZanSetFamilyService(kMsqFamily, ZanFamilyService{[](uint32_t pid) { ZanRollBackMsq(pid); }, nullptr});
}

int kernel_msgget(uint32_t key, int flags, uint32_t uid, uint32_t gid, int* error) {
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    const MsgInfo& l = limits();
    if (MsqIdRecord* found = ZanIpcFindKey(g_queues, l.msgmni, &MsqIdRecord::msg_perm, key)) {
      code = ZanIpcCheckExisting(found->msg_perm, flags, uid, gid);
      return ZanIpcId(found->msg_perm);
    }
    if ((code = ZanIpcCheckNew(key, flags)) != 0) return -1;
    MsqIdRecord* q = ZanIpcFreeRecord(g_queues, l.msgmni, &MsqIdRecord::msg_perm);
    if (!q) {
      code = 28;
      return -1;
    }
    IpcPerm& p = q->msg_perm;
    ZanIpcNewPerm(&p, flags, uid, gid, key);
    q->msg_first = q->msg_last = -1;
    q->msg_cbytes = q->msg_qnum = 0;
    q->msg_qbytes = static_cast<uint32_t>(l.msgmnb);
    q->msg_lspid = q->msg_lrpid = 0;
    q->msg_stime = q->msg_rtime = 0;
    q->msg_ctime = now();
    q->msg_rcnt = q->msg_wcnt = 0;
    if (!read_event(p.ObjectNum) || !write_event(p.ObjectNum)) {
      queue_destroy(q);
      code = 28;
      return -1;
    }
    return ZanIpcId(p);
  });
}

int kernel_msgctl(int id, int command, msqid_ds_view* buffer, uint32_t uid, uint32_t gid, int* error) {
  if (command != kIpcRmid && command != kIpcSet && command != kIpcStat) return fail(error, 22);
  if (command != kIpcRmid && !buffer) return fail(error, 14);
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    MsqIdRecord* q = find_by_id(id);
    if (!q) {
      code = 22;
    } else if (command == kIpcStat) {
      code = IpcCheckAccess(q->msg_perm, 0400, uid, gid);
      if (!code) *buffer = view_of(q);
    } else {
      queue_set_backup(q);
      if (!ZanIpcMayChange(q->msg_perm, uid)) {
        code = 1;
      } else if (command == kIpcRmid) {
        queue_destroy(q);
      } else if (buffer->msg_qbytes > q->msg_qbytes && uid != 0) {
        code = 1;
      } else {
        ZanIpcSetPerm(&q->msg_perm, buffer->uid, buffer->gid, buffer->mode);
        q->msg_ctime = now();
        q->msg_qbytes = buffer->msg_qbytes;
      }
      commit(q);
    }
    return 0;
  });
}

int kernel_msgsnd(int id, int32_t type, const void* text, int size, int flags, uint32_t uid, uint32_t gid,
                  int* error) {
  if (size < 0 || size > limits().msgmax || type < 1) return fail(error, 22);
  if (size > 0 && !text) return fail(error, 14);
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    MsqIdRecord* q = begin_transfer(id, 0200, uid, gid, code);
    if (!q) return 0;
    while (!code) {
      int r = putmsg(q, type, text, size);
      if (r == 0) break;
      if (r == 90 || r == 14) code = r;
      else if (flags & kIpcNoWait) code = 11;
      else code = wait_on_msq(q, id, true);
    }
    if (code != 77) commit(q);
    return 0;
  });
}

int kernel_msgrcv(int id, int32_t* type_out, void* buffer, int size, int32_t wanted, int flags, uint32_t uid,
                  uint32_t gid, int* error) {
  if (size < 0) return fail(error, 22);
  if (!type_out || (size > 0 && !buffer)) return fail(error, 14);
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    MsqIdRecord* q = begin_transfer(id, 0400, uid, gid, code);
    if (!q) return 0;
    int count = size;
    while (!code) {
      int r = getmsg(q, wanted, type_out, buffer, &count, flags);
      if (r == 0) break;
      if (r > 0) code = r;
      else if (flags & kIpcNoWait) code = 75;
      else code = wait_on_msq(q, id, false);
    }
    if (code != 77) commit(q);
    return count;
  });
}

int GetMsgIdInfo(int slot_or_id, msqid_ds_view* buffer, uint32_t uid, uint32_t gid, int* error) {
  if (slot_or_id < 0 || !g_shared) return fail(error, 22);
  if (!buffer) return fail(error, 14);
  return ZanIpcUnderSection(&g_cs, error, [&](int& code) {
    MsqIdRecord* q = ZanIpcFindSlot(g_queues, limits().msgmni, &MsqIdRecord::msg_perm, slot_or_id);
    code = q ? IpcCheckAccess(q->msg_perm, 0400, uid, gid) : 22;
    if (!code) {
      msqid_ds_view v = view_of(q);
      if (!CopyMemoryChecked(buffer, &v, sizeof v)) code = 14;
    }
    return 0;
  });
}

// Read from the section, not through the queues' attach: the segments ask
// for it in a process that may never use a queue.
int ZanGetKernelProcessId() {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  return s ? reinterpret_cast<HeapMgr*>(s->MsgHeap)->KernelProcessId : -1;
}

void ZanProtectMsqResources() { EnterGlobalCriticalSection(&g_cs); }

uint32_t ZanReleaseMsqResources() { return ZanReleaseSection(&g_cs); }

void ZanCleanupMsqCSs() { CleanupGlobalCriticalSection(&g_cs); }

int ZanRollBackMsq(uint32_t pid) {
  if (!g_queues) return 0;
  int rolled = 0;
  for (int i = 0; i < limits().msgmni; ++i) {
    MsqIdRecord* q = &g_queues[i];
    if (!q->BackupValid) continue;
    if (queue_restore(q, static_cast<int32_t>(pid))) {
      ZAN_LOG_EVENT(kEventRolledBack, kLogInt, static_cast<int>(pid));
      ++rolled;
    } else {
      ZAN_LOG_EVENT(kEventRollBackFailed, kLogInt, static_cast<int>(pid));
    }
  }
  return rolled;
}

}  // namespace ostrel::zan
