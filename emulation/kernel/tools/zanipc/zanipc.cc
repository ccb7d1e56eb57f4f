// The zanipc commands.
#include "emulation/kernel/tools/zanipc/zanipc.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_gcs.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_flock.h"
#include "emulation/kernel/zan_sem.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/net/completion.h"
#include "platform/files/file.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

_GLOBAL_LOCAL_CRITICAL_SECTION g_sections[kGlobalSections];
bool g_attached[kGlobalSections];

void line(const std::string& text) {
  fputs((text + "\n").c_str(), stdout);
  fflush(stdout);
}

void err(DWORD code) { line("err " + std::to_string(code)); }

// The attached section of a name; null (last error set) for another name.
_GLOBAL_LOCAL_CRITICAL_SECTION* section_of(const char* name) {
  int id = GetGlobalCriticalSectionId(name);
  if (id < 0) {
    // Logs the refusal of the name.
    _GLOBAL_LOCAL_CRITICAL_SECTION unused;
    AttachToGlobalCriticalSection(&unused, nullptr, name);
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  if (!g_attached[id]) {
    SetLastError(ERROR_NOT_READY);
    return nullptr;
  }
  return &g_sections[id];
}

bool number(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno || *end || end == text || v < 0 || v > max) return false;
  *out = v;
  return true;
}

void rpc_line(RPC_STATUS s) {
  if (s == RPC_S_OK) line("ok");
  else err(static_cast<DWORD>(s));
}

// A child that holds the write end of a tree pipe, closes it after
// close_ms and ends after end_ms more; registered by this process with the
// read end. Its pid, or -1.
long start_tree_child(long close_ms, long end_ms) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    usleep(static_cast<useconds_t>(close_ms) * 1000);
    close(p[1]);
    usleep(static_cast<useconds_t>(end_ms) * 1000);
    _exit(0);
  }
  close(p[1]);
  if (child < 0) {
    close(p[0]);
    return -1;
  }
  RPC_STATUS s = KernelRegisterProcess(static_cast<DWORD>(child), GetCurrentProcessId(), p[0]);
  close(p[0]);
  if (s != RPC_S_OK) {
    kill(child, SIGKILL);
    SetLastError(static_cast<DWORD>(s));
    return -1;
  }
  return child;
}

// Takes a free open-file entry for descriptor slot d of this process; its
// index, or -1.
int take_fmap_entry(int slot) {
  if (slot < 0) return -1;
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  int found = -1;
  _PROCESS_TABLE& e = s->ProcessTable[slot];
  int d = 0;
  while (d < kMaxDescriptors && e.ZanFmOffsets[d] >= 0) ++d;
  for (int i = 0; i < kFileMaps && found < 0 && d < kMaxDescriptors; ++i) {
    if (s->ZanFm[i].ref_count != 0) continue;
    s->ZanFm[i].type = 1;
    s->ZanFm[i].slot = static_cast<int16_t>(slot);
    s->ZanFm[i].ref_count = 1;
    snprintf(s->ZanFm[i].path, sizeof s->ZanFm[i].path, "zanipc");
    e.ZanFmOffsets[d] = static_cast<int16_t>(i);
    if (e.MaxFmapUsed < static_cast<uint32_t>(d + 1)) e.MaxFmapUsed = static_cast<uint32_t>(d + 1);
    found = i;
  }
  ZanReleaseSharedMemoryAccess();
  return found;
}

// A number in C syntax (decimal, 0x hex, 0 octal), possibly negative.
bool c_number(const char* text, long long* out) {
  char* end = nullptr;
  errno = 0;
  long long v = strtoll(text, &end, 0);
  if (errno || *end || end == text || v < -0x80000000LL || v > 0xFFFFFFFFLL) return false;
  *out = v;
  return true;
}

