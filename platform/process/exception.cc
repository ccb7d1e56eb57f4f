// Host faults become exception records. The fault handler runs on the
// faulting thread's alternate stack (a stack overflow still reaches it),
// builds the record from the host's siginfo and ucontext and asks the
// process's filter. Continue execution resumes at the context's Rip (which
// the filter may have moved); anything else is the default action.
#include "platform/base/forklock.h"
#include "platform/process/exception.h"

#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/base/error.h"
#include "platform/process/exitcode.h"
#include "platform/process/thread.h"

// The ELF header of the object that holds this code (defined by the link).
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

namespace ostrel {
namespace {

constexpr size_t kAltStackSize = 256 * 1024;
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};

std::atomic<EXCEPTION_FILTER> g_filter{nullptr};
std::atomic<bool> g_installed{false};
thread_local void* t_alt_stack = nullptr;
// An alternate stack mapped by another module for the next thread.
std::atomic<void*> g_kept_alt_stack{nullptr};

DWORD code_of(int sig, const siginfo_t* si) {
  switch (sig) {
    case SIGSEGV:
      return STATUS_ACCESS_VIOLATION;
    case SIGBUS:
      return STATUS_DATATYPE_MISALIGNMENT;
    case SIGFPE:
      switch (si->si_code) {
        case FPE_INTDIV: return STATUS_INTEGER_DIVIDE_BY_ZERO;
        case FPE_INTOVF: return STATUS_INTEGER_OVERFLOW;
        case FPE_FLTDIV: return STATUS_FLOAT_DIVIDE_BY_ZERO;
        case FPE_FLTOVF: return STATUS_FLOAT_OVERFLOW;
        case FPE_FLTUND: return STATUS_FLOAT_UNDERFLOW;
        case FPE_FLTRES: return STATUS_FLOAT_INEXACT_RESULT;
        case FPE_FLTSUB: return STATUS_FLOAT_STACK_CHECK;
        default: return STATUS_FLOAT_INVALID_OPERATION;
      }
    case SIGILL:
      return si->si_code == ILL_PRVOPC || si->si_code == ILL_PRVREG ? STATUS_PRIVILEGED_INSTRUCTION
                                                                     : STATUS_ILLEGAL_INSTRUCTION;
    default:  // SIGTRAP
      return si->si_code == TRAP_TRACE ? STATUS_SINGLE_STEP : STATUS_BREAKPOINT;
  }
}

int host_signal_of(DWORD code) {
  switch (code) {
    case STATUS_ACCESS_VIOLATION:
    case STATUS_IN_PAGE_ERROR:
      return SIGSEGV;
    case STATUS_DATATYPE_MISALIGNMENT:
      return SIGBUS;
    case STATUS_BREAKPOINT:
    case STATUS_SINGLE_STEP:
      return SIGTRAP;
    case STATUS_ILLEGAL_INSTRUCTION:
    case STATUS_PRIVILEGED_INSTRUCTION:
      return SIGILL;
    default:
      if (code >= STATUS_FLOAT_DENORMAL_OPERAND && code <= STATUS_INTEGER_OVERFLOW) return SIGFPE;
      return SIGABRT;
  }
}

[[noreturn]] void die_by(int sig) {
  struct sigaction sa = {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  // A signal that could not end the process (a debugger took it): end it.
  _exit(128 + sig);
}

void fault_handler(int sig, siginfo_t* si, void* uc_raw) {
  int saved_errno = errno;
  auto* uc = static_cast<ucontext_t*>(uc_raw);
  // Sent by another process (kill -SEGV): not a fault; the host's default.
  if (si->si_code <= 0) die_by(sig);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = code_of(sig, si);
  record.ExceptionAddress = reinterpret_cast<void*>(uc->uc_mcontext.gregs[REG_RIP]);
  if (sig == SIGSEGV || sig == SIGBUS) {
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;  // write access
    record.ExceptionInformation[1] = reinterpret_cast<uintptr_t>(si->si_addr);
  }
  CONTEXT context = {};
  context.Rip = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
  context.Rsp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
  context.host = uc;
  EXCEPTION_POINTERS pointers = {&record, &context};
  EXCEPTION_FILTER filter = g_filter.load();
  LONG verdict = filter ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;
  if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
    uc->uc_mcontext.gregs[REG_RIP] = static_cast<greg_t>(context.Rip);
    errno = saved_errno;
    return;
  }
  UnhandledExceptionFilter(&pointers);
}

}  // namespace

