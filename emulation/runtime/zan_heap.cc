// The three heaps of an emulated process and the program break.
//
// The application heap is the process's malloc: libzanc exports the malloc
// family, so memory that the C library allocates and the program frees (and
// the reverse) never crosses allocators. It is created on first use, which
// may come before the library's attach. The runtime's own heap is created
// at its own first use: most programs never allocate from it, and made at
// every start it cost a reservation, a written header page and a page
// table of its own. Nothing here may allocate through malloc itself.
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/kernel/zan_panic.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/process/heap.h"
#include "platform/process/memory.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

HANDLE g_application = nullptr;
// Null until the runtime's heap is first asked for (runtime_heap).
std::atomic<HANDLE> g_runtime{nullptr};
HANDLE g_process = nullptr;
std::atomic<bool> g_validate{false};
size_t g_reserve = 0;
DWORD g_flags = 0;
volatile long g_lock_all = 0;
int (**g_handler_location)(size_t) = nullptr;
bool g_heaps_ok = false;
pthread_once_t g_once = PTHREAD_ONCE_INIT;
// Set once the heaps stand: every allocation and free asks, and a load
// costs less than a call of pthread_once.
std::atomic<bool> g_heaps_made{false};

// "%i" of an environment variable; fallback when absent or unparsable.
size_t env_number(const char* name, size_t fallback) {
  const char* text = getenv(name);
  if (!text) return fallback;
  char* end = nullptr;
  unsigned long long v = strtoull(text, &end, 0);
  return end == text ? fallback : static_cast<size_t>(v);
}

// The end of the program's own image (its last loaded segment), from the
// program headers the kernel passed it; null when they do not tell.
const void* program_end() {
  auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
  size_t count = getauxval(AT_PHNUM);
  if (!headers) return nullptr;
  uintptr_t bias = 0;
  bool found = false;
  for (size_t i = 0; i < count; ++i)
    if (headers[i].p_type == PT_PHDR) {
      bias = reinterpret_cast<uintptr_t>(headers) - headers[i].p_vaddr;
      found = true;
    }
  if (!found) return nullptr;
  uintptr_t end = 0;
  for (size_t i = 0; i < count; ++i)
    if (headers[i].p_type == PT_LOAD && bias + headers[i].p_vaddr + headers[i].p_memsz > end)
      end = bias + headers[i].p_vaddr + headers[i].p_memsz;
  return reinterpret_cast<const void*>(end);
}

void create_heaps() {
  g_validate = getenv("ZAN_VALIDATE_HEAPS") != nullptr;
  g_reserve = env_number("ZAN_HEAP_RESERVE", 0);
  size_t commit = env_number("ZAN_HEAP_COMMIT", 4096);
  g_process = GetProcessHeap();
  // The application heap's range right above the program's image, where
  // the program's written pages already have a page table: its first pages
  // then need none of their own (at the start, at each fork, at the end).
  // The kernel's program break, which would start there, serves nobody:
  // this heap is the process's malloc and sbrk. Anywhere when that range
  // is taken.
  g_application = g_process ? heap_create_near(0, commit, g_reserve, program_end()) : nullptr;
  g_heaps_ok = g_process && g_application;
  g_heaps_made.store(g_heaps_ok, std::memory_order_release);
}

// The runtime's heap (3 MB at most, in one reservation), made at its first
// use. Threads that race to make it keep the first one made; the others
// give theirs back. No once-flag: a fork taken while another thread makes
// it leaves the child nothing half-done to wait for (the child makes its
// own if its copy has none). Null when it cannot be made (the caller's
// allocation fails with ENOMEM, as one from a full heap does).
HANDLE runtime_heap() {
  HANDLE heap = g_runtime.load(std::memory_order_acquire);
  if (heap) return heap;
  HANDLE made = HeapCreate(0, 0x10000, 0x300000);
  if (!made) return nullptr;
  if (g_runtime.compare_exchange_strong(heap, made, std::memory_order_acq_rel)) return made;
  HeapDestroy(made);
  return heap;
}

bool ready() {
  if (g_heaps_made.load(std::memory_order_acquire)) return true;
  pthread_once(&g_once, create_heaps);
  return g_heaps_ok;
}

