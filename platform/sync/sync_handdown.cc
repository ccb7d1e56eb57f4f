// The object table handed down to the programs of a process that dropped
// from root to a user (see sync.h).
//
// Root's object folder is root's alone, so a process that changed its ids
// to a user keeps its table only through what it mapped and opened before
// the drop, and a program it starts could not reach the table at all. The
// parent hands down its own descriptor of the table, and of the memory of
// each shared section it holds, through inheritance: nothing of root's
// becomes reachable to any other process of the user, and the program gets
// no more than its parent already holds (and, like its parent after the
// drop, is closed to tracing by them). The program checks the table as a
// table found in the folder is checked (root's or the drive root owner's,
// writable by no one else, one name, this layout) and takes it only for the
// drive root it names.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_table.h"

namespace ostrel {
namespace sync_table {
namespace {

// Bounds of the variable: one table and the memory of at most this many
// sections.
constexpr size_t kMaxHandedMemory = 256;

std::mutex& handed_lock() {
  static auto* m = new std::mutex;
  return *m;
}

struct Handed {
  bool read = false;
  int table = -1;
  std::string file;
  std::vector<int> memory;
};

Handed& handed() {
  static auto* h = new Handed;
  return *h;
}

bool open_descriptor(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) >= 0; }

// Reads (once) and removes the variable. The descriptors that are open
// become close-on-exec; they are handed on only by a new hand-down.
void read_variable(Handed* h) {
  if (h->read) return;
  h->read = true;
  const char* value = getenv(kHandedTableVariable);
  if (!value) return;
  std::string text = value;
  unsetenv(kHandedTableVariable);
  HandedTable parsed;
  if (!parse_handed(text, &parsed) || !open_descriptor(parsed.table)) return;
  h->table = parsed.table;
  h->file = parsed.file;
  for (int fd : parsed.memory)
    if (open_descriptor(fd)) h->memory.push_back(fd);
  fcntl(h->table, F_SETFD, FD_CLOEXEC);
  for (int fd : h->memory) fcntl(fd, F_SETFD, FD_CLOEXEC);
}

uid_t drive_owner_of(const std::string& root) {
  struct stat st;
  return stat(root.empty() ? "/" : root.c_str(), &st) == 0 ? st.st_uid : 0;
}

}  // namespace

bool parse_handed(const std::string& text, HandedTable* out) {
  *out = HandedTable();
  size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon > 9) return false;
  for (size_t i = 0; i < colon; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  out->table = atoi(text.substr(0, colon).c_str());
  std::string rest = text.substr(colon + 1);
  colon = rest.find(':');
  out->file = rest.substr(0, colon);
  if (out->file.find('\0') != std::string::npos || !entry_name_ok(out->file.c_str(), kTablePrefix) ||
      out->file.size() > kMaxName)
    return false;
  if (colon == std::string::npos) return true;
  std::string list = rest.substr(colon + 1);
  size_t at = 0;
  for (;;) {
    size_t end = list.find(',', at);
    std::string item = list.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (item.empty() || item.size() > 9 || out->memory.size() >= kMaxHandedMemory) return false;
    for (char c : item)
      if (c < '0' || c > '9') return false;
    out->memory.push_back(atoi(item.c_str()));
    if (end == std::string::npos) return true;
    at = end + 1;
  }
}

std::string format_handed(const HandedTable& handed) {
  std::string text = std::to_string(handed.table) + ":" + handed.file;
  for (size_t i = 0; i < handed.memory.size(); ++i) text += (i ? "," : ":") + std::to_string(handed.memory[i]);
  return text;
}

bool take_handed_table(const std::string& root, Segment* seg) {
  std::lock_guard<std::mutex> g(handed_lock());
  Handed& h = handed();
  read_variable(&h);
  if (h.table < 0 || h.file != segment_name(root)) return false;
  int fd = h.table;
  h.table = -1;
  Folder folder;
  folder.owner = drive_owner_of(root);
  folder.path = "(handed down)";
  struct stat st;
  if (!file_trusted(fd, folder, h.file, "object table", &st)) {
    close(fd);
    return false;
  }
  int kept = -1;
  Header* header = map_table_fd(fd, folder, h.file, st, &kept);
  if (!header) return false;
  seg->h = header;
  seg->fd = kept;
  seg->folder = folder;
  // The parent's drop made it closed to the user's other processes (no
  // tracing, no /proc descriptors); a program holding root's table is
  // closed to them as well.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return true;
}

int handed_memory(uint64_t ino, uint64_t dev) {
  std::lock_guard<std::mutex> g(handed_lock());
  Handed& h = handed();
  read_variable(&h);
  for (size_t i = 0; i < h.memory.size(); ++i) {
    struct stat st;
    int fd = h.memory[i];
    if (fstat(fd, &st) != 0 || st.st_ino != ino || st.st_dev != dev) continue;
    h.memory.erase(h.memory.begin() + static_cast<long>(i));
    return fd;
  }
  return -1;
}

}  // namespace sync_table

bool sync_hand_down(std::vector<int>* fds, std::string* variable) {
  using namespace sync_table;
  fds->clear();
  variable->clear();
  SegmentsLocked g;
  auto it = segments().find(drive_root());
  if (it == segments().end()) return false;
  Segment* seg = it->second;
  uid_t euid = geteuid();
  // Root, or the owner of the drive root's folder, opens the table itself.
  if (seg->fd < 0 || (seg->folder.fd >= 0 && (euid == 0 || euid == seg->folder.owner))) return false;
  HandedTable handed;
  handed.table = seg->fd;
  handed.file = seg->file;
  fds->push_back(seg->fd);
  // Room taken before the table lock, under which nothing is allocated.
  fds->reserve(1 + kMaxHandedMemory);
  handed.memory.reserve(kMaxHandedMemory);
  if (lock_table(seg->h)) {
    Header* h = seg->h;
    for (uint32_t i = 0; i < h->objects_high && i < kMaxObjects && handed.memory.size() < kMaxHandedMemory; ++i) {
      if (h->objects[i].type != kSectionObject || h->objects[i].memfd_ino == 0) continue;
      int fd = own_shared_memory(h, i);
      if (fd < 0) continue;
      handed.memory.push_back(fd);
      fds->push_back(fd);
    }
    unlock_table(h);
  }
  std::sort(fds->begin(), fds->end());
  fds->erase(std::unique(fds->begin(), fds->end()), fds->end());
  *variable = std::string(kHandedTableVariable) + "=" + format_handed(handed);
  return true;
}

}  // namespace ostrel
