#include "platform/desktop/clipboard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/error.h"
#include "platform/process/exitcode.h"

namespace ostrel {
namespace {

constexpr uint32_t kBlockMagic = 0x474d454du;

struct Block {
  uint32_t magic;
  int locks;
  size_t size;
  unsigned char data[1];
};

std::mutex g_blocks_mutex;
std::set<Block*> g_blocks;

Block* block_of(HGLOBAL h) {
  auto* b = static_cast<Block*>(h);
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  return g_blocks.count(b) ? b : nullptr;
}

// This process's hold on the clipboard, and the block of its last
// GetClipboardData.
std::mutex g_clip_mutex;
int g_lock_fd = -1;
pid_t g_lock_pid = 0;
HGLOBAL g_data = nullptr;

// A fork child does not hold its parent's clipboard: the inherited
// descriptor is dropped (the parent's lock stays).
void forget_parents_hold() {
  if (g_lock_fd >= 0 && g_lock_pid != getpid()) {
    close(g_lock_fd);
    g_lock_fd = -1;
  }
}

std::string clip_dir() { return private_run_directory("clipboard"); }

void drop_data() {
  if (g_data) GlobalFree(g_data);
  g_data = nullptr;
}

bool is_open(DWORD* error) {
  forget_parents_hold();
  if (g_lock_fd >= 0) return true;
  *error = ERROR_CLIPBOARD_NOT_OPEN;
  return false;
}

// The stored text file, opened without following a link and trusted only
// when it is a regular file of this user (or root) closed to others.
int open_text(const std::string& dir) {
  int fd = open((dir + "/text").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != geteuid() && st.st_uid != 0) ||
      (st.st_mode & 077)) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

// Replaces the stored text (null: removes it).
DWORD store_text(const char* text, size_t size) {
  std::string dir = clip_dir();
  if (dir.empty()) return ERROR_ACCESS_DENIED;
  std::string path = dir + "/text";
  if (!text) return unlink(path.c_str()) == 0 || errno == ENOENT ? ERROR_SUCCESS : set_last_error_from_errno(errno);
  std::string temp = dir + "/.text-XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return set_last_error_from_errno(errno);
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, text + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      DWORD e = set_last_error_from_errno(n < 0 ? errno : ENOSPC);
      close(fd);
      unlink(temp.c_str());
      return e;
    }
    done += static_cast<size_t>(n);
  }
  if (close(fd) != 0 || rename(temp.c_str(), path.c_str()) != 0) {
    DWORD e = set_last_error_from_errno(errno);
    unlink(temp.c_str());
    return e;
  }
  return ERROR_SUCCESS;
}

BOOL failed(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, size_t size) {
  if (platform_should_fail("GlobalAlloc")) return nullptr;
  if (size > (size_t{1} << 31)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* b = static_cast<Block*>((flags & GMEM_ZEROINIT) ? calloc(1, sizeof(Block) + size) : malloc(sizeof(Block) + size));
  if (!b) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  b->magic = kBlockMagic;
  b->locks = 0;
  b->size = size;
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  g_blocks.insert(b);
  return b;
}

void* GlobalLock(HGLOBAL h) {
  if (platform_should_fail("GlobalLock")) return nullptr;
  Block* b = block_of(h);
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  ++b->locks;
  return b->data;
}

BOOL GlobalUnlock(HGLOBAL h) {
  Block* b = block_of(h);
  if (!b) return failed(ERROR_INVALID_HANDLE);
  std::lock_guard<std::mutex> lock(g_blocks_mutex);
  if (b->locks > 0) --b->locks;
  if (b->locks > 0) return TRUE;
  SetLastError(ERROR_SUCCESS);
  return FALSE;
}

HGLOBAL GlobalFree(HGLOBAL h) {
  auto* b = static_cast<Block*>(h);
  {
    std::lock_guard<std::mutex> lock(g_blocks_mutex);
    if (!g_blocks.erase(b)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return h;
    }
  }
  b->magic = 0;
  free(b);
  return nullptr;
}

size_t GlobalSize(HGLOBAL h) {
  Block* b = block_of(h);
  return b ? b->size : 0;
}

BOOL OpenClipboard(HWND) {
  if (platform_should_fail("OpenClipboard")) return FALSE;
  std::lock_guard<std::mutex> lock(g_clip_mutex);
  forget_parents_hold();
  if (g_lock_fd >= 0) return TRUE;
  std::string dir = clip_dir();
  if (dir.empty()) return failed(ERROR_ACCESS_DENIED);
  int fd = open((dir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return failed(set_last_error_from_errno(errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return failed(ERROR_ACCESS_DENIED);
  }
  g_lock_fd = fd;
  g_lock_pid = getpid();
  return TRUE;
}

BOOL CloseClipboard() {
  if (platform_should_fail("CloseClipboard")) return FALSE;
  std::lock_guard<std::mutex> lock(g_clip_mutex);
  forget_parents_hold();
  if (g_lock_fd < 0) return failed(ERROR_CLIPBOARD_NOT_OPEN);
  close(g_lock_fd);
  g_lock_fd = -1;
  return TRUE;
}

BOOL EmptyClipboard() {
  if (platform_should_fail("EmptyClipboard")) return FALSE;
  std::lock_guard<std::mutex> lock(g_clip_mutex);
  DWORD error;
  if (!is_open(&error)) return failed(error);
  drop_data();
  error = store_text(nullptr, 0);
  return error ? failed(error) : TRUE;
}

HGLOBAL GetClipboardData(UINT format) {
  if (platform_should_fail("GetClipboardData")) return nullptr;
  std::lock_guard<std::mutex> lock(g_clip_mutex);
  DWORD error;
  if (!is_open(&error)) {
    SetLastError(error);
    return nullptr;
  }
  if (format != CF_TEXT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::string dir = clip_dir();
  int fd = dir.empty() ? -1 : open_text(dir);
  if (fd < 0) {
    SetLastError(dir.empty() || errno == ENOENT ? ERROR_FILE_NOT_FOUND : set_last_error_from_errno(errno));
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) > kClipboardMaxText) {
    close(fd);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  size_t size = static_cast<size_t>(st.st_size);
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size + 1);
  if (!h) {
    close(fd);
    return nullptr;
  }
  auto* p = static_cast<char*>(GlobalLock(h));
  size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  p[done] = '\0';
  GlobalUnlock(h);
  close(fd);
  drop_data();
  g_data = h;
  return h;
}

HGLOBAL SetClipboardData(UINT format, HGLOBAL h) {
  if (platform_should_fail("SetClipboardData")) return nullptr;
  std::lock_guard<std::mutex> lock(g_clip_mutex);
  DWORD error;
  if (!is_open(&error)) {
    SetLastError(error);
    return nullptr;
  }
  if (format != CF_TEXT) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  Block* b = block_of(h);
  if (!b) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  size_t length = strnlen(reinterpret_cast<const char*>(b->data), b->size);
  if (length > kClipboardMaxText) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  drop_data();
  error = store_text(reinterpret_cast<const char*>(b->data), length);
  if (error) {
    SetLastError(error);
    return nullptr;
  }
  GlobalFree(h);
  return h;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  if (platform_should_fail("IsClipboardFormatAvailable")) return FALSE;
  if (format != CF_TEXT) return failed(ERROR_SUCCESS);
  std::string dir = clip_dir();
  int fd = dir.empty() ? -1 : open_text(dir);
  if (fd < 0) return failed(ERROR_SUCCESS);
  close(fd);
  return TRUE;
}

}  // namespace ostrel