void exception_thread_init() {
  if (t_alt_stack || !g_installed.load()) return;
  void* p = g_kept_alt_stack.exchange(nullptr);
  if (!p) p = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) return;
  stack_t st = {};
  st.ss_sp = p;
  st.ss_size = kAltStackSize;
  if (sigaltstack(&st, nullptr) != 0) {
    munmap(p, kAltStackSize);
    return;
  }
  t_alt_stack = p;
}

void exception_thread_end() {
  if (!t_alt_stack) return;
  stack_t st = {};
  st.ss_flags = SS_DISABLE;
  sigaltstack(&st, nullptr);
  munmap(t_alt_stack, kAltStackSize);
  t_alt_stack = nullptr;
}

size_t exception_alt_stack_size() { return kAltStackSize; }

void exception_keep_alt_stack(void* stack) {
  void* old = g_kept_alt_stack.exchange(stack);
  if (old) munmap(old, kAltStackSize);
}

EXCEPTION_FILTER SetExceptionFilter(EXCEPTION_FILTER filter) {
  EXCEPTION_FILTER old = g_filter.exchange(filter);
  if (!g_installed.exchange(true)) {
    struct sigaction sa = {};
    sa.sa_sigaction = fault_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFaultSignals) sigaction(sig, &sa, nullptr);
  }
  exception_thread_init();
  return old;
}

void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const uintptr_t* arguments) {
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = code;
  record.ExceptionFlags = flags & EXCEPTION_NONCONTINUABLE;
  record.ExceptionAddress = __builtin_return_address(0);
  if (argument_count > EXCEPTION_MAXIMUM_PARAMETERS) argument_count = EXCEPTION_MAXIMUM_PARAMETERS;
  record.NumberParameters = arguments ? argument_count : 0;
  for (DWORD i = 0; i < record.NumberParameters; ++i) record.ExceptionInformation[i] = arguments[i];
  CONTEXT context = {};
  context.Rip = reinterpret_cast<uint64_t>(record.ExceptionAddress);
  context.Rsp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  EXCEPTION_POINTERS pointers = {&record, &context};
  EXCEPTION_FILTER filter = g_filter.load();
  LONG verdict = filter ? filter(&pointers) : EXCEPTION_CONTINUE_SEARCH;
  if (verdict == EXCEPTION_CONTINUE_EXECUTION && !(record.ExceptionFlags & EXCEPTION_NONCONTINUABLE)) {
    // A filter that moved the resume address continues the thread there; the
    // routine never returns (it jumps to a point up the stack).
    if (context.Rip != reinterpret_cast<uint64_t>(record.ExceptionAddress))
      reinterpret_cast<void (*)()>(context.Rip)();
    return;
  }
  UnhandledExceptionFilter(&pointers);
}

LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
  DWORD code = pointers->ExceptionRecord->ExceptionCode;
  exit_code_record(code);
  die_by(host_signal_of(code));
}

