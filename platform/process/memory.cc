// Reserved and committed ranges of this process, and the description of any
// process's address space from /proc/PID/maps.
#include "platform/base/forklock.h"
#include "platform/process/memory.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/base/error.h"
#include "platform/base/largetable.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

constexpr size_t kGranularity = 0x10000;
constexpr int kReservations = 1024;
// The large page of the processors the system runs on (x86-64 and arm64 with
// 4 KiB pages: a page table's 512 pages).
constexpr size_t kLargePage = 2u << 20;
constexpr uintptr_t kAddressLimit = 0x7FFFFFFFF000ull;

// Page words kept in the reservation's own slot: a heap that a start makes
// commits a few dozen pages of its reservation at most.
constexpr size_t kInlineWords = 64;

// One reservation: its range and one protection word per page (0 while the
// page is only reserved). The words of the first kInlineWords pages live in
// the slot; once a page beyond them is committed, every word moves to a
// mapping of their own (pages), made then.
struct Reservation {
  char* base;
  size_t size;
  DWORD protect;
  uint16_t* pages;  // null while the words fit in the slot
  size_t pages_bytes;
  // Page words from here on were never written (every page only reserved):
  // a query reads no further, so a large reservation's words are not
  // faulted in to find the end of a reserved run.
  size_t written_end;
  uint16_t inline_pages[kInlineWords];
};

// The first slots, those a program's start takes (its three heaps), lie
// among the small variables, which a start makes present together; the
// others in the large table, whose pages a start never reaches.
constexpr int kFirstReservations = 4;
Reservation g_first_reservations[kFirstReservations];
OSTREL_LARGE_TABLE Reservation g_more_reservations[kReservations - kFirstReservations];

Reservation& reservation(int i) {
  return i < kFirstReservations ? g_first_reservations[i] : g_more_reservations[i - kFirstReservations];
}
// No reservation lives at this slot or above: a query of an address in no
// reservation (a view, a stack) reads the few slots in use, not the whole
// table.
int g_reservations_high = 0;
pthread_mutex_t g_lock OSTREL_FORK_LOCK = PTHREAD_MUTEX_INITIALIZER;