// The queue of an identifier's slot as stored, with the message records
// in use, the Msg free map, the heap's bookkeeping and its block chain: the
// fields a roll-back must give back (the backups themselves are left out).
std::string msq_dump(long long id) {
  std::string out = "ok";
  auto add = [&](const char* name, long long v) { out += std::string(" ") + name + "=" + std::to_string(v); };
  ZanProtectMsqResources();
  const MsqIdRecord* pool = ZanMsqPool();
  int mni = GetMsgMni();
  if (!pool || id < 0 || static_cast<long long>(id % kIdModulus) >= mni) {
    ZanReleaseMsqResources();
    return "err 22";
  }
  const MsqIdRecord& q = pool[id % kIdModulus];
  add("mode", q.msg_perm.mode);
  add("seq", q.msg_perm.seq);
  add("first", q.msg_first);
  add("last", q.msg_last);
  add("cbytes", q.msg_cbytes);
  add("qnum", q.msg_qnum);
  add("qbytes", q.msg_qbytes);
  add("lspid", q.msg_lspid);
  add("lrpid", q.msg_lrpid);
  add("stime", q.msg_stime);
  add("rtime", q.msg_rtime);
  add("ctime", q.msg_ctime);
  add("rcnt", q.msg_rcnt);
  add("wcnt", q.msg_wcnt);
  add("backup", q.BackupValid);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  out += " free=";
  const int32_t* map = ZanMsgFreeMap();
  for (int i = 0; i < s->MsqLimits.msgtql; ++i) {
    out += map[i] ? '1' : '0';
    if (map[i]) {
      const MsgRecord& m = ZanMsgPool()[i];
      out += "(" + std::to_string(m.msg_next) + "," + std::to_string(m.msg_type) + "," + std::to_string(m.msg_ts) +
             "," + std::to_string(m.msg_spot) + "," + std::to_string(m.BackupValid) + ")";
    }
  }
  out += " poolbackup=" + std::to_string(s->MsgPoolBackupValid);
  const HeapMgr* h = ZanMsgHeap();
  if (!ZanMapMsgHeap()) {
    ZanReleaseMsqResources();
    return "err 90";
  }
  add("firstfree", h->FirstFreeHeader);
  add("blocklist", h->BlockList);
  add("current", h->CurrentHeader);
  add("heapbackup", h->BackupValid);
  out += " blocks=";
  for (int32_t off = h->BlockList, n = 0; off >= 0 && off < h->HeapSize && n < 100000; ++n) {
    const BlockHeader* b = HeapHeaderAt(off);
    out += std::to_string(off) + ":" + std::to_string(b->BlockStatus) + ":" + std::to_string(b->NextOffset) + ";";
    off = b->NextOffset;
  }
  ZanReleaseMsqResources();
  return out;
}

// "NUM:OP:FLAGS,..." (numbers in C syntax) into operations.
bool parse_ops(const char* text, std::vector<sembuf>* out) {
  std::string all = text;
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string op = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t c1 = op.find(':'), c2 = c1 == std::string::npos ? c1 : op.find(':', c1 + 1);
    if (c2 == std::string::npos) return false;
    long long num, value, flags;
    if (!c_number(op.substr(0, c1).c_str(), &num) || !c_number(op.substr(c1 + 1, c2 - c1 - 1).c_str(), &value) ||
        !c_number(op.substr(c2 + 1).c_str(), &flags) || num < 0 || num > 0xFFFF || value < -32768 ||
        value > 32767 || flags < 0 || flags > 0x7FFF)
      return false;
    out->push_back(sembuf{static_cast<uint16_t>(num), static_cast<int16_t>(value), static_cast<int16_t>(flags)});
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !out->empty();
}

// The semctl command names (GETALL and SETALL take and give values joined
// by commas).
struct SemCommand {
  const char* name;
  int command;
  bool takes_arg;
};
constexpr SemCommand kSemCommands[] = {{"GETVAL", kGetVal, false},  {"GETPID", kGetPid, false},
                                       {"GETNCNT", kGetNcnt, false}, {"GETZCNT", kGetZcnt, false},
                                       {"SETVAL", kSetVal, true},    {"IPC_RMID", kIpcRmid, false},
                                       {"GETALL", kGetAll, false},   {"SETALL", kSetAll, true}};

// The shared-memory test driver: segments named "ZanShmTest" + key, so a
// test can see whether one still exists. Each runs under the section as the
// runtime's calls do.
std::string segment_name(long long key) { return "ZanShmTest" + std::to_string(key); }

ShmIdRecord* shm_find(long long id) {
  if (id < 0 || id % kShmIdModulus >= ZanShmInfo().shmmni) return nullptr;
  ShmIdRecord* r = &ZanShmIdPool()[id % kShmIdModulus];
  if (!(r->mode & kShmAllocated) || r->seq != static_cast<uint32_t>(id / kShmIdModulus)) return nullptr;
  return r;
}