namespace {

// Whether every page of [start, end) can be read, by reading one byte of
// each through the kernel (which refuses what a read would fault on): one
// call, where the maps take a read of the whole list. -1 when the answer
// must come from the maps (a long range, or the call is not to be had).
int pages_readable(uintptr_t start, uintptr_t end) {
  constexpr uintptr_t kPage = 4096;
  constexpr size_t kMaxPages = 64;
  size_t pages = static_cast<size_t>((end - 1) / kPage - start / kPage + 1);
  if (pages > kMaxPages) return -1;
  char bytes[kMaxPages];
  struct iovec local = {bytes, pages};
  struct iovec remote[kMaxPages];
  uintptr_t at = start;
  for (size_t i = 0; i < pages; ++i) {
    remote[i] = {reinterpret_cast<void*>(at), 1};
    at = (at / kPage + 1) * kPage;
  }
  ssize_t n = process_vm_readv(static_cast<pid_t>(GetCurrentProcessId()), &local, 1, remote, pages, 0);
  if (n < 0 && errno != EFAULT) return -1;
  return n == static_cast<ssize_t>(pages) ? 1 : 0;
}

// The kernel's query of one mapping by address on a descriptor of the
// maps file (Linux 6.11 on): the mapping that holds the address and its
// permissions, without the kernel printing the whole list as text and this
// process reading it back, which cost more than the call it guards.
struct MAPPING_QUERY {
  uint64_t size;
  uint64_t query_flags;
  uint64_t query_addr;
  uint64_t vma_start;
  uint64_t vma_end;
  uint64_t vma_flags;
  uint64_t vma_page_size;
  uint64_t vma_offset;
  uint64_t inode;
  uint32_t dev_major;
  uint32_t dev_minor;
  uint32_t vma_name_size;
  uint32_t build_id_size;
  uint64_t vma_name_addr;
  uint64_t build_id_addr;
};
constexpr unsigned long kMappingQuery = _IOWR('f', 17, MAPPING_QUERY);
constexpr uint64_t kMappingPermission[] = {1, 2, 4};  // readable, writable, executable

// The maps descriptor of this process, opened on first use, with the pid
// it was opened for in the high half: a fork child has its parent's, which
// answers for the parent, and opens its own (the parent's stays open: this
// code cannot tell that the number still names that file). -2 in the low
// half: the kernel has no query, the text is read instead.
std::atomic<uint64_t> g_maps{0};
constexpr int kNoQuery = -2;

uint64_t maps_entry(uint32_t pid, int fd) { return static_cast<uint64_t>(pid) << 32 | static_cast<uint32_t>(fd); }
int maps_fd(uint64_t entry) { return static_cast<int>(static_cast<int32_t>(entry)); }

// A fresh descriptor for this process, or kNoQuery when the kernel does not
// answer the query on it.
int maps_open() {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  MAPPING_QUERY q = {};
  q.size = sizeof q;
  q.query_addr = reinterpret_cast<uintptr_t>(&g_maps);
  if (ioctl(fd, kMappingQuery, &q) < 0) {
    close(fd);
    return kNoQuery;
  }
  return fd;
}

int maps_descriptor() {
  auto pid = static_cast<uint32_t>(GetCurrentProcessId());
  uint64_t seen = g_maps.load(std::memory_order_acquire);
  if (seen != 0 && static_cast<uint32_t>(seen >> 32) == pid) return maps_fd(seen);
  int fd = maps_open();
  if (fd == -1) return -1;
  if (!g_maps.compare_exchange_strong(seen, maps_entry(pid, fd), std::memory_order_acq_rel)) {
    if (fd >= 0) close(fd);  // another thread stored one first
    return static_cast<uint32_t>(seen >> 32) == pid ? maps_fd(seen) : -1;
  }
  return fd;
}

// 1 or 0 as the mappings over [start, end) all carry the permission, -1
// when the kernel cannot be asked.
int range_queried(uintptr_t start, uintptr_t end, int position) {
  int fd = maps_descriptor();
  if (fd < 0) return -1;
  uintptr_t covered = start;
  for (;;) {
    MAPPING_QUERY q = {};
    q.size = sizeof q;
    q.query_addr = covered;
    if (ioctl(fd, kMappingQuery, &q) < 0) {
      if (errno == ENOENT) return 0;  // no mapping holds the address
      // The descriptor was closed behind this code's back, and its number
      // may name another file now: it is left alone, and this process reads
      // the text from here on.
      uint64_t seen = maps_entry(static_cast<uint32_t>(GetCurrentProcessId()), fd);
      g_maps.compare_exchange_strong(seen, maps_entry(static_cast<uint32_t>(seen >> 32), kNoQuery));
      return -1;
    }
    if (q.vma_start > covered || q.vma_end <= covered) return -1;
    if (!(q.vma_flags & kMappingPermission[position])) return 0;
    covered = static_cast<uintptr_t>(q.vma_end);
    if (covered >= end) return 1;
  }
}

// Whether [start, start + size) lies in mappings that all carry the wanted
// permission ('r', 'w' or 'x' at its position of the maps line).
bool range_has(uintptr_t start, size_t size, int position, char wanted) {
  if (size == 0) return true;
  uintptr_t end = start + size;
  if (end < start) return false;
  if (position == 0) {
    int readable = pages_readable(start, end);
    if (readable >= 0) return readable == 1;
  }
  int queried = range_queried(start, end, position);
  if (queried >= 0) return queried == 1;
  FILE* maps = fopen("/proc/self/maps", "re");
  if (!maps) return false;
  char line[512];
  uintptr_t covered = start;
  bool ok = false;
  while (fgets(line, sizeof line, maps)) {
    unsigned long lo = 0, hi = 0;
    char perms[5] = {};
    if (sscanf(line, "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
    if (hi <= covered) continue;
    if (lo > covered) break;
    if (perms[position] != wanted) break;
    covered = hi;
    if (covered >= end) {
      ok = true;
      break;
    }
  }
  fclose(maps);
  return ok;
}

// The read-only segments (code among them) of the loaded modules as the
// loader's counts of loads and unloads last found them: while the counts
// stay, so do the modules, and a look-up reads no module's headers (a fork
// child has none of them mapped yet, and its file types' hooks are each
// looked up).
struct CodeRange {
  uintptr_t lo;
  uintptr_t size;
  bool code;
};
constexpr size_t kCodeRanges = 128;

struct CodeRanges {
  bool known = false;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  size_t count = 0;
  CodeRange ranges[kCodeRanges];
};
std::mutex g_code_lock OSTREL_FORK_LOCK;
CodeRanges g_code;

// One walk of the loader's list: the range looked for, and the list noted
// afresh when the counts changed.
struct CodeLook {
  uintptr_t address = 0;
  uintptr_t size = 1;
  bool code = true;
  bool found = false;
  bool first = true;
  bool noting = false;
  CodeRanges noted;
};

bool holds(const CodeRange& r, const CodeLook& look) {
  return (r.code || !look.code) && look.address >= r.lo && look.address - r.lo < r.size &&
         look.size <= r.size - (look.address - r.lo);
}

bool in_ranges(const CodeRanges& ranges, const CodeLook& look) {
  for (size_t i = 0; i < ranges.count; ++i)
    if (holds(ranges.ranges[i], look)) return true;
  return false;
}

// The segments of this object (the one that holds this code) that are
// never written, read once from its own headers. They stay loaded for as
// long as this code runs, so a range in one of them is answered without
// the loader's list and its lock: a fork child's file types' hooks are
// nearly all this object's routines, and it has walked nothing yet.
constexpr size_t kOwnRanges = 4;
struct OwnRanges {
  size_t count = 0;
  CodeRange ranges[kOwnRanges];
};

OwnRanges find_own_ranges() {
  OwnRanges own;
  auto base = reinterpret_cast<uintptr_t>(&__ehdr_start);
  const auto* ph = reinterpret_cast<const ElfW(Phdr)*>(base + __ehdr_start.e_phoff);
  // The segment that starts at the file's start holds the header.
  bool placed = false;
  uintptr_t bias = 0;
  for (ElfW(Half) i = 0; i < __ehdr_start.e_phnum && !placed; ++i)
    if (ph[i].p_type == PT_LOAD && ph[i].p_offset == 0) bias = base - ph[i].p_vaddr, placed = true;
  if (!placed) return own;
  for (ElfW(Half) i = 0; i < __ehdr_start.e_phnum && own.count < kOwnRanges; ++i) {
    if (ph[i].p_type != PT_LOAD || !(ph[i].p_flags & PF_R) || (ph[i].p_flags & PF_W)) continue;
    // As the loader's list gives it: the last page is mapped whole.
    uintptr_t lo = bias + ph[i].p_vaddr;
    uintptr_t end = (lo + ph[i].p_memsz + 4095) & ~static_cast<uintptr_t>(4095);
    own.ranges[own.count++] = {lo, end - lo, (ph[i].p_flags & PF_X) != 0};
  }
  return own;
}

bool in_own_segment(const CodeLook& look) {
  static const OwnRanges own = find_own_ranges();
  for (size_t i = 0; i < own.count; ++i)
    if (holds(own.ranges[i], look)) return true;
  return false;
}

// Whether [address, address + size) lies in one segment of a module that
// is loaded now (the loader's own list, read under its lock: a module
// unloaded is not in it), an executable one for code, else one that is
// never written (code, constants, strings). The routines that callers check
// are nearly all there, and so are most of the texts they check; this
// answers without asking the kernel or reading the process's maps.
bool in_loaded_segment(uintptr_t address, size_t size, bool code) {
  auto visit = [](dl_phdr_info* info, size_t size, void* data) -> int {
    auto* look = static_cast<CodeLook*>(data);
    if (look->first) {
      look->first = false;
      if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
        std::lock_guard<std::mutex> g(g_code_lock);
        if (g_code.known && g_code.adds == info->dlpi_adds && g_code.subs == info->dlpi_subs) {
          look->found = in_ranges(g_code, *look);
          return 1;
        }
        look->noting = true;
        look->noted.adds = info->dlpi_adds;
        look->noted.subs = info->dlpi_subs;
        look->noted.known = true;
      }
    }
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_R) || (ph.p_flags & PF_W)) continue;
      // The segment's last page is mapped whole, with its rights.
      uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
      uintptr_t end = (lo + ph.p_memsz + 4095) & ~static_cast<uintptr_t>(4095);
      CodeRange r = {lo, end - lo, (ph.p_flags & PF_X) != 0};
      if (holds(r, *look)) look->found = true;
      if (!look->noting) continue;
      if (look->noted.count < kCodeRanges)
        look->noted.ranges[look->noted.count++] = r;
      else
        look->noted.known = false;  // too many to keep: every look walks
    }
    // A walk that notes the list goes through it whole; another ends at
    // the module found.
    return look->found && !look->noting ? 1 : 0;
  };
  CodeLook look;
  look.address = address;
  look.size = size;
  look.code = code;
  if (size == 0 || address + size < address) return false;
  if (in_own_segment(look)) return true;
  dl_iterate_phdr(visit, &look);
  if (look.noting) {
    // The list and the counts it was walked under, replaced together.
    std::lock_guard<std::mutex> g(g_code_lock);
    g_code = look.noted;
  }
  return look.found;
}