// The runtime's heap for an allocation from it: null (errno ENOMEM when the
// other heaps stand) when it cannot be made.
HANDLE runtime_heap_to_allocate() {
  if (!ready()) return nullptr;
  HANDLE heap = runtime_heap();
  if (!heap) ZanSetErrno(ZAN_ENOMEM);
  return heap;
}

// Set once a check found the application heap damaged: the report and the
// way out allocate from the runtime's own heap and free nothing, so they
// never walk the damaged blocks.
std::atomic<bool> g_damaged{false};
// Set by the thread that reports the damage.
std::atomic<bool> g_reporting{false};

void check(HANDLE heap, const char* message) {
  if (!g_validate.load() || HeapValidate(heap, 0, nullptr)) return;
  // Marked damaged before the checks stop, so a thread that finds them
  // off already takes the runtime's heap. The report itself allocates: no
  // further checks on the way out.
  g_damaged.store(true);
  g_validate.store(false);
  // Another thread of the process (one still ending, the program's own)
  // may find the same damage at the same time: the first reports it and
  // ends the process; the others wait for that end instead of reporting
  // it again or going on over the damaged blocks. One inside a platform
  // lock does not wait there, since the reporter's way out may take that
  // lock: it finishes what it holds the lock for (the application heap's
  // callers then take the runtime's heap) until the process ends.
  if (g_reporting.exchange(true)) {
    if (platform_lock_held()) return;
    for (;;) pause();
  }
  panic("%s", message);
}

int fail_from_last_error() {
  ZanSetErrnoFromLastError();
  return 0;
}

// The program's handler, asked after a failed allocation: true to try again.
bool handler_says_retry(size_t size) {
  return g_handler_location && *g_handler_location && (*g_handler_location)(size) != 0;
}

void* app_alloc(size_t size, DWORD extra, const char* message) {
  if (!ready()) {
    errno = ENOMEM;
    return nullptr;
  }
  check(g_application, message);
  if (g_damaged) return HeapAlloc(runtime_heap(), extra, size);
  for (;;) {
    void* p = HeapAlloc(g_application, g_flags | extra, size);
    if (p) return p;
    if (!handler_says_retry(size)) break;
  }
  fail_from_last_error();
  return nullptr;
}

void* app_realloc(void* block, size_t size, DWORD extra) {
  check(g_application, "Application Heap invalid before realloc");
  // The process is ending on a damaged heap: its blocks are not moved.
  if (g_damaged.load()) {
    errno = ENOMEM;
    return nullptr;
  }
  for (;;) {
    void* p = HeapReAlloc(g_application, g_flags | extra, block, size);
    if (p) return p;
    if (!handler_says_retry(size)) break;
  }
  fail_from_last_error();
  return nullptr;
}

void* plain_alloc(HANDLE heap, size_t size, DWORD extra, const char* message) {
  if (!ready()) return nullptr;
  check(heap, message);
  void* p = HeapAlloc(heap, g_flags | extra, size);
  if (!p) fail_from_last_error();
  return p;
}

void* plain_calloc(HANDLE heap, size_t count, size_t size, const char* message) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    ZanSetErrno(ZAN_ENOMEM);
    return nullptr;
  }
  return plain_alloc(heap, total, HEAP_ZERO_MEMORY, message);
}

void* plain_realloc(HANDLE heap, void* block, size_t size, const char* message) {
  if (!block) return plain_alloc(heap, size, 0, message);
  check(heap, message);
  if (size == 0) {
    HeapFree(heap, g_flags, block);
    return nullptr;
  }
  void* p = HeapReAlloc(heap, g_flags, block, size);
  if (!p) fail_from_last_error();
  return p;
}

void plain_free(HANDLE heap, void* block, const char* message) {
  if (!block || !ready()) return;
  check(heap, message);
  HeapFree(heap, g_flags, block);
}

void assert_heap_call(BOOL ok, const char* expression, int line) {
  if (ok) return;
  fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, __FILE__, line);
  abort();
}

char* break_address() {
  MEMORY_BASIC_INFORMATION mbi;
  if (!ready() || !VirtualQuery(g_application, &mbi, sizeof mbi)) return nullptr;
  return static_cast<char*>(mbi.BaseAddress) + mbi.RegionSize;
}