std::string shm_make(long long key, long long size) {
  if (size < 1 || size > (1 << 24)) return "err 22";
  ZanEnterShmIdCS();
  ShmIdRecord* r = nullptr;
  for (uint32_t i = 0; i < ZanShmInfo().shmmni && !r; ++i)
    if (!(ZanShmIdPool()[i].mode & kShmAllocated)) r = &ZanShmIdPool()[i];
  std::string out = "err 28";
  if (r) {
    // Another user's process keeps its objects where the service cannot
    // reach them: the service keeps the memory (nameless) instead.
    DWORD token = static_cast<DWORD>(-1);
    if (sync_objects_of_guest()) {
      token = ZanKeepSegmentInKernel(static_cast<size_t>(size), 0666);
      if (token == 0) token = static_cast<DWORD>(-1);
    } else if (HANDLE h = CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(size),
                                             segment_name(key).c_str())) {
      token = ZanDupHandleToKernel(h);
    }
    if (token == static_cast<DWORD>(-1)) {
      out = "err 90";
    } else {
      int32_t pid = static_cast<int32_t>(GetCurrentProcessId());
      uint32_t seq = r->seq;
      *r = ShmIdRecord{};
      r->seq = seq;
      r->mode = kShmAllocated | 0666;
      r->key = static_cast<uint32_t>(key);
      r->shm_segsz = static_cast<uint32_t>(size);
      r->shm_cpid = pid;
      r->shm_ctime = static_cast<int32_t>(time(nullptr));
      r->shm_handle = token;
      out = "ok " + std::to_string(seq * kShmIdModulus + static_cast<uint32_t>(r - ZanShmIdPool()));
    }
  }
  ZanLeaveShmIdCS();
  return out;
}

std::string shm_attach(long long id, int slot) {
  ZanEnterShmIdCS();
  ShmIdRecord* r = shm_find(id);
  std::string out = "err 22";
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  shmdesc* d = nullptr;
  for (shmdesc& k : s->ProcessTable[slot].ShmAttachInfo)
    if (!d && k.mapaddress == 0) d = &k;
  if (r && !d) out = "err 24";
  if (r && d) {
    HANDLE h = ZanSegmentFromKernel(r->shm_handle, true);
    bool held = h && h != INVALID_HANDLE_VALUE;
    void* v = held ? MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (held) CloseHandle(h);
    if (!v) {
      out = "err 90";
    } else {
      // The view stays for the process's life.
      d->mapaddress = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v)) | 1;
      d->shm_id = static_cast<uint32_t>(id);
      d->size = r->shm_segsz;
      ++r->shm_nattch;
      r->shm_lpid = static_cast<int32_t>(GetCurrentProcessId());
      r->shm_atime = static_cast<int32_t>(time(nullptr));
      out = "ok";
    }
  }
  ZanLeaveShmIdCS();
  return out;
}

// Files of the lock commands, opened once each for the tool's life (a
// mandatory lock lives with its handle).
struct LockedFile {
  HANDLE handle;
  DWORD high, low;
};
std::map<std::string, LockedFile> g_files;

LockedFile* file_of(const std::string& path) {
  auto it = g_files.find(path);
  if (it != g_files.end()) return &it->second;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  BY_HANDLE_FILE_INFORMATION info;
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  if (!GetFileInformationByHandle(h, &info)) {
    CloseHandle(h);
    return nullptr;
  }
  return &(g_files[path] = LockedFile{h, info.nFileIndexHigh, info.nFileIndexLow});
}

std::string interrupt_name(long long pid) { return "ZanipcInterrupt" + std::to_string(pid); }

[[noreturn]] void stalled() {
  line("stalled");
  // Waits to be killed; bounded so that a forgotten tool still ends.
  for (int i = 0; i < 600; ++i) Sleep(1000);
  _exit(3);
}

bool owned_here(_GLOBAL_LOCAL_CRITICAL_SECTION* local) {
  return local->GlobalPortion->OwningProcess == GetCurrentProcessId() &&
         local->GlobalPortion->OwningThread == GetCurrentThreadId();
}

}  // namespace

