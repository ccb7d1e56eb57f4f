// Sections of the paging file: the table objects live in sync.cc
// (section_table.h); here are the calls and this process's list of views.
#include "platform/sync/section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/sync/handles.h"
#include "platform/sync/section_table.h"
#include "platform/sync/sync_broker.h"

namespace ostrel {
namespace {

struct View {
  SectionHold hold;
  size_t length = 0;
  bool writable = false;
};

// The list's lock, which every fork takes and releases, on the fork's page
// rather than in a heap block of its own.
std::mutex g_views_lock OSTREL_FORK_LOCK;
std::mutex& views_lock() { return g_views_lock; }
std::map<uintptr_t, View>& views() {
  static auto* m = new std::map<uintptr_t, View>;
  return *m;
}
std::atomic<bool> g_process_ending OSTREL_FORK_STATE{false};

size_t page_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

constexpr DWORD kAllocationGranularity = SYSTEM_ALLOCATION_GRANULARITY;

// The mapping of this process that holds address a, from the kernel's list
// of mappings.
}  // namespace

HANDLE CreateFileMappingA(HANDLE file, SECURITY_ATTRIBUTES* sa, DWORD protect, DWORD size_high, DWORD size_low,
                          const char* name) {
  if (platform_should_fail("CreateFileMappingA")) return nullptr;
  if (file != nullptr && file != INVALID_HANDLE_VALUE) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if ((protect & 0xFF) != PAGE_READWRITE && (protect & 0xFF) != PAGE_READONLY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
  // A process of another user finds the owner's side's sections through
  // the broker first.
  HANDLE b;
  if (sync_broker_named(kBrokerSection, name, FILE_MAP_ALL_ACCESS, &b)) {
    if (b) SetLastError(ERROR_ALREADY_EXISTS);
    return b;
  }
  HANDLE h = sync_section_create(name, size, FILE_MAP_ALL_ACCESS, sa);
  if (h && sa && sa->bInheritHandle) {
    DWORD error = GetLastError();
    SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetLastError(error);
  }
  return h;
}

HANDLE OpenFileMappingA(DWORD access, BOOL inherit, const char* name) {
  HANDLE h = sync_section_open(name, access);
  // A process that cannot reach the drive root's table, or does not find
  // the name in it, asks the broker (when one is set) for a section that
  // another user shared with it.
  if (!h && name && (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_ACCESS_DENIED)) {
    DWORD error = GetLastError();
    h = sync_broker_open(kBrokerSection, name, access);
    if (!h && GetLastError() == ERROR_NOT_SUPPORTED) SetLastError(error);
  }
  if (h && inherit) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return h;
}

void* MapViewOfFileEx(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes, void* base) {
  if (platform_should_fail("MapViewOfFileEx")) return nullptr;
  uint64_t offset = (static_cast<uint64_t>(offset_high) << 32) | offset_low;
  if (offset % kAllocationGranularity != 0 || (base && reinterpret_cast<uintptr_t>(base) % page_size() != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  View view;
  if (!sync_section_hold(mapping, &view.hold)) return nullptr;
  if (offset >= view.hold.size || (bytes && bytes > view.hold.size - offset)) {
    sync_section_unhold(view.hold);
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  view.length = bytes ? bytes : static_cast<size_t>(view.hold.size - offset);
  bool writable = (access & (FILE_MAP_WRITE | FILE_MAP_COPY)) != 0;
  view.writable = writable;
  // A section held by a descriptor is mapped from the hold's own, which
  // stays open with the view: no copy to make and close again.
  bool own_fd = view.hold.fd < 0;
  int fd = own_fd ? sync_section_open_file(view.hold, writable) : view.hold.fd;
  if (fd < 0) {
    DWORD error = GetLastError();
    sync_section_unhold(view.hold);
    SetLastError(error);
    return nullptr;
  }
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  int flags = (access & FILE_MAP_COPY) && !(access & FILE_MAP_WRITE) ? MAP_PRIVATE : MAP_SHARED;
  if (base) flags |= MAP_FIXED_NOREPLACE;
  void* p = mmap(base, view.length, prot, flags, fd, static_cast<off_t>(offset));
  int err = errno;
  if (own_fd) close(fd);
  if (p == MAP_FAILED || (base && p != base)) {
    // A range that is taken (or a kernel that ignored the wish) is an
    // invalid address, as for the platform's own views.
    if (p != MAP_FAILED) munmap(p, view.length);
    if (p != MAP_FAILED || err == EEXIST) SetLastError(ERROR_INVALID_ADDRESS);
    else set_last_error_from_errno(err);
    sync_section_unhold(view.hold);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(views_lock());
  views()[reinterpret_cast<uintptr_t>(p)] = std::move(view);
  return p;
}

// process_fork (fork.cc): the list is not copied while another thread
// changes it, and each view the child finds counts as its hold.
void section_views_fork_prepare() { views_lock().lock(); }
void section_views_fork_parent() { views_lock().unlock(); }
void section_views_after_fork() {
  views_lock().unlock();
  std::lock_guard<std::mutex> g(views_lock());
  for (auto& [base, view] : views()) sync_section_rehold(view.hold);
}

void* MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes) {
  return MapViewOfFileEx(mapping, access, offset_high, offset_low, bytes, nullptr);
}

BOOL UnmapViewOfFile(const void* base) {
  if (platform_should_fail("UnmapViewOfFile")) return FALSE;
  View view;
  {
    std::lock_guard<std::mutex> g(views_lock());
    auto it = views().find(reinterpret_cast<uintptr_t>(base));
    if (it == views().end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(it->second);
    views().erase(it);
  }
  if (!g_process_ending.load(std::memory_order_relaxed)) munmap(const_cast<void*>(base), view.length);
  sync_section_unhold(view.hold);
  return TRUE;
}

void section_views_process_ending() { g_process_ending.store(true, std::memory_order_relaxed); }

void section_for_each_view_hold(void (*fn)(const SectionHold& hold, void* context), void* context) {
  std::lock_guard<std::mutex> g(views_lock());
  for (const auto& [base, view] : views()) fn(view.hold, context);
}

bool section_view_query(uintptr_t a, MEMORY_BASIC_INFORMATION* info) {
  std::lock_guard<std::mutex> g(views_lock());
  auto it = views().upper_bound(a);
  if (it == views().begin() || a >= std::prev(it)->first + std::prev(it)->second.length) return false;
  --it;
  uintptr_t page = a & ~(static_cast<uintptr_t>(page_size()) - 1);
  uintptr_t end = it->first + ((it->second.length + page_size() - 1) & ~(page_size() - 1));
  *info = MEMORY_BASIC_INFORMATION{};
  info->BaseAddress = reinterpret_cast<void*>(page);
  info->AllocationBase = reinterpret_cast<void*>(it->first);
  info->AllocationProtect = it->second.writable ? PAGE_READWRITE : PAGE_READONLY;
  info->RegionSize = end - page;
  info->State = MEM_COMMIT;
  info->Protect = info->AllocationProtect;
  info->Type = MEM_MAPPED;
  return true;
}

BOOL SetHandleInformation(HANDLE handle, DWORD mask, DWORD flags) {
  if (platform_should_fail("SetHandleInformation")) return FALSE;
  HandleInfo info;
  if (!handle_lookup(handle, &info)) return FALSE;
  info.flags = (info.flags & ~mask) | (flags & mask);
  // A descriptor's inheritance is its close-on-exec flag (platform/process/inherit.h).
  if ((mask & HANDLE_FLAG_INHERIT) && info.fd >= 0 &&
      (info.kind == HandleKind::kFile || info.kind == HandleKind::kCustom) &&
      fcntl(info.fd, F_SETFD, (flags & HANDLE_FLAG_INHERIT) ? 0 : FD_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return handle_update(handle, info) ? TRUE : FALSE;
}

BOOL GetHandleInformation(HANDLE handle, DWORD* flags) {
  HandleInfo info;
  if (!handle_lookup(handle, &info)) return FALSE;
  *flags = info.flags;
  return TRUE;
}

}  // namespace ostrel