// The heaps' fork handlers go in before any other of the process's (those
// of the platform's own static objects included): the C library runs the
// child handlers in the order they came, and the others allocate.
__attribute__((constructor(101))) void install_fork_handlers() { heap_install_fork_handlers(); }

}  // namespace

bool ZanHeapsInit() { return ready(); }

bool ZanHeapsEnd() {
  if (!g_heaps_ok) return false;
  HANDLE runtime = g_runtime.load(std::memory_order_acquire);
  if (runtime && !HeapDestroy(runtime)) return false;
  g_runtime.store(nullptr, std::memory_order_release);
  bool ok = HeapDestroy(g_application) != FALSE;
  g_application = nullptr;
  g_heaps_made.store(false, std::memory_order_release);
  g_heaps_ok = false;
  return ok;
}

HANDLE ZanApplicationHeap() { return ready() ? g_application : nullptr; }
HANDLE ZanRuntimeHeap() { return ready() ? runtime_heap() : nullptr; }
void ZanGetHeapHandles(HANDLE* application, HANDLE* runtime) {
  *application = ZanApplicationHeap();
  *runtime = ZanRuntimeHeap();
}
size_t ZanHeapReserve() { return g_reserve; }

bool ZanHeapRegion(HANDLE heap, void** base, size_t* size) {
  MEMORY_BASIC_INFORMATION mbi;
  if (!heap || !VirtualQuery(heap, &mbi, sizeof mbi)) return false;
  *base = mbi.BaseAddress;
  *size = mbi.RegionSize;
  return true;
}

int ZanValidateApplicationHeap() { return ready() && HeapValidate(g_application, 0, nullptr) ? 1 : 0; }

void ZanLockAllHeaps() {
  // Made (if it is not yet) before any heap's lock is held: its making
  // takes the heap list's lock, which a fork takes ahead of the heaps'.
  HANDLE runtime = runtime_heap();
  __atomic_add_fetch(&g_lock_all, 1, __ATOMIC_SEQ_CST);
  assert_heap_call(HeapLock(g_application), "HeapLock(ApplicationHeapHandle)", __LINE__);
  assert_heap_call(HeapLock(runtime), "HeapLock(ZanHeapHandle)", __LINE__);
  assert_heap_call(HeapLock(g_process), "HeapLock(ProcessHeapHandle)", __LINE__);
  g_flags = HEAP_NO_SERIALIZE;
}

void ZanUnlockAllHeaps() {
  if (__atomic_load_n(&g_lock_all, __ATOMIC_SEQ_CST) == 0) return;
  assert_heap_call(HeapUnlock(g_application), "HeapUnlock(ApplicationHeapHandle)", __LINE__);
  assert_heap_call(HeapUnlock(g_runtime.load(std::memory_order_acquire)), "HeapUnlock(ZanHeapHandle)", __LINE__);
  assert_heap_call(HeapUnlock(g_process), "HeapUnlock(ProcessHeapHandle)", __LINE__);
  // Serialised calls resume with the last unlock (the platform's heap lock
  // is recursive, so the holder's own calls never needed the switch).
  if (__atomic_sub_fetch(&g_lock_all, 1, __ATOMIC_SEQ_CST) == 0) g_flags = 0;
}

void ZanSetAllocationFailureHandler(int (**location)(size_t)) { g_handler_location = location; }

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

__attribute__((visibility("default"))) void* malloc(size_t size) {
  return app_alloc(size, 0, "Application Heap invalid before malloc");
}

__attribute__((visibility("default"))) void* calloc(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    ZanSetErrno(ZAN_ENOMEM);
    return nullptr;
  }
  return app_alloc(total, HEAP_ZERO_MEMORY, "Application Heap invalid before malloc");
}

__attribute__((visibility("default"))) void* realloc(void* block, size_t size) {
  if (!block) return malloc(size);
  if (size == 0) {
    free(block);
    return nullptr;
  }
  return app_realloc(block, size, 0);
}

void* _expand(void* block, size_t size) {
  if (!block) return nullptr;
  return app_realloc(block, size, HEAP_REALLOC_IN_PLACE_ONLY);
}

__attribute__((visibility("default"))) void free(void* block) {
  if (!block || !ready() || g_damaged) return;
  check(g_application, "Application Heap invalid before free");
  if (g_damaged) return;
  HeapFree(g_application, 0, block);
}

