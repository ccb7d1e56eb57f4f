// The transfer zone. Each image registers its kinds of state at attach;
// the image that exec replaces writes them into "ZanTransferZone<pid>" and
// the new image reads them into its own registrations.
//
// Here exec keeps the host process, so the writer is the old image itself,
// right before the exec, and the reader the new image at its child-watcher
// start; they never run at once and the two pacing semaphores of a
// separate writer process are not needed. The writer keeps its zone
// object: its handles go with the old image, while the objects stay held by
// the process (the same pid and start time) until the new image has opened
// them by name and read them; then the new image ends the holds the old
// image left (handle_end_replaced_holds at attach), so the zone is gone
// once read and a chain of execs keeps no zone of an earlier image.
#include "emulation/runtime/zan_transfer.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/process/memory.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventNoZone = 0xC0000FA4;
constexpr DWORD kEventWriteFailed = 0xC0000FF5;
constexpr DWORD kEventReadFailed = 0xC0000FF6;

std::vector<ZanTransferItem>& hand_over_list() {
  static auto* list = new std::vector<ZanTransferItem>;
  return *list;
}
std::vector<ZanTransferItem>& second_list() {
  static auto* list = new std::vector<ZanTransferItem>;
  return *list;
}
std::vector<ZanTransferItem>& list_of(int flags) {
  return (flags & kTransferSecond) ? second_list() : hand_over_list();
}

uint32_t size_of(const ZanTransferItem& item) {
  if (item.size != kTransferSizeFromRoutine) return item.size;
  return item.size_of ? item.size_of(&item) : 0;
}

// The zone of the current transfer (one at a time in a process).
TransferZone* g_zone = nullptr;

}  // namespace

// ---- synchronisation objects ------------------------------------------

SyncObject::~SyncObject() {
  if (handle_) CloseHandle(handle_);
}

SyncObject::SyncObject(const SyncObject& other)
    : existed_(other.existed_), inheritable_(other.inheritable_) {
  HANDLE copy = other.handle_ ? sync_duplicate_local(other.handle_) : nullptr;
  if (copy) {
    handle_ = copy;
    valid_ = true;
    SetInheritance(other.inheritable_);
  }
}

void SyncObject::Created(HANDLE h) {
  existed_ = GetLastError() == ERROR_ALREADY_EXISTS;
  handle_ = h;
  valid_ = h != nullptr;
  if (valid_) SetInheritance(false);
}

bool SyncObject::Wait(DWORD timeout) {
  DWORD r = WaitForSingleObject(handle_, timeout);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0;
}

bool SyncObject::SetInheritance(bool inheritable) {
  if (!valid_) return false;
  // The same handle with the new inheritance (here a flag of the handle).
  if (!SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, inheritable ? HANDLE_FLAG_INHERIT : 0)) return false;
  inheritable_ = inheritable;
  return true;
}

SyncSemaphore::SyncSemaphore(const char* name, long maximum, long initial) {
  HANDLE h = CreateSemaphoreA(nullptr, initial, maximum, name);
  Created(h);
}

long SyncSemaphore::Release() {
  LONG previous = 0;
  return ReleaseSemaphore(handle_, 1, &previous) ? previous : -1;
}

SyncMutex::SyncMutex(const char* name, bool initially_owned) {
  HANDLE h = CreateMutexA(nullptr, initially_owned ? TRUE : FALSE, name);
  Created(h);
}

long SyncMutex::Release() { return ReleaseMutex(handle_) ? 1 : 0; }

SyncSection::SyncSection(uint32_t size, const char* name) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
  handle_ = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, size, name);
  existed_ = GetLastError() == ERROR_ALREADY_EXISTS;
  if (!handle_) return;
  view_ = MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, 0);
  valid_ = view_ != nullptr;
}

SyncSection::~SyncSection() {
  if (view_) UnmapViewOfFile(view_);
  if (handle_) CloseHandle(handle_);
}

// ---- registration and zones ---------------------------------------------

void ZanTransferRegister(const ZanTransferItem& item, int flags) {
  if (flags & kTransferHandOver) hand_over_list().push_back(item);
  if (flags & kTransferSecond) second_list().push_back(item);
}

uint32_t ZanTransferZoneSize(int flags) {
  const std::vector<ZanTransferItem>& list = list_of(flags);
  uint32_t size = 4 + 4 * static_cast<uint32_t>(list.size());
  for (const ZanTransferItem& item : list) size += size_of(item);
  return size;
}

