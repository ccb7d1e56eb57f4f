// process_fork: fork(2) with the platform's own state put right in the
// child. The parts that belong to other files (threads, views, remote
// entries) are theirs; this file calls them in order.
#include "platform/process/fork.h"

#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "platform/base/error.h"
#include "platform/process/thread.h"

namespace ostrel {

// thread.cc, section.cc and remote.cc: the locks each takes around the
// copy, and what each puts right in the child.
void thread_records_after_fork();
void section_views_fork_prepare();
void section_views_fork_parent();
void section_views_after_fork();
void remote_entries_fork_prepare();
void remote_entries_fork_parent();
bool remote_entries_after_fork();
void drive_root_fork_prepare();
void drive_root_fork_release();
// heap.cc: the first ranges of up to MAX heaps, each of at most PAGES
// pages, as start and length pairs; their count. Only in a fork's child,
// before its heaps' handler makes their lock afresh.
int heap_first_pages(uintptr_t* ranges, int max, size_t pages);

namespace {

// The copy maps none of the libraries' code and read-only data (what the
// parent never wrote): each page of it that the child reads faults in on
// its own, and a fork child runs its set-up through much of this library
// and of the C library. Mapped in one call each before the child's first
// handler runs, they cost no fault each. The ranges are found once: both
// objects stay loaded for the life of the process, so no fork needs to
// walk the loaded objects under the loader's lock again. Only the child of
// a copy that process_fork makes maps them ahead (another fork of the
// process maps nothing): the forking thread marks it, and is the only
// thread the child has.
struct ReadOnlyRange {
  uintptr_t start;
  size_t bytes;
};
constexpr int kReadOnlyRanges = 8;
ReadOnlyRange g_child_ranges[kReadOnlyRanges];
int g_child_range_count = 0;
// This library's writable data (past what is made read-only after
// relocation): a program's start writes nearly every page of its small
// variables, and maps them in one call (process_start_map_ahead). A fork
// child copies only the pages of its fork section (copy_fork_state).
ReadOnlyRange g_child_data = {0, 0};
constexpr size_t kDataPagesLooked = 512;
// Heaps and their pages, and stack pages, copied ahead the same way. Of a
// heap only its first pages: a fork child writes the header and the few
// records at the very start (its handles, lists and locks); the pages
// after them that the start filled are written by neither process while
// the child lives, and a copy of each is a page made and a flush of this
// processor's mappings for nothing. Only of the newest heap (the list
// holds the newest first), the one a program's own allocations fill: the
// older ones (the runtime's own, the process heap's lone header page) see
// at most a write or two of a page in a child that ends soon, a fault then
// that costs what the look and the copy ahead cost every fork.
constexpr int kHeapsCopied = 1;
constexpr size_t kHeapPagesCopied = 8;
constexpr size_t kStackPagesCopied = 6;
std::once_flag g_child_ranges_found;
// Set when the library's start found the ranges: it runs before any other
// thread can reach this library, so a plain flag does, and the forks skip
// the once call (whose first use ends with a wake-up system call).
bool g_child_ranges_found_at_start = false;
thread_local bool t_map_child_ranges = false;

// The page size and the forking thread's errno page as the child's first
// handler needs them: asked before the copy, since asking in the child runs
// code of the C library that is not mapped there yet, a fault each.
size_t g_page_size = 0;
thread_local uintptr_t t_errno_page = 0;

// The segments that the copy leaves unmapped (loaded, not writable) of the
// objects that hold this library's code and the C library's fork, and of the
// dynamic loader, whose thread start (its thread-local blocks) a fork child
// runs when it starts its host-signal thread.
int note_read_only(struct dl_phdr_info* info, size_t, void* data) {
  const uintptr_t marks[] = {reinterpret_cast<uintptr_t>(&process_fork_settle), reinterpret_cast<uintptr_t>(&::fork)};
  const uintptr_t loader = getauxval(AT_BASE);
  bool holds_mark = loader != 0 && info->dlpi_addr == loader;
  for (int i = 0; i < info->dlpi_phnum && !holds_mark; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    for (uintptr_t mark : marks) holds_mark = holds_mark || (mark >= start && mark - start < ph.p_memsz);
  }
  if (!holds_mark) return 0;
  auto page = static_cast<uintptr_t>(*static_cast<long*>(data));
  uintptr_t own = reinterpret_cast<uintptr_t>(&process_fork_settle);
  uintptr_t relro_end = 0, data_start = 0, data_end = 0;
  bool own_object = false;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) && own >= start && own - start < ph.p_memsz) own_object = true;
    if (ph.p_type == PT_GNU_RELRO) relro_end = start + ph.p_memsz;
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W)) data_start = start, data_end = start + ph.p_memsz;
  }
  if (own_object && data_end > data_start) {
    uintptr_t first = ((relro_end > data_start ? relro_end : data_start) + page - 1) & ~(page - 1);
    uintptr_t end = (data_end + page - 1) & ~(page - 1);
    if (end - first > kDataPagesLooked * page) end = first + kDataPagesLooked * page;
    if (end > first) g_child_data = {first, end - first};
  }
  for (int i = 0; i < info->dlpi_phnum && g_child_range_count < kReadOnlyRanges; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) || ph.p_memsz == 0) continue;
    uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    // Segments that follow each other (headers, code, read-only data) are
    // one range: one call maps them all.
    ReadOnlyRange* last = g_child_range_count > 0 ? &g_child_ranges[g_child_range_count - 1] : nullptr;
    if (last && last->start + last->bytes == start) last->bytes = end - last->start;
    else g_child_ranges[g_child_range_count++] = {start, end - start};
  }
  return 0;
}