size_t _msize(void* block) { return ready() ? HeapSize(g_application, g_flags, block) : static_cast<size_t>(-1); }

__attribute__((visibility("default"))) void* memalign(size_t align, size_t size) {
  if (!ready()) return nullptr;
  if (align == 0 || (align & (align - 1)) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  check(g_application, "Application Heap invalid before malloc");
  if (g_damaged.load()) return heap_alloc_aligned(runtime_heap(), 0, align, size);
  for (;;) {
    void* p = heap_alloc_aligned(g_application, g_flags, align, size);
    if (p) return p;
    if (!handler_says_retry(size)) break;
  }
  fail_from_last_error();
  return nullptr;
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t size) {
  if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, size);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t size) { return memalign(align, size); }

__attribute__((visibility("default"))) void* valloc(size_t size) { return memalign(virtual_page_size(), size); }

__attribute__((visibility("default"))) void* pvalloc(size_t size) {
  size_t page = virtual_page_size();
  return memalign(page, (size + page - 1) & ~(page - 1));
}

__attribute__((visibility("default"))) size_t malloc_usable_size(void* block) {
  return block && ready() ? heap_usable_size(g_application, block) : 0;
}

void* ZanMalloc(size_t size) {
  HANDLE heap = runtime_heap_to_allocate();
  return heap ? plain_alloc(heap, size, 0, "Zantrix Heap invalid before malloc") : nullptr;
}
void* ZanCalloc(size_t count, size_t size) {
  HANDLE heap = runtime_heap_to_allocate();
  return heap ? plain_calloc(heap, count, size, "Zantrix Heap invalid before calloc") : nullptr;
}
void* ZanRealloc(void* block, size_t size) {
  HANDLE heap = runtime_heap_to_allocate();
  return heap ? plain_realloc(heap, block, size, "Zantrix Heap invalid before realloc") : nullptr;
}
// A block to free comes from the heap, which then exists.
void ZanFree(void* block) {
  if (HANDLE heap = g_runtime.load(std::memory_order_acquire))
    plain_free(heap, block, "Zantrix Heap invalid before free");
}
char* ZanStrdup(const char* text) {
  size_t n = strlen(text) + 1;
  char* p = static_cast<char*>(ZanMalloc(n));
  if (p) memcpy(p, text, n);
  return p;
}
size_t ZanMsize(void* block) {
  HANDLE heap = g_runtime.load(std::memory_order_acquire);
  return ready() && heap ? HeapSize(heap, g_flags, block) : static_cast<size_t>(-1);
}

void* ZanProcessMalloc(size_t size) {
  if (!ready()) return nullptr;
  return plain_alloc(g_process, size, 0, "Process Heap invalid before malloc");
}
void* ZanProcessCalloc(size_t count, size_t size) {
  if (!ready()) return nullptr;
  return plain_calloc(g_process, count, size, "Process Heap invalid before calloc");
}
void* ZanProcessRealloc(void* block, size_t size) {
  if (!ready()) return nullptr;
  return plain_realloc(g_process, block, size, "Process Heap invalid before reallo");
}
void ZanProcessFree(void* block) { plain_free(g_process, block, "Process Heap invalid before free"); }

int zan_brk(void* address) {
  char* now = break_address();
  if (!now) {
    ZanSetErrno(ZAN_ENOMEM);
    return -1;
  }
  auto* a = static_cast<char*>(address);
  if (a == now) return 0;
  if (a > now) {
    if (!VirtualAlloc(now, static_cast<size_t>(a - now), MEM_COMMIT, PAGE_READWRITE)) {
      ZanSetErrnoFromLastError();
      return -1;
    }
    return 0;
  }
  // Lowering the break gives back only pages that no heap block uses.
  if (!heap_release_tail(g_application, a)) {
    ZanSetErrnoFromLastError();
    return -1;
  }
  return 0;
}

void* zan_sbrk(intptr_t increment) {
  char* now = break_address();
  if (!now) {
    ZanSetErrno(ZAN_ENOMEM);
    return reinterpret_cast<void*>(-1);
  }
  if (increment == 0) return now;
  if (zan_brk(now + increment) != 0) return reinterpret_cast<void*>(-1);
  return now;
}

}  // extern "C"