bool readable(uintptr_t start, size_t size) {
  return in_loaded_segment(start, size, false) || range_has(start, size, 0, 'r');
}

}  // namespace

BOOL IsBadReadPtr(const void* address, size_t size) {
  if (size == 0) return FALSE;
  return readable(reinterpret_cast<uintptr_t>(address), size) ? FALSE : TRUE;
}

BOOL IsBadWritePtr(void* address, size_t size) {
  return range_has(reinterpret_cast<uintptr_t>(address), size, 1, 'w') ? FALSE : TRUE;
}

BOOL IsBadCodePtr(const void* address) {
  if (in_loaded_segment(reinterpret_cast<uintptr_t>(address), 1, true)) return FALSE;
  return range_has(reinterpret_cast<uintptr_t>(address), 1, 2, 'x') ? FALSE : TRUE;
}

BOOL IsBadStringPtrA(const char* text, size_t max) {
  if (max == 0) return FALSE;
  if (text == nullptr) return TRUE;
  // A page at a time: the string ends at its NUL or at max characters.
  constexpr uintptr_t kPage = 4096;
  uintptr_t at = reinterpret_cast<uintptr_t>(text);
  size_t left = max;
  while (left > 0) {
    size_t chunk = static_cast<size_t>(kPage - (at & (kPage - 1)));
    if (chunk > left) chunk = left;
    if (!readable(at, chunk)) return TRUE;
    if (memchr(reinterpret_cast<const void*>(at), 0, chunk)) return FALSE;
    at += chunk;
    left -= chunk;
  }
  return FALSE;
}

}  // namespace ostrel