void ZanTransferReset() {
  hand_over_list().clear();
  second_list().clear();
}

TransferZone::TransferZone(const char* name, int flags) : flags_(flags) {
  snprintf(name_, sizeof name_, "%s", name);
  char object[80];
  snprintf(object, sizeof object, "%sMutex", name_);
  mutex_ = new SyncMutex(object, false);
  snprintf(object, sizeof object, "%sBuffer", name_);
  section_ = new SyncSection(ZanTransferZoneSize(flags), object);
}

TransferZone::~TransferZone() {
  delete section_;
  delete mutex_;
}

bool TransferZone::IsValid() const { return mutex_->IsValid() && section_->IsValid(); }

int TransferZone::Write() {
  if (!IsValid() || !mutex_->Wait(INFINITE)) return 0;
  const std::vector<ZanTransferItem>& list = list_of(flags_);
  auto* base = static_cast<uint8_t*>(section_->View());
  uint32_t n = static_cast<uint32_t>(list.size());
  memcpy(base, &n, 4);
  for (uint32_t i = 0; i < n; ++i) memcpy(base + 4 + 4 * i, &list[i].id, 4);
  uint8_t* data = base + 4 + 4 * n;
  int ok = 1;
  for (const ZanTransferItem& item : list) {
    if (!item.save || !item.save(data)) {
      ok = 0;
      break;
    }
    data += size_of(item);
  }
  mutex_->Release();
  return ok;
}

int TransferZone::Read() {
  if (!IsValid() || !mutex_->Wait(INFINITE)) return 0;
  const std::vector<ZanTransferItem>& list = list_of(flags_);
  auto* base = static_cast<const uint8_t*>(section_->View());
  uint32_t n = 0;
  memcpy(&n, base, 4);
  // A zone with more ids than this image registered holds one it does not
  // know, where the reading stops: no id beyond that one is looked at.
  uint32_t known = static_cast<uint32_t>(list.size()) + 1;
  int ok = 1;
  const uint8_t* data = base + 4 + 4 * static_cast<size_t>(n);
  for (uint32_t i = 0; ok && i < n && i < known; ++i) {
    uint32_t id = 0;
    memcpy(&id, base + 4 + 4 * i, 4);
    const ZanTransferItem* item = nullptr;
    for (const ZanTransferItem& candidate : list)
      if (candidate.id == id) {
        item = &candidate;
        break;
      }
    if (!item || !item->restore || !item->restore(data)) {
      ok = 0;
      break;
    }
    data += size_of(*item);
  }
  if (n >= known) ok = 0;
  mutex_->Release();
  return ok;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanTransferZoneWrite(int hand_over, int writer_pid, int reader_pid) {
  (void)reader_pid;
  int flags = hand_over ? kTransferHandOver : kTransferSecond;
  char name[64];
  snprintf(name, sizeof name, "ZanTransferZone%d", writer_pid);
  delete g_zone;
  g_zone = new TransferZone(name, flags);
  if (!g_zone->IsValid()) {
    ZAN_LOG_EVENT(kEventNoZone, kLogString, "TransferZone");
    delete g_zone;
    g_zone = nullptr;
    return 0;
  }
  if (!g_zone->Write()) {
    ZAN_LOG_EVENT(kEventWriteFailed, kLogInt, writer_pid);
    return 0;
  }
  // Kept: the reader opens the objects by name after the exec.
  return 1;
}

int ZanTransferZoneRead(int hand_over, int writer_pid, int reader_pid) {
  int flags = hand_over ? kTransferHandOver : kTransferSecond;
  char name[64];
  snprintf(name, sizeof name, "ZanTransferZone%d", writer_pid);
  char section[80];
  snprintf(section, sizeof section, "%sBuffer", name);
  // Only a zone that its writer left is read: a fresh one would read as
  // zeros.
  HANDLE existing = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, section);
  if (!existing) {
    ZAN_LOG_EVENT(kEventReadFailed, kLogInt, reader_pid);
    return 0;
  }
  delete g_zone;
  g_zone = new TransferZone(name, flags);
  CloseHandle(existing);
  int ok = g_zone->IsValid() ? g_zone->Read() : 0;
  if (!g_zone->IsValid()) ZAN_LOG_EVENT(kEventNoZone, kLogString, "TransferZone");
  if (!ok) ZAN_LOG_EVENT(kEventReadFailed, kLogInt, reader_pid);
  delete g_zone;
  g_zone = nullptr;
  return ok;
}

}  // extern "C"