void find_child_ranges() {
  long page = sysconf(_SC_PAGESIZE);
  g_page_size = static_cast<size_t>(page);
  dl_iterate_phdr(note_read_only, &page);
}

// The pages of [start, start + bytes) that the copy holds (those the
// parent had), copied in one call per run of them; the others stay unmade.
void copy_present(uintptr_t start, size_t bytes) {
  // Looked at in one call for the whole of the largest range (this
  // library's data). The array lies in the stack pages below the caller's
  // frame, which the child's set-up reaches and copies ahead anyway
  // (copy_stack_below runs first).
  constexpr size_t kStep = kDataPagesLooked;
  unsigned char present[kStep];
  size_t page = g_page_size;
  size_t pages = bytes / page;
  if (pages > kDataPagesLooked) pages = kDataPagesLooked;
  // A range of one page is one the process keeps in use (the thread's own
  // block, a heap's header with nothing committed past it): present in the
  // parent, and written by the child's set-up even were it not, so it is
  // copied without a look first.
  if (pages == 1) {
    madvise(reinterpret_cast<void*>(start), page, MADV_POPULATE_WRITE);
    return;
  }
  size_t run_start = 0, run_end = 0;  // a run of present pages not yet copied
  for (size_t base = 0; base < pages; base += kStep) {
    size_t n = pages - base < kStep ? pages - base : kStep;
    if (mincore(reinterpret_cast<void*>(start + base * page), n * page, present) != 0) break;
    for (size_t i = 0; i < n; ++i) {
      if (!(present[i] & 1)) continue;
      if (run_end != base + i) {
        if (run_end > run_start)
          madvise(reinterpret_cast<void*>(start + run_start * page), (run_end - run_start) * page, MADV_POPULATE_WRITE);
        run_start = base + i;
      }
      run_end = base + i + 1;
    }
  }
  if (run_end > run_start)
    madvise(reinterpret_cast<void*>(start + run_start * page), (run_end - run_start) * page, MADV_POPULATE_WRITE);
}

// The pages of this library's data that a fork child writes: its locks and
// the state its set-up puts right are kept together (OSTREL_FORK_LOCK,
// OSTREL_FORK_STATE), and only their pages are copied ahead. The library's
// other data pages stay shared: a page copied that the child never writes
// costs a copy for nothing, and the few other writes fault on their own.
// Absent (null) in a program that has no such state.
extern "C" char __start_ostrel_fork_locks[] __attribute__((weak));
extern "C" char __stop_ostrel_fork_locks[] __attribute__((weak));

void copy_fork_state() {
  auto start = reinterpret_cast<uintptr_t>(__start_ostrel_fork_locks);
  auto stop = reinterpret_cast<uintptr_t>(__stop_ostrel_fork_locks);
  if (start == 0 || stop <= start) return;
  uintptr_t page = g_page_size;
  uintptr_t first = start & ~(page - 1);
  copy_present(first, ((stop + page - 1) & ~(page - 1)) - first);
}

// The first pages of each heap, where its header and the records made at
// the process's start lie, which both processes change right after the
// copy (handles, lists, the child's record). Only the child copies them
// ahead: once it holds its own copy of a page, the parent's page has no
// other user, and the parent's first write to it takes it back without a
// copy. A copy the parent made itself would be a copy of a page its other
// threads may have in use, each with a flush of their processors'
// mappings, and half the pages it copied were never written before the
// child ended.
void copy_heaps() {
  ReadOnlyRange heaps[kHeapsCopied];
  int count = heap_first_pages(reinterpret_cast<uintptr_t*>(heaps), kHeapsCopied, kHeapPagesCopied);
  for (int i = 0; i < count; ++i) copy_present(heaps[i].start, heaps[i].bytes);
}

