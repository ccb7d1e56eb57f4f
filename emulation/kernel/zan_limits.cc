// Limits readers of the four pool families.
#include "emulation/kernel/zan_limits.h"

#include "emulation/kernel/zan_eventlog.h"
#include "platform/base/error.h"
#include "platform/system/registry.h"

namespace ostrel::zan {
namespace {

constexpr SemInfo kSemDefaults = {30, 10, 255, 30, 255, 100, 10, 396, 32767, 16384};
constexpr MsgInfo kMsgDefaults = {100, 8192, 8192, 50, 8, 50, 1024, 0};

constexpr uint32_t kLockNodesDefault = 255, kWaitNodesDefault = 10, kShmIdsDefault = 100;

SemInfo g_sem = kSemDefaults;
MsgInfo g_msg = kMsgDefaults;
uint32_t g_max_lock_nodes = kLockNodesDefault;
uint32_t g_max_wait_nodes = kWaitNodesDefault;
uint32_t g_max_shm_ids = kShmIdsDefault;

// The 13 values and their defaults, as the installation writes them.
struct DefaultValue {
  const char* name;
  uint32_t value;
};
constexpr DefaultValue kDefaultValues[] = {
    {"Message Queue Identifiers", kMsgDefaults.msgmni},
    {"Bytes per Queue", kMsgDefaults.msgmnb},
    {"Max message size", kMsgDefaults.msgmax},
    {"Messages in the system", kMsgDefaults.msgtql},
    {"Semaphore Identifiers", kSemDefaults.semmni},
    {"Semaphores in the system", kSemDefaults.semmns},
    {"SemUndo entries", kSemDefaults.semmnu},
    {"Semaphores per Identifier", kSemDefaults.semmsl},
    {"Operations per semop call", kSemDefaults.semopm},
    {"Undo entries per process", kSemDefaults.semume},
    {"Shared Memory Identifiers", kShmIdsDefault},
    {"File locks in the system", kLockNodesDefault},
    {"Processes that can sleep for locks", kWaitNodesDefault},
};

constexpr uint32_t kEventRegistry = 0xC0000FCDu;

// One limit: ceiling on the value itself (0: none) and the record size
// its pool multiplies it by.
struct Limit {
  const char* name;
  uint32_t ceiling;
  uint64_t record;
};

// The key of the limits; null when it cannot be opened.
HKEY open_key() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKernelKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

// Reads one limit into *value when present and acceptable.
template <typename T>
void read_limit(HKEY key, const Limit& limit, T* value) {
  DWORD v = 0, type = 0, size = sizeof v;
  if (RegQueryValueExA(key, limit.name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS)
    return;
  bool ok = type == REG_DWORD && size == sizeof v && v <= 0x7FFFFFFFu;
  if (ok && limit.ceiling && v > limit.ceiling) ok = false;
  if (ok && static_cast<uint64_t>(v) * limit.record > 0xFFFFFFFFull) ok = false;
  if (!ok) {
    ZAN_LOG_EVENT(kEventRegistry, kLogString, limit.name, kLogInt, static_cast<int>(v));
    return;
  }
  *value = static_cast<T>(v);
}

}  // namespace

int ZanInitSemLimitsFromRegistry() {
  g_sem = kSemDefaults;
  HKEY key = open_key();
  if (!key) return 0;
  read_limit(key, {"Semaphore Identifiers", kMaxIpcIdentifiers, kSemIdSize}, &g_sem.semmni);
  read_limit(key, {"Semaphores in the system", 0, kSemaphoreSize}, &g_sem.semmns);
  read_limit(key, {"SemUndo entries", 0, kSemUndoSize}, &g_sem.semmnu);
  read_limit(key, {"Semaphores per Identifier", 0, 1}, &g_sem.semmsl);
  read_limit(key, {"Operations per semop call", 0, 1}, &g_sem.semopm);
  // The undo pool takes semume x semmnu records.
  read_limit(key, {"Undo entries per process", 0, static_cast<uint64_t>(g_sem.semmnu) * kUndoSize}, &g_sem.semume);
  RegCloseKey(key);
  return 1;
}

int ZanInitMsqLimitsFromRegistry() {
  g_msg = kMsgDefaults;
  HKEY key = open_key();
  if (!key) return 0;
  read_limit(key, {"Message Queue Identifiers", kMaxIpcIdentifiers, kMsqIdSize}, &g_msg.msgmni);
  read_limit(key, {"Bytes per Queue", 0, 1}, &g_msg.msgmnb);
  read_limit(key, {"Max message size", 0, 1}, &g_msg.msgmax);
  read_limit(key, {"Messages in the system", 0, kMsgSize}, &g_msg.msgtql);
  RegCloseKey(key);
  return 1;
}

int ZanInitFlockLimitsFromRegistry() {
  g_max_lock_nodes = kLockNodesDefault;
  g_max_wait_nodes = kWaitNodesDefault;
  HKEY key = open_key();
  if (!key) return 0;
  read_limit(key, {"File locks in the system", 0, kLockNodeSize}, &g_max_lock_nodes);
  read_limit(key, {"Processes that can sleep for locks", 0, kWaitNodeSize}, &g_max_wait_nodes);
  RegCloseKey(key);
  return 1;
}

int ZanInitShmLimitsFromRegistry() {
  g_max_shm_ids = kShmIdsDefault;
  HKEY key = open_key();
  if (!key) return 0;
  read_limit(key, {"Shared Memory Identifiers", kMaxShmIdentifiers, kShmIdSize}, &g_max_shm_ids);
  RegCloseKey(key);
  return 1;
}

int ZanInstallLimitsKey() {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKernelKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  for (const DefaultValue& d : kDefaultValues) {
    if (rc != ERROR_SUCCESS) break;
    // A value that is there, whatever it holds, is the administrator's.
    if (RegQueryValueExA(key, d.name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) continue;
    DWORD v = d.value;
    rc = RegSetValueExA(key, d.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  if (key) RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return 0;
  }
  return 1;
}

const SemInfo& ZanTmpSemInfo() { return g_sem; }
const MsgInfo& ZanTmpMsgInfo() { return g_msg; }

void ZanGetSemResourceSizes(uint32_t* semid_pool, uint32_t* semaphore_pool, uint32_t* semundo_pool,
                            uint32_t* undo_pool) {
  *semid_pool = static_cast<uint32_t>(g_sem.semmni) * kSemIdSize;
  *semaphore_pool = static_cast<uint32_t>(g_sem.semmns) * kSemaphoreSize;
  *semundo_pool = static_cast<uint32_t>(g_sem.semmnu) * kSemUndoSize;
  *undo_pool = static_cast<uint32_t>(g_sem.semmnu) * static_cast<uint32_t>(g_sem.semume) * kUndoSize;
}

void ZanGetUndoPoolIndexSizes(uint32_t* semundo_index, uint32_t* undo_index) {
  *semundo_index = static_cast<uint32_t>(g_sem.semmnu) * 4;
  *undo_index = static_cast<uint32_t>(g_sem.semmnu) * static_cast<uint32_t>(g_sem.semume) * 4;
}

void ZanGetMsqResourceSizes(uint32_t* msqid_pool, uint32_t* msg_pool, uint32_t* msg_index) {
  *msqid_pool = static_cast<uint32_t>(g_msg.msgmni) * kMsqIdSize;
  *msg_pool = static_cast<uint32_t>(g_msg.msgtql) * kMsgSize;
  *msg_index = static_cast<uint32_t>(g_msg.msgtql) * 4;
}

void ZanGetFlockResourceSizes(uint32_t* max_lock_nodes, uint32_t* max_wait_nodes, uint32_t* lock_pool,
                              uint32_t* wait_pool) {
  *max_lock_nodes = g_max_lock_nodes;
  *max_wait_nodes = g_max_wait_nodes;
  *lock_pool = g_max_lock_nodes * kLockNodeSize;
  *wait_pool = g_max_wait_nodes * kWaitNodeSize;
}

void ZanGetShmResourceSizes(uint32_t* max_ids, uint32_t* shm_pool) {
  *max_ids = g_max_shm_ids;
  *shm_pool = g_max_shm_ids * kShmIdSize;
}

}  // namespace ostrel::zan