size_t page_size() {
  static size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

uintptr_t round_down(uintptr_t v, size_t unit) { return v & ~(static_cast<uintptr_t>(unit) - 1); }
uintptr_t round_up(uintptr_t v, size_t unit) { return round_down(v + unit - 1, unit); }

int prot_of(DWORD protect) {
  switch (protect & 0xFF) {
    case PAGE_NOACCESS: return PROT_NONE;
    case PAGE_READONLY: return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY: return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE: return PROT_EXEC;
    case PAGE_EXECUTE_READ: return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY: return PROT_READ | PROT_WRITE | PROT_EXEC;
    default: return -1;
  }
}

Reservation* find(const void* address) {
  auto a = reinterpret_cast<const char*>(address);
  for (int i = 0; i < g_reservations_high; ++i) {
    Reservation& r = reservation(i);
    if (r.base && a >= r.base && a < r.base + r.size) return &r;
  }
  return nullptr;
}

// The word of page i (0 beyond what was ever written).
uint16_t page_word(const Reservation* r, size_t i) {
  if (i >= r->written_end) return 0;
  return r->pages ? r->pages[i] : r->inline_pages[i];
}

// The words of a reservation whose pages below end are about to be
// written: the slot's while they hold them, else the mapping (made on the
// first need, with the slot's words copied in). Null when it cannot be made.
uint16_t* page_words(Reservation* r, size_t end) {
  if (r->pages) return r->pages;
  if (end <= kInlineWords) return r->inline_pages;
  size_t words = r->size / page_size();
  size_t bytes = round_up(words * sizeof(uint16_t), page_size());
  void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  r->pages = static_cast<uint16_t*>(pages);
  r->pages_bytes = bytes;
  size_t known = r->written_end < kInlineWords ? r->written_end : kInlineWords;
  memcpy(r->pages, r->inline_pages, known * sizeof(uint16_t));
  return r->pages;
}

// Gives back a reservation's range and its words, and frees its slot.
void drop(Reservation* r) {
  munmap(r->base, r->size);
  if (r->pages) munmap(r->pages, r->pages_bytes);
  *r = {};
}

struct Locked {
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
};

void* reserve(void* address, size_t size, DWORD protect) {
  size = round_up(size, page_size());
  char* base = nullptr;
  if (address) {
    void* want = reinterpret_cast<void*>(round_down(reinterpret_cast<uintptr_t>(address), kGranularity));
    void* got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED || got != want) {
      if (got != MAP_FAILED) munmap(got, size);
      SetLastError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    base = static_cast<char*>(got);
  } else {
    // A reservation of whole huge pages is placed on a huge-page boundary
    // by the kernels that align large anonymous mappings, a granule
    // boundary too; one of whole granules most often lands right below
    // another reservation, on a granule boundary as well: either is taken
    // as it comes, with nothing to trim.
    if (size % kGranularity == 0) {
      void* got = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (got != MAP_FAILED && reinterpret_cast<uintptr_t>(got) % kGranularity == 0) {
        base = static_cast<char*>(got);
      } else if (got != MAP_FAILED) {
        // Placed at the top of a gap between other mappings, below a page
        // boundary: the gap most often goes on below, so the same range
        // moved down to the granule boundary is free, and taking it costs
        // one call where a granule more and its trim cost three.
        munmap(got, size);
        void* want = reinterpret_cast<void*>(round_down(reinterpret_cast<uintptr_t>(got), kGranularity));
        got = mmap(want, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == want) base = static_cast<char*>(got);
        else if (got != MAP_FAILED) munmap(got, size);
      }
    }
  }
  if (!base) {
    // Over-map by one granule and trim to an aligned start.
    void* got = mmap(nullptr, size + kGranularity, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (got == MAP_FAILED) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    auto start = reinterpret_cast<uintptr_t>(got);
    uintptr_t aligned = round_up(start, kGranularity);
    if (aligned > start) munmap(got, aligned - start);
    uintptr_t end = start + size + kGranularity;
    if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
    base = reinterpret_cast<char*>(aligned);
  }
  int index = 0;
  while (index < kReservations && reservation(index).base) ++index;
  if (index == kReservations) {
    munmap(base, size);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Reservation* slot = &reservation(index);
  *slot = {};
  slot->base = base;
  slot->size = size;
  slot->protect = protect;
  if (index >= g_reservations_high) g_reservations_high = index + 1;
  return base;
}

// Commits the pages holding [address, address + size); those of the first
// ready bytes are made present now rather than at their first write.
bool commit(char* address, size_t size, DWORD protect, size_t ready = 0) {
  int prot = prot_of(protect);
  Reservation* r = find(address);
  uintptr_t start = round_down(reinterpret_cast<uintptr_t>(address), page_size());
  uintptr_t end = round_up(reinterpret_cast<uintptr_t>(address) + (size ? size : 1), page_size());
  if (prot < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!r || end > reinterpret_cast<uintptr_t>(r->base + r->size)) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return false;
  }
  size_t first = (start - reinterpret_cast<uintptr_t>(r->base)) / page_size();
  size_t written = (end - reinterpret_cast<uintptr_t>(r->base)) / page_size();
  // The words first: a commit that cannot record its pages changes nothing.
  uint16_t* words = page_words(r, written);
  if (!words) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  uintptr_t ready_end = ready ? round_up(reinterpret_cast<uintptr_t>(address) + ready, page_size()) : start;
  if (ready_end > end) ready_end = end;
  // Pages from written_end on were never committed: nothing in them can
  // have been written, so the ready part is mapped afresh, present, in the
  // call that commits it (with the reservation's own flags, so the memory
  // is accounted as a commit of it would be). The rest is committed first,
  // so that a failure of the mapping leaves only pages never written to
  // take back.
  if (ready_end > start && first >= r->written_end) {
    if (ready_end < end && mprotect(reinterpret_cast<void*>(ready_end), end - ready_end, prot) != 0) {
      set_last_error_from_errno(errno);
      return false;
    }
    void* got = mmap(reinterpret_cast<void*>(start), ready_end - start, prot,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED | MAP_POPULATE, -1, 0);
    if (got == MAP_FAILED) {
      int error = errno;
      // The range stays reserved: a kernel that let it go on the failure
      // gets it back here, one that kept it refuses this.
      void* back = mmap(reinterpret_cast<void*>(start), ready_end - start, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
      if (back != MAP_FAILED && back != reinterpret_cast<void*>(start)) munmap(back, ready_end - start);
      if (ready_end < end) mprotect(reinterpret_cast<void*>(ready_end), end - ready_end, PROT_NONE);
      set_last_error_from_errno(error);
      return false;
    }
  } else {
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
      set_last_error_from_errno(errno);
      return false;
    }
    // Pages committed before keep what they hold: only made present.
    if (ready_end > start) madvise(reinterpret_cast<void*>(start), ready_end - start, MADV_POPULATE_WRITE);
  }
  for (size_t i = first; i < written; ++i) words[i] = static_cast<uint16_t>(protect);
  if (written > r->written_end) r->written_end = written;
  return true;
}

// Reads a maps listing line by line without the C heap.
struct MapsReader {
  int fd;
  char buf[4096];
  size_t len = 0, pos = 0;
  explicit MapsReader(int pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/maps", pid);
    fd = open(path, O_RDONLY | O_CLOEXEC);
  }
  ~MapsReader() {
    if (fd >= 0) close(fd);
  }
  bool line(char* out, size_t size) {
    size_t n = 0;
    for (;;) {
      if (pos == len) {
        ssize_t got = fd < 0 ? -1 : read(fd, buf, sizeof buf);
        if (got <= 0) {
          out[n] = 0;
          return n > 0;
        }
        len = static_cast<size_t>(got);
        pos = 0;
      }
      char c = buf[pos++];
      if (c == '\n') {
        out[n] = 0;
        return true;
      }
      if (n + 1 < size) out[n++] = c;
    }
  }
};

DWORD protect_of_perms(const char* perms) {
  bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
  if (x) return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
  if (w) return PAGE_READWRITE;
  return r ? PAGE_READONLY : PAGE_NOACCESS;
}

size_t query_maps(int pid, uintptr_t a, MEMORY_BASIC_INFORMATION* info) {
  MapsReader maps(pid);
  if (maps.fd < 0) {
    set_last_error_from_errno(errno);
    return 0;
  }
  char text[512];
  uintptr_t previous_end = 0;
  while (maps.line(text, sizeof text)) {
    unsigned long start = 0, end = 0, offset = 0;
    char perms[8] = {};
    int path_at = 0;
    if (sscanf(text, "%lx-%lx %7s %lx %*s %*s %n", &start, &end, perms, &offset, &path_at) < 4) continue;
    if (a < start) {
      // In the gap before this mapping.
      *info = {reinterpret_cast<void*>(round_down(a, page_size())), nullptr, 0,
               start - round_down(a, page_size()), MEM_FREE, PAGE_NOACCESS, 0};
      return sizeof *info;
    }
    previous_end = end;
    if (a >= end) continue;
    const char* path = path_at > 0 ? text + path_at : "";
    DWORD type = MEM_PRIVATE;
    if (perms[3] == 's') type = MEM_MAPPED;
    else if (path[0] == '/') type = MEM_IMAGE;
    DWORD protect = protect_of_perms(perms);
    uintptr_t base = round_down(a, page_size());
    *info = {reinterpret_cast<void*>(base), reinterpret_cast<void*>(start), protect, end - base, MEM_COMMIT,
             protect, type};
    return sizeof *info;
  }
  if (a >= kAddressLimit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  uintptr_t base = round_down(a, page_size());
  if (base < previous_end) base = previous_end;
  *info = {reinterpret_cast<void*>(base), nullptr, 0, kAddressLimit - base, MEM_FREE, PAGE_NOACCESS, 0};
  return sizeof *info;
}

}  // namespace

size_t virtual_granularity() { return kGranularity; }
size_t virtual_page_size() { return page_size(); }

void* VirtualAlloc(void* address, size_t size, DWORD type, DWORD protect) {
  if (platform_should_fail("VirtualAlloc")) return nullptr;
  if (size == 0 || !(type & (MEM_RESERVE | MEM_COMMIT)) || prot_of(protect) < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Locked g;
  if (type & MEM_RESERVE) {
    void* base = reserve(address, size, protect);
    if (base && (type & MEM_COMMIT) && !commit(static_cast<char*>(base), size, protect)) {
      drop(find(base));
      return nullptr;
    }
    return base;
  }
  if (!address) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return nullptr;
  }
  if (!commit(static_cast<char*>(address), size, protect)) return nullptr;
  return reinterpret_cast<void*>(round_down(reinterpret_cast<uintptr_t>(address), page_size()));
}

BOOL virtual_commit_ready(void* address, size_t size, size_t ready) {
  if (platform_should_fail("VirtualAlloc")) return FALSE;
  if (!address || size == 0) {
    SetLastError(address ? ERROR_INVALID_PARAMETER : ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  Locked g;
  return commit(static_cast<char*>(address), size, PAGE_READWRITE, ready < size ? ready : size) ? TRUE : FALSE;
}

size_t large_page_size() { return kLargePage; }

void* large_pages_alloc(size_t size) {
  if (platform_should_fail("large_pages_alloc")) return nullptr;
  if (size == 0 || size % kLargePage != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Over-map by one large page and trim to an aligned start: only a whole
  // aligned large page can be backed by one.
  void* got = mmap(nullptr, size + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (got == MAP_FAILED) {
    set_last_error_from_errno(errno);
    return nullptr;
  }
  auto start = reinterpret_cast<uintptr_t>(got);
  uintptr_t aligned = round_up(start, kLargePage);
  if (aligned > start) munmap(got, aligned - start);
  uintptr_t end = start + size + kLargePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // Advice only: where the system gives no large pages the range keeps
  // ordinary ones.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

BOOL large_pages_free(void* address, size_t size) {
  if (platform_should_fail("large_pages_free")) return FALSE;
  if (!address || size == 0 || size % kLargePage != 0 || reinterpret_cast<uintptr_t>(address) % kLargePage != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (munmap(address, size) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

BOOL VirtualFree(void* address, size_t size, DWORD type) {
  if (platform_should_fail("VirtualFree")) return FALSE;
  Locked g;
  Reservation* r = find(address);
  if (!r) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  if (type == MEM_RELEASE) {
    if (size != 0 || address != r->base) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    drop(r);
    return TRUE;
  }
  if (type != MEM_DECOMMIT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto a = reinterpret_cast<uintptr_t>(address);
  auto limit = reinterpret_cast<uintptr_t>(r->base + r->size);
  uintptr_t start = round_down(a, page_size());
  uintptr_t end = size ? round_up(a + size, page_size()) : limit;
  if (end > limit) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Dropped pages read as zero when committed again.
  madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  mprotect(reinterpret_cast<void*>(start), end - start, PROT_NONE);
  // Words beyond those ever written are zero already.
  size_t first = (start - reinterpret_cast<uintptr_t>(r->base)) / page_size();
  size_t last = (end - reinterpret_cast<uintptr_t>(r->base)) / page_size();
  if (last > r->written_end) last = r->written_end;
  uint16_t* words = r->pages ? r->pages : r->inline_pages;
  for (size_t i = first; i < last; ++i) words[i] = 0;
  return TRUE;
}

size_t VirtualQuery(const void* address, MEMORY_BASIC_INFORMATION* info, size_t length) {
  if (!info || length < sizeof *info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto a = reinterpret_cast<uintptr_t>(address);
  {
    Locked g;
    if (Reservation* r = find(address)) {
      auto base = reinterpret_cast<uintptr_t>(r->base);
      size_t first = (round_down(a, page_size()) - base) / page_size();
      size_t count = r->size / page_size();
      size_t last = first;
      uint16_t state = page_word(r, first);
      size_t known = r->written_end < count ? r->written_end : count;
      while (last < known && page_word(r, last) == state) ++last;
      if (last >= known && state == 0) last = count;
      *info = {reinterpret_cast<void*>(base + first * page_size()), r->base, r->protect,
               (last - first) * page_size(), state ? MEM_COMMIT : MEM_RESERVE, state, MEM_PRIVATE};
      return sizeof *info;
    }
  }
  if (section_view_query(a, info)) return sizeof *info;
  return query_maps(static_cast<int>(getpid()), a, info);
}

size_t VirtualQueryEx(HANDLE process, const void* address, MEMORY_BASIC_INFORMATION* info, size_t length) {
  int pid = static_cast<int>(getpid());
  if (process != GetCurrentProcess()) {
    HandleInfo h;
    if (!handle_lookup(process, &h) || h.kind != HandleKind::kProcess) {
      SetLastError(ERROR_INVALID_HANDLE);
      return 0;
    }
    pid = h.pid;
  }
  if (pid == static_cast<int>(getpid())) return VirtualQuery(address, info, length);
  if (!info || length < sizeof *info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return query_maps(pid, reinterpret_cast<uintptr_t>(address), info);
}

void virtual_fork_prepare() { pthread_mutex_lock(&g_lock); }
void virtual_fork_parent() { pthread_mutex_unlock(&g_lock); }
void virtual_fork_child() { pthread_mutex_init(&g_lock, nullptr); }

}  // namespace ostrel