int zanipc_main(int argc, char** argv) {
  SetPanicType(kPanicMessageBox, "Zantrix DLL");
  InitializeEventSource("Zantrix DLL");
  int created = 0;
  ZanRegisterSemFamily();
  ZanRegisterMsqFamily();
  ZanRegisterShmFamily();
  ZanRegisterFlockFamily();
  ZanInitSharedMemory(&created);
  int taken_over = 0;
  int pid = static_cast<int>(GetCurrentProcessId());
  int slot = ZanAllocateProcessTableEntry(pid, 0, &taken_over, 1);
  OurProcessTableEntry = slot;
  if (!ZanInitSharedResources(created)) panic("IPC and File locking resources failed to initialize\n");
  if (slot >= 0) {
    // No descriptor is open yet (the descriptor layer's start, played here).
    _SHARED_MEMORY* w = ZanRequestSharedMemoryAccess();
    for (int16_t& d : w->ProcessTable[slot].ZanFmOffsets) d = -1;
    for (shmdesc& d : w->ProcessTable[slot].ShmAttachInfo) d = shmdesc{};
    w->ProcessTable[slot].MaxFmapUsed = 0;
    ZanReleaseSharedMemoryAccess();
  }
  // Registered with the kernel service, which cleans up after this process
  // should it die; without the service it goes on.
  RPC_STATUS registered = KernelRegisterProcess(static_cast<DWORD>(pid), static_cast<DWORD>(pid), -1);
  if (registered != RPC_S_OK)
    fprintf(stderr, "zanipc: not registered with the kernel service (RPC status %ld); going on\n",
            static_cast<long>(registered));
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  for (int id = 0; id < kGlobalSections; ++id)
    g_attached[id] = AttachToGlobalCriticalSection(&g_sections[id], ZanGlobalPortionOf(s, id), kSectionNames[id]);

  // The interrupt event of this process's lock waits.
  HANDLE interrupt = CreateEventA(nullptr, TRUE, FALSE, interrupt_name(pid).c_str());
  ZanSetFlockInterruptEvent(interrupt);
  uint32_t as_uid = 0, as_gid = 0;
  for (int i = 1; i < argc; ++i) {
    std::string cmd = argv[i];
    long long a[4] = {0, 0, 0, 0};
    // The message-queue commands and the number of their arguments.
    struct MsqCommand {
      const char* name;
      int args;
    };
    static const MsqCommand kMsqCommands[] = {{"msgget", 2}, {"msgsnd", 4}, {"msgrcv", 4}, {"msgstat", 1},
                                              {"msgqbytes", 2}, {"msgrm", 1}, {"as", 2}};
    int msq_args = -1;
    for (const auto& m : kMsqCommands)
      if (cmd == m.name) msq_args = m.args;
    bool has_arg = i + 1 < argc;
    try {
      if (msq_args >= 0) {
        bool good = i + msq_args < argc;
        for (int k = 0; good && k < msq_args; ++k)
          if (!(cmd == "msgsnd" && k == 2)) good = c_number(argv[i + 1 + k], &a[k]);
        const char* text = cmd == "msgsnd" && good ? argv[i + 3] : "";
        i += good ? msq_args : 0;
        int e = 0;
        if (!good) {
          err(EINVAL);
        } else if (cmd == "as") {
          as_uid = static_cast<uint32_t>(a[0]);
          as_gid = static_cast<uint32_t>(a[1]);
          line("ok");
        } else if (cmd == "msgget") {
          int id = kernel_msgget(static_cast<uint32_t>(a[0]), static_cast<int>(a[1]), as_uid, as_gid, &e);
          if (id < 0) err(static_cast<DWORD>(e));
          else line("ok " + std::to_string(id));
        } else if (cmd == "msgsnd") {
          int r = kernel_msgsnd(static_cast<int>(a[0]), static_cast<int32_t>(a[1]), text,
                                static_cast<int>(strlen(text)), static_cast<int>(a[3]), as_uid, as_gid, &e);
          if (r < 0) err(static_cast<DWORD>(e));
          else line("ok");
        } else if (cmd == "msgrcv") {
          std::string buffer(a[2] > 0 && a[2] < 65536 ? static_cast<size_t>(a[2]) : 0, '\0');
          int32_t type = 0;
          int n = kernel_msgrcv(static_cast<int>(a[0]), &type, buffer.data(), static_cast<int>(a[2]),
                                static_cast<int32_t>(a[1]), static_cast<int>(a[3]), as_uid, as_gid, &e);
          if (n < 0) err(static_cast<DWORD>(e));
          else line("ok " + std::to_string(type) + " " + buffer.substr(0, static_cast<size_t>(n)));
        } else if (cmd == "msgstat") {
          msqid_ds_view v{};
          if (kernel_msgctl(static_cast<int>(a[0]), kIpcStat, &v, as_uid, as_gid, &e) < 0) {
            err(static_cast<DWORD>(e));
          } else {
            char mode[16];
            snprintf(mode, sizeof mode, "%03o", v.mode);
            line("ok qnum=" + std::to_string(v.msg_qnum) + " cbytes=" + std::to_string(v.msg_cbytes) +
                 " qbytes=" + std::to_string(v.msg_qbytes) + " lspid=" + std::to_string(v.msg_lspid) +
                 " lrpid=" + std::to_string(v.msg_lrpid) + " mode=" + mode);
          }
        } else if (cmd == "msgqbytes") {
          msqid_ds_view v{};
          int id = static_cast<int>(a[0]);
          if (kernel_msgctl(id, kIpcStat, &v, 0, 0, &e) < 0) {
            err(static_cast<DWORD>(e));
          } else {
            v.msg_qbytes = static_cast<uint32_t>(a[1]);
            if (kernel_msgctl(id, kIpcSet, &v, as_uid, as_gid, &e) < 0) err(static_cast<DWORD>(e));
            else line("ok");
          }
        } else {
          if (kernel_msgctl(static_cast<int>(a[0]), kIpcRmid, nullptr, as_uid, as_gid, &e) < 0)
            err(static_cast<DWORD>(e));
          else line("ok");
        }
      } else if (cmd == "semget" && i + 3 < argc) {
        long long key, nsems, flags;
        int e = 0;
        if (!c_number(argv[i + 1], &key) || !c_number(argv[i + 2], &nsems) || !c_number(argv[i + 3], &flags)) {
          err(EINVAL);
        } else {
          int id = kernel_semget(static_cast<uint32_t>(key), static_cast<int>(nsems), static_cast<int>(flags), as_uid,
                                 as_gid, &e);
          if (id < 0) err(static_cast<DWORD>(e));
          else line("ok " + std::to_string(id));
        }
        i += 3;
      } else if (cmd == "semop" && i + 2 < argc) {
        long long id;
        std::vector<sembuf> ops;
        int e = 0;
        if (!c_number(argv[i + 1], &id) || !parse_ops(argv[i + 2], &ops)) err(EINVAL);
        else if (kernel_semop(static_cast<int>(id), ops.data(), static_cast<int>(ops.size()), as_uid, as_gid, pid,
                              &e) < 0)
          err(static_cast<DWORD>(e));
        else line("ok");
        i += 2;
      } else if (cmd == "semctl" && i + 3 < argc) {
        long long id, num;
        const SemCommand* c = nullptr;
        for (const SemCommand& k : kSemCommands)
          if (strcmp(argv[i + 3], k.name) == 0) c = &k;
        bool good = c_number(argv[i + 1], &id) && c_number(argv[i + 2], &num) && c;
        i += 3;
        if (good && c->takes_arg) good = ++i < argc;
        int e = 0;
        long long value = 0;
        std::vector<uint16_t> values;
        if (good && c->command == kSetVal) {
          good = c_number(argv[i], &value);
        } else if (good && c->command == kSetAll) {
          for (const char* p = argv[i]; good && *p;) {
            char* end = nullptr;
            long v = strtol(p, &end, 10);
            good = end != p && v >= 0 && v <= 0xFFFF && (*end == ',' || *end == 0);
            values.push_back(static_cast<uint16_t>(v));
            p = *end ? end + 1 : end;
          }
        }
        if (!good) {
          err(EINVAL);
        } else {
          semun arg{};
          if (c->command == kSetVal) arg.val = static_cast<int>(value);
          std::vector<uint16_t> all(256);
          if (c->command == kGetAll) arg.array = all.data();
          if (c->command == kSetAll) arg.array = values.data();
          int r = kernel_semctl(static_cast<int>(id), static_cast<int>(num), c->command, arg, as_uid, as_gid, pid,
                                &e);
          if (r < 0) {
            err(static_cast<DWORD>(e));
          } else if (c->command == kGetAll) {
            semid_ds_view v{};
            std::string text = "ok ";
            if (kernel_semctl(static_cast<int>(id), 0, kIpcStat, semun{.buf = &v}, 0, 0, pid, &e) == 0)
              for (int k = 0; k < v.sem_nsems && k < 256; ++k) text += (k ? "," : "") + std::to_string(all[k]);
            line(text);
          } else {
            line("ok " + std::to_string(r));
          }
        }
      } else if ((cmd == "shmmake" && i + 2 < argc) || ((cmd == "shmattach" || cmd == "shmrm" || cmd == "shmstat" ||
                                                          cmd == "shmexists") && has_arg)) {
        long long a1 = 0, a2 = 0;
        bool good = c_number(argv[++i], &a1) && (cmd != "shmmake" || c_number(argv[++i], &a2));
        if (!good) {
          err(EINVAL);
        } else if (cmd == "shmmake") {
          line(shm_make(a1, a2));
        } else if (cmd == "shmattach") {
          line(slot < 0 ? "err 24" : shm_attach(a1, slot));
        } else if (cmd == "shmexists") {
          HANDLE h = OpenFileMappingA(FILE_MAP_READ, FALSE, segment_name(a1).c_str());
          line(h ? "ok 1" : "ok 0");
          if (h) CloseHandle(h);
        } else {
          ZanEnterShmIdCS();
          ShmIdRecord* r = shm_find(a1);
          if (!r) {
            line("err 22");
          } else if (cmd == "shmrm") {
            // Removed, as the runtime's IPC_RMID tells the service first:
            // destroyed at its last detach (a segment without attachments
            // is the runtime's to free).
            RPC_STATUS told = r->shm_handle != 0 && r->shm_handle != static_cast<uint32_t>(-1)
                                  ? ZanRemoveSegmentInKernel(r->shm_handle)
                                  : RPC_S_OK;
            if (told == RPC_S_ACCESS_DENIED) {
              rpc_line(told);
            } else {
              r->mode |= kShmRemoved;
              r->key = 0;
              line("ok");
            }
          } else {
            char mode[16];
            snprintf(mode, sizeof mode, "%#x", r->mode);
            line("ok nattch=" + std::to_string(r->shm_nattch) + " mode=" + mode);
          }
          ZanLeaveShmIdCS();
        }
      } else if ((cmd == "lock" || cmd == "mlock") && i + 5 < argc) {
        LockedFile* f = file_of(argv[i + 1]);
        long long start, length, wait;
        std::string type = argv[i + 4];
        bool good = f && c_number(argv[i + 2], &start) && c_number(argv[i + 3], &length) &&
                    c_number(argv[i + 5], &wait) && (type == "r" || type == "w" || type == "u");
        i += 5;
        int e = 0, r = 0;
        if (!good) {
          err(EINVAL);
        } else if (type == "u") {
          r = ZanReleaseLock(f->high, f->low, static_cast<uint32_t>(start), static_cast<uint32_t>(length), pid, &e);
          if (r < 0 && e) err(static_cast<DWORD>(e));
          else line("ok");
        } else {
          flock_view v{};
          v.l_type = type == "r" ? kReadLock : kWriteLock;
          v.l_start = static_cast<int32_t>(start);
          v.l_len = static_cast<int32_t>(length);
          v.l_pid = pid;
          r = ZanGetOrWaitForLock(f->handle, f->high, f->low, static_cast<uint32_t>(start),
                                  static_cast<uint32_t>(length), pid, cmd == "mlock", wait != 0, &v, &e);
          if (r < 0) err(static_cast<DWORD>(e));
          else line("ok");
        }
      } else if (cmd == "getlk" && i + 4 < argc) {
        LockedFile* f = file_of(argv[i + 1]);
        long long start, length;
        std::string type = argv[i + 4];
        bool good =
            f && c_number(argv[i + 2], &start) && c_number(argv[i + 3], &length) && (type == "r" || type == "w");
        i += 4;
        flock_view v{};
        int e = 0;
        if (!good) err(EINVAL);
        else if (ZanQueryLockType(f->high, f->low, static_cast<uint32_t>(start), static_cast<uint32_t>(length), pid, 0,
                                  &v, &e) < 0)
          line(e == 79 ? "ok none" : "err " + std::to_string(e));
        else
          line(std::string("ok ") + (v.l_type == kReadLock ? "r " : "w ") +
               std::to_string(static_cast<uint32_t>(v.l_start)) + " " + std::to_string(static_cast<uint32_t>(v.l_len)) +
               " " + std::to_string(v.l_pid));
      } else if (cmd == "readfile" && i + 3 < argc) {
        LockedFile* f = file_of(argv[i + 1]);
        long long start, length;
        bool good =
            f && c_number(argv[i + 2], &start) && c_number(argv[i + 3], &length) && length >= 0 && length < 65536;
        i += 3;
        if (!good) {
          err(EINVAL);
        } else {
          std::string buffer(static_cast<size_t>(length), '\0');
          OVERLAPPED ov = {};
          ov.Offset = static_cast<DWORD>(start);
          DWORD n = 0;
          if (!ReadFile(f->handle, buffer.data(), static_cast<DWORD>(length), &n, &ov)) err(GetLastError());
          else line("ok " + std::to_string(n));
        }
      } else if (cmd == "locks") {
        ZanProtectFlockResources();
        std::string text = "ok " + EnumList() + " sleepers=" + std::to_string(ZanFlockSleepers());
        ZanReleaseFlockResources();
        line(text);
      } else if (cmd == "interrupt" && has_arg) {
        long long target;
        HANDLE h = c_number(argv[++i], &target) ? OpenEventA(EVENT_MODIFY_STATE, FALSE, interrupt_name(target).c_str())
                                                : nullptr;
        if (!h) {
          err(GetLastError());
        } else {
          SetEvent(h);
          CloseHandle(h);
          line("ok");
        }
      } else if (cmd == "semundo") {
        line("ok " + ZanSemUndoText(pid));
      } else if (cmd == "msgdump" && has_arg) {
        long long id = 0;
        if (!c_number(argv[++i], &id)) err(EINVAL);
        else line(msq_dump(id));
      } else if (cmd == "stall") {
        ZanSetMsqStallHook(stalled);
        ZanSetSemStallHook(stalled);
        line("ok");
      } else if (cmd == "section") {
        line("ok " + std::to_string(ZanSharedMemorySize()) + " " + std::to_string(created));
      } else if (cmd == "slot") {
        if (slot < 0) err(ERROR_NOT_ENOUGH_QUOTA);
        else line("ok " + std::to_string(slot));
      } else if (cmd == "ptab") {
        std::string text = "ok";
        _SHARED_MEMORY* w = ZanRequestSharedMemoryAccess();
        for (uint32_t k = 0; k < w->MaxProcessesUsed && k < static_cast<uint32_t>(kProcessSlots); ++k)
          if (w->ProcessTable[k].Raise != 0)
            text += " " + std::to_string(k) + ":" + std::to_string(w->ProcessTable[k].pid);
        ZanReleaseSharedMemoryAccess();
        line(text);
      } else if ((cmd == "enter" || cmd == "leave" || cmd == "owner") && has_arg) {
        _GLOBAL_LOCAL_CRITICAL_SECTION* local = section_of(argv[++i]);
        if (!local) {
          err(GetLastError());
        } else if (cmd == "enter") {
          EnterGlobalCriticalSection(local);
          line("ok");
        } else if (cmd == "leave") {
          if (!owned_here(local)) {
            err(ERROR_NOT_OWNER);
          } else {
            LeaveGlobalCriticalSection(local);
            line("ok");
          }
        } else {
          line("ok " + std::to_string(WhoOwnsCriticalSection(local->GlobalPortion)));
        }
      } else if (cmd == "register" && has_arg) {
        long target;
        if (!number(argv[++i], 0x7FFFFFFF, &target)) err(EINVAL);
        else rpc_line(KernelRegisterProcess(static_cast<DWORD>(target), static_cast<DWORD>(pid), -1));
      } else if (cmd == "child" && i + 2 < argc) {
        long close_ms, end_ms;
        if (!number(argv[i + 1], 60000, &close_ms) || !number(argv[i + 2], 60000, &end_ms)) {
          err(EINVAL);
        } else {
          long child = start_tree_child(close_ms, end_ms);
          if (child < 0) err(GetLastError());
          else line("ok " + std::to_string(child));
        }
        i += 2;
      } else if (cmd == "shmset" && i + 4 < argc) {
        // The record written as any program that maps the section can.
        long long id = 0, mode = 0, nattch = 0, handle = 0;
        bool good = c_number(argv[i + 1], &id) && c_number(argv[i + 2], &mode) && c_number(argv[i + 3], &nattch) &&
                    c_number(argv[i + 4], &handle);
        i += 4;
        ZanEnterShmIdCS();
        ShmIdRecord* r = good ? shm_find(id) : nullptr;
        if (!r) {
          err(EINVAL);
        } else {
          r->mode = static_cast<uint32_t>(mode);
          r->shm_nattch = static_cast<uint16_t>(nattch);
          if (handle != 0) r->shm_handle = static_cast<uint32_t>(handle);
          line("ok");
        }
        ZanLeaveShmIdCS();
      } else if (cmd == "shmowner" && i + 2 < argc) {
        // The record's owner written as any program that maps the section can.
        long long id = 0, uid = 0;
        bool good = c_number(argv[i + 1], &id) && c_number(argv[i + 2], &uid);
        i += 2;
        ZanEnterShmIdCS();
        ShmIdRecord* r = good ? shm_find(id) : nullptr;
        if (!r) {
          err(EINVAL);
        } else {
          r->uid = static_cast<uint32_t>(uid);
          line("ok");
        }
        ZanLeaveShmIdCS();
      } else if (cmd == "closehandle" && has_arg) {
        long value;
        if (!number(argv[++i], 0x7FFFFFFF, &value)) err(EINVAL);
        else rpc_line(ZanCloseHandleInKernel(static_cast<DWORD>(value)));
      } else if (cmd == "shutdown") {
        rpc_line(KernelShutdown());
      } else if (cmd == "fmap") {
        int index = take_fmap_entry(slot);
        if (index < 0) err(ERROR_NOT_ENOUGH_QUOTA);
        else line("ok " + std::to_string(index));
      } else if (cmd == "refs" && has_arg) {
        long index;
        if (!number(argv[++i], kFileMaps - 1, &index)) {
          err(EINVAL);
        } else {
          _SHARED_MEMORY* w = ZanRequestSharedMemoryAccess();
          int32_t refs = w->ZanFm[index].ref_count;
          ZanReleaseSharedMemoryAccess();
          line("ok " + std::to_string(refs));
        }
      } else if (cmd == "sleep" && has_arg) {
        char* end = nullptr;
        errno = 0;
        long seconds = strtol(argv[++i], &end, 10);
        if (errno || *end || end == argv[i] || seconds < 0 || seconds > 3600) {
          err(EINVAL);
        } else {
          Sleep(static_cast<DWORD>(seconds) * 1000);
          line("ok");
        }
      } else {
        err(EINVAL);
      }
    } catch (const ZanWaitFailed& failure) {
      err(failure.error);
    }
  }

  // Sections still held are left before the slot goes.
  for (int id = 0; id < kGlobalSections; ++id) {
    if (!g_attached[id]) continue;
    while (owned_here(&g_sections[id])) LeaveGlobalCriticalSection(&g_sections[id]);
    DetachFromGlobalCriticalSection(&g_sections[id]);
  }
  // Its semaphore adjustments are taken back and its locks released, as the
  // runtime's exit does.
  if (slot >= 0) semexit(pid);
  ZanProcessLockCleanup(pid);
  for (auto& [path, f] : g_files) CloseHandle(f.handle);
  g_files.clear();
  ZanSetFlockInterruptEvent(nullptr);
  if (interrupt) CloseHandle(interrupt);
  if (slot >= 0) {
    // Open-file entries are dropped by their holder when it ends normally.
    uint32_t fds = std::min<uint32_t>(s->ProcessTable[slot].MaxFmapUsed, kMaxDescriptors);
    for (uint32_t d = 0; d < fds; ++d) ZanForceFreeFmapEntry(slot, static_cast<int>(d));
    ZanReleaseProcessTableEntry(slot, pid);
  }
  if (registered == RPC_S_OK) KernelDeregisterProcess(static_cast<DWORD>(pid));
  ZanTerminateSharedMemory();
  ShutdownEventSource();
  return 0;
}

}  // namespace ostrel::zan
