#include "platform/base/filestamp.h"
#include "platform/base/forklock.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel {
namespace {

// How long before the stamp was taken its file's last change must lie:
// longer than the coarsest steps of file times (whole seconds on some
// volumes, two on FAT).
constexpr time_t kSettleSeconds = 2;

std::atomic<uint32_t> g_fork_generation OSTREL_FORK_STATE{0};

void count_fork() { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Straight through the system calls: a clock-shifting preload that wraps
// the C library's clock and status calls must not move the times compared
// here apart.
timespec file_clock_now() {
  timespec now = {};
  syscall(SYS_clock_gettime, CLOCK_REALTIME_COARSE, &now);
  return now;
}

bool stamp_of(int dirfd, const char* path, int flags, bool timed, FILE_STAMP* out) {
  *out = FILE_STAMP();
  if (timed) out->taken = file_clock_now();
  struct statx sx;
  if (syscall(SYS_statx, dirfd, path, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0)
    return errno == ENOENT || errno == ENOTDIR;
  out->present = true;
  out->device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  out->inode = sx.stx_ino;
  out->size = static_cast<off_t>(sx.stx_size);
  out->modified = timespec{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  out->changed = timespec{sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec};
  return true;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

uint32_t stamped_value_fork_generation() {
  static const bool registered = pthread_atfork(nullptr, nullptr, count_fork) == 0;
  (void)registered;
  return g_fork_generation.load(std::memory_order_relaxed);
}

bool file_stamp(const std::string& path, FILE_STAMP* out) { return stamp_of(AT_FDCWD, path.c_str(), 0, true, out); }

bool file_stamp_of_fd(int fd, FILE_STAMP* out) { return stamp_of(fd, "", AT_EMPTY_PATH, true, out); }

bool file_stamp_untimed(const std::string& path, FILE_STAMP* out) {
  return stamp_of(AT_FDCWD, path.c_str(), 0, false, out);
}

bool same_file_stamp(const FILE_STAMP& a, const FILE_STAMP& b) {
  if (a.present != b.present) return false;
  if (!a.present) return true;
  return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
         same_time(a.changed, b.changed);
}

bool file_stamp_settled(const FILE_STAMP& stamp) {
  if (!stamp.present) return true;  // the file that appears next has a stamp of its own
  return stamp.changed.tv_sec + kSettleSeconds <= stamp.taken.tv_sec;
}

}  // namespace ostrel
