// What a file's status says of its version, and values kept while the
// files they were made from keep theirs: the account store, the registry
// store and the host's user and group files are read far more often than
// they change, and each read took a lock, an open and a parse.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ostrel {

// A version of a file: device, inode, size and the modification and change
// times. An absent file has a stamp too (present false). taken is the time
// (of the file times' clock) just before the status was read.
struct FILE_STAMP {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified = {};
  timespec changed = {};
  timespec taken = {};
};

// The stamp of a path (links followed) or of an open descriptor; false when
// the status cannot be read for another reason than the file's absence.
bool file_stamp(const std::string& path, FILE_STAMP* out);
bool file_stamp_of_fd(int fd, FILE_STAMP* out);
// Without the time taken: only to compare with a stamp kept.
bool file_stamp_untimed(const std::string& path, FILE_STAMP* out);
bool same_file_stamp(const FILE_STAMP& a, const FILE_STAMP& b);
// Whether the stamp tells this version from every later one. File times
// come from a clock that moves in steps (of milliseconds, on some volumes
// of whole seconds), so a change made in the same step as an earlier one
// may show the same times: a later change always shows a later change time
// only when the stamp's change lies more than a step before the stamp was
// taken. A file changed just before is read again until a stamp taken
// later has settled (for two seconds).
bool file_stamp_settled(const FILE_STAMP& stamp);

// A value made from the content of some files, kept with their stamps. A
// lookup hands out the value while every file still has its stamp; a
// caller that finds none makes it afresh (taking the stamps before it reads
// the files, or from the descriptors it reads) and puts it. Threads share
// it: one at a time uses it, and a thread that finds it busy does without,
// so it never waits and a stopped thread keeps no one waiting. A fork child
// takes over a use that another thread of its parent was in.
uint32_t stamped_value_fork_generation();

template <typename T>
class StampedValue {
 public:
  std::shared_ptr<const T> find(const std::vector<std::string>& paths) {
    std::shared_ptr<const T> kept;
    std::vector<FILE_STAMP> stamps;
    if (!take()) return nullptr;
    kept = value_;
    stamps = stamps_;
    give();
    if (!kept || stamps.size() != paths.size()) return nullptr;
    for (size_t i = 0; i < paths.size(); ++i) {
      FILE_STAMP now;
      if (!file_stamp_untimed(paths[i], &now) || !same_file_stamp(now, stamps[i])) return nullptr;
    }
    return kept;
  }
  // Kept only when every stamp has settled.
  void put(const std::vector<FILE_STAMP>& stamps, std::shared_ptr<const T> value) {
    for (const FILE_STAMP& s : stamps)
      if (!file_stamp_settled(s)) return;
    if (!take()) return;
    stamps_ = stamps;
    value_ = std::move(value);
    give();
  }

 private:
  // busy_ holds the fork generation of the process that took it, plus 1.
  bool take() {
    uint32_t mine = stamped_value_fork_generation() + 1;
    uint32_t seen = 0;
    if (busy_.compare_exchange_strong(seen, mine, std::memory_order_acquire)) return true;
    return seen != mine && busy_.compare_exchange_strong(seen, mine, std::memory_order_acquire);
  }
  void give() { busy_.store(0, std::memory_order_release); }

  std::atomic<uint32_t> busy_{0};
  std::vector<FILE_STAMP> stamps_;
  std::shared_ptr<const T> value_;
};

}  // namespace ostrel
