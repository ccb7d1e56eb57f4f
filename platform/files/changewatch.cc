// File change watches over inotify: a watch on each file (its writes and
// attribute changes, and its own removal or move) and one on each file's
// directory for the names that enter or leave it, so that a file replaced
// by a rename, removed or created is seen as well. A directory watch takes
// no writes, so a log file written in the same directory never wakes it.
#include "platform/files/changewatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "platform/base/error.h"

namespace ostrel {

struct FILE_CHANGE_WATCH {
  int fd = -1;
  std::vector<std::string> paths;
  std::vector<int> directories;  // watch descriptors of the directories
  bool intact = true;
};

namespace {

constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kDirectoryEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Watches each file the paths name now; an absent one is left to its
// directory's watch. Adding a watch for an inode watched already changes
// nothing, so this is done again after every change.
void watch_files(FILE_CHANGE_WATCH* w) {
  for (const std::string& path : w->paths) inotify_add_watch(w->fd, path.c_str(), kFileEvents);
}

}  // namespace

FILE_CHANGE_WATCH* file_change_watch_open(const std::vector<std::string>& paths) {
  if (platform_should_fail_errno("file_change_watch_open")) return nullptr;
  auto* w = new (std::nothrow) FILE_CHANGE_WATCH;
  if (w == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  w->paths = paths;
  w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd < 0) {
    int error = errno;
    delete w;
    errno = error;
    return nullptr;
  }
  for (const std::string& path : paths) {
    int wd = inotify_add_watch(w->fd, directory_of(path).c_str(), kDirectoryEvents);
    if (wd < 0) {
      int error = errno;
      file_change_watch_close(w);
      errno = error;
      return nullptr;
    }
    w->directories.push_back(wd);
  }
  watch_files(w);
  return w;
}

const std::vector<std::string>& file_change_watch_paths(const FILE_CHANGE_WATCH* watch) { return watch->paths; }

int file_change_watch_fd(const FILE_CHANGE_WATCH* watch) { return watch->fd; }

bool file_change_watch_take(FILE_CHANGE_WATCH* watch) {
  alignas(inotify_event) char buffer[4096];
  bool seen = false;
  for (;;) {
    ssize_t n = read(watch->fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    seen = true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // A directory that went away, or its watch dropped, follows its
      // paths no longer.
      bool directory = false;
      for (int wd : watch->directories) directory = directory || wd == event->wd;
      if (directory && (event->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED))) watch->intact = false;
    }
  }
  if (seen) watch_files(watch);
  return seen;
}

bool file_change_watch_intact(const FILE_CHANGE_WATCH* watch) { return watch->intact; }

void file_change_watch_close(FILE_CHANGE_WATCH* watch) {
  if (watch == nullptr) return;
  if (watch->fd >= 0) close(watch->fd);
  delete watch;
}

}  // namespace ostrel