// The stack pages below the calling frame that the rest of the fork's
// handlers and the child's set-up reach (the copy left them shared).
__attribute__((noinline)) void copy_stack_below() {
  char mark;
  uintptr_t page = g_page_size;
  uintptr_t here = reinterpret_cast<uintptr_t>(&mark) & ~(page - 1);
  copy_present(here - kStackPagesCopied * page, kStackPagesCopied * page);
  // And the thread's own block, where errno lies.
  copy_present(t_errno_page, page);
}

void populate_child_read_only() {
  if (!t_map_child_ranges) return;
  t_map_child_ranges = false;
  // The stack first: the looks at the other ranges write below this frame.
  copy_stack_below();
  // A hint: a kernel without the call, or a range gone, maps nothing.
  for (int i = 0; i < g_child_range_count; ++i)
    madvise(reinterpret_cast<void*>(g_child_ranges[i].start), g_child_ranges[i].bytes, MADV_POPULATE_READ);
  copy_fork_state();
  copy_heaps();
}

// First among this library's handlers of a fork's child.
__attribute__((constructor(101))) void install_read_only_populate() {
  pthread_atfork(nullptr, nullptr, populate_child_read_only);
}

}  // namespace

// The heaps' handlers of a fork's child are the first the process has (the
// first allocation installs them, before this library's constructors run):
// they map ahead before they make the heaps' locks afresh.
void process_fork_child_map_ahead() { populate_child_read_only(); }

void process_fork_map_shared(const void* start, size_t bytes) {
  auto page = static_cast<uintptr_t>(g_page_size ? g_page_size : static_cast<size_t>(sysconf(_SC_PAGESIZE)));
  uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(start) + bytes + page - 1) & ~(page - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

int process_fork() {
  ForkSettle settle;
  int pid = process_fork(&settle);
  if (pid > 0) process_fork_settle(&settle);
  return pid;
}

void process_fork_settle(ForkSettle* settle) {
  if (settle->fd < 0) return;
  // One byte, or the end of the pipe when the child died first.
  char byte;
  while (read(settle->fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(settle->fd);
  settle->fd = -1;
}

void process_start_map_ahead(const void* data_end) {
  if (!g_child_ranges_found_at_start) {
    find_child_ranges();
    g_child_ranges_found_at_start = true;
  }
  // The code is left to its faults: the start's routines lie side by side,
  // so a few faults map them, where a call for the whole of both libraries
  // made some 380 pages more that the start never reads.
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  uintptr_t end = (reinterpret_cast<uintptr_t>(data_end) + page - 1) & ~(page - 1);
  if (end > g_child_data.start + g_child_data.bytes) end = g_child_data.start + g_child_data.bytes;
  if (end > g_child_data.start)
    madvise(reinterpret_cast<void*>(g_child_data.start), end - g_child_data.start, MADV_POPULATE_WRITE);
}

int process_fork(ForkSettle* settle) {
  settle->fd = -1;
  if (platform_should_fail("process_fork")) return -1;
  // The child writes to the pipe once it holds what it inherited: before
  // that a handle or view the parent closed could take the last hold of its
  // object with it.
  int held[2];
  if (pipe2(held, O_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    return -1;
  }
  if (!g_child_ranges_found_at_start) std::call_once(g_child_ranges_found, find_child_ranges);
  t_map_child_ranges = true;
  t_errno_page = reinterpret_cast<uintptr_t>(&errno) & ~(g_page_size - 1);
  remote_entries_fork_prepare();
  section_views_fork_prepare();
  drive_root_fork_prepare();
  pid_t pid = fork();
  int error = errno;
  drive_root_fork_release();
  if (pid != 0) {
    t_map_child_ranges = false;
    section_views_fork_parent();
    remote_entries_fork_parent();
    close(held[1]);
    if (pid < 0) {
      close(held[0]);
      set_last_error_from_errno(error);
      return -1;
    }
    settle->fd = held[0];
    return static_cast<int>(pid);
  }
  close(held[0]);
  process_id_forget();
  thread_records_after_fork();
  section_views_after_fork();
  char byte = 1;
  while (write(held[1], &byte, 1) < 0 && errno == EINTR) {
  }
  close(held[1]);
  // A child without its own listener cannot be signalled: it is a child
  // all the same, and the caller learns of it when it registers its entry.
  remote_entries_after_fork();
  return 0;
}

}  // namespace ostrel
