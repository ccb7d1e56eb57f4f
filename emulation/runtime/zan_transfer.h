// The transfer zone: blocks of process-local state carried from one image
// to the next through a named paging-file section, and the small wrappers
// of synchronisation objects and sections it is built from.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

namespace ostrel::zan {

// A kind of state registered for transfer. size 0xFFFFFFFF: ask size_of.
// save and restore return non-zero on success; a missing routine fails.
struct ZanTransferItem {
  uint32_t size;
  uint32_t id;
  int (*save)(void* at);
  int (*restore)(const void* at);
  uint32_t (*size_of)(const ZanTransferItem* item);
};

constexpr uint32_t kTransferSizeFromRoutine = 0xFFFFFFFFu;
constexpr int kTransferHandOver = 1;  // flag bit 0: the hand-over list
constexpr int kTransferSecond = 2;    // flag bit 1: the second list

class SyncObject {
 public:
  virtual ~SyncObject();
  // True when the wait returned with the object signalled or abandoned.
  bool Wait(DWORD timeout);
  virtual long Release() = 0;
  bool IsValid() const { return valid_; }
  bool AlreadyExisted() const { return existed_; }
  bool IsInheritable() const { return inheritable_; }
  bool MakeInheritable() { return SetInheritance(true); }
  bool MakeNonInheritable() { return SetInheritance(false); }
  HANDLE Handle() const { return handle_; }

 protected:
  SyncObject() = default;
  SyncObject(const SyncObject& other);
  SyncObject& operator=(const SyncObject&) = delete;
  // Records the creation's result; the handle is made non-inheritable.
  void Created(HANDLE h);
  HANDLE handle_ = nullptr;
  bool existed_ = false;
  bool valid_ = false;
  bool inheritable_ = false;

 private:
  bool SetInheritance(bool inheritable);
};

class SyncSemaphore : public SyncObject {
 public:
  SyncSemaphore(const char* name, long maximum, long initial);
  SyncSemaphore(const SyncSemaphore& other) = default;
  // Releases one count; the previous count, -1 on failure.
  long Release() override;
};

class SyncMutex : public SyncObject {
 public:
  SyncMutex(const char* name, bool initially_owned);
  SyncMutex(const SyncMutex& other) = default;
  long Release() override;
};

class SyncSection {
 public:
  SyncSection(uint32_t size, const char* name);
  ~SyncSection();
  SyncSection(const SyncSection&) = delete;
  SyncSection& operator=(const SyncSection&) = delete;
  bool IsValid() const { return valid_; }
  bool AlreadyExisted() const { return existed_; }
  void* View() const { return view_; }

 private:
  HANDLE handle_ = nullptr;
  void* view_ = nullptr;
  bool valid_ = false;
  bool existed_ = false;
};

// The registration lists (flags: kTransferHandOver and/or kTransferSecond).
void ZanTransferRegister(const ZanTransferItem& item, int flags);
// 4 + 4 x items + the items' sizes of the list flags selects.
uint32_t ZanTransferZoneSize(int flags);
// Forgets every registration (library unload, tests).
void ZanTransferReset();

// One zone: its mutex and section, named after the zone name.
class TransferZone {
 public:
  TransferZone(const char* name, int flags);
  ~TransferZone();
  TransferZone(const TransferZone&) = delete;
  TransferZone& operator=(const TransferZone&) = delete;
  bool IsValid() const;
  // 1 when every item was saved (restored), else 0.
  int Write();
  int Read();

 private:
  int flags_;
  char name_[64];
  SyncMutex* mutex_ = nullptr;
  SyncSection* section_ = nullptr;
};

}  // namespace ostrel::zan

extern "C" {
// The two sides of a transfer under the writer's pid (hand-over 1: the
// hand-over list); 1 success, 0 failure (with its event).
int ZanTransferZoneWrite(int hand_over, int writer_pid, int reader_pid);
int ZanTransferZoneRead(int hand_over, int writer_pid, int reader_pid);
}
