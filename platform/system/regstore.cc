// The registry store file: parsing, formatting and the locked operations.
#include "platform/system/regstore.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/filestamp.h"
#include "platform/system/eventlog.h"
#include "platform/base/paths.h"
#include "platform/system/registry.h"

namespace ostrel {
namespace {

constexpr const char* kStoreDir = "/Velmor/Ostrel/registry";
constexpr const char* kStoreFile = "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE";
constexpr const char* kHeader = "ostrel-registry 1";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// Whether the first n characters of a and b match without regard to case,
// as lower() of each would; compared in place, since the look-ups of a
// program's start run these thousands of times and lower copies would each
// be an allocation.
bool same_prefix(const std::string& a, const std::string& b, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool same(const std::string& a, const std::string& b) { return a.size() == b.size() && same_prefix(a, b, a.size()); }

// Whether key lies below path: path, then a backslash, ignoring case.
bool lies_below(const std::string& key, const std::string& path) {
  return key.size() > path.size() && same_prefix(key, path, path.size()) &&
         tolower(static_cast<unsigned char>(key[path.size()])) == '\\';
}

std::string to_hex(const std::string& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(const std::string& hex, std::string* out) {
  if (hex.size() % 2 != 0 || hex.size() / 2 > kRegMaxData) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool valid_name(const std::string& name) {
  return name.size() <= kRegMaxName && name.find('\0') == std::string::npos;
}

const RegStoreKey* find_key(const std::vector<RegStoreKey>& keys, const std::string& path) {
  for (const auto& k : keys)
    if (same(k.path, path)) return &k;
  return nullptr;
}

RegStoreKey* find_key(std::vector<RegStoreKey>& keys, const std::string& path) {
  return const_cast<RegStoreKey*>(find_key(std::as_const(keys), path));
}

// True when some key lies below path.
bool has_below(const std::vector<RegStoreKey>& keys, const std::string& path) {
  for (const auto& k : keys)
    if (lies_below(k.path, path)) return true;
  return false;
}

// The uid of the drive root's owner, who can replace every file under the
// root anyway (0 when its status cannot be read).
uid_t drive_owner() {
  struct stat st;
  const std::string& root = drive_root();
  return stat(root.empty() ? "/" : root.c_str(), &st) == 0 ? st.st_uid : 0;
}

// Whether the store's folder is a folder (not a link) of root's or of the
// drive root owner's that no one else may write in; else *problem says
// why. In a folder another user could write in, a file of theirs laid
// under the name of a change's new file would become the store, and the
// store could be removed or replaced by another file of root's there (an
// empty store: no saved rules). A folder that is not there holds no store
// for a reader (missing_ok).
bool folder_trusted(const std::string& dir, bool missing_ok, std::string* problem) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && missing_ok) return true;
    *problem = dir + ": " + strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *problem = dir + ": not a folder (a link or a file); not used";
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (st.st_uid == 0 || st.st_uid == drive_owner())) return true;
  uid_t owner = drive_owner();
  char text[160];
  snprintf(text, sizeof text,
           ": owned by uid %u with mode %04o (must be root's or uid %u's, writable by no one else); not used",
           static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(owner));
  *problem = dir + text;
  return false;
}

// Whether the open store file is one no other user wrote or could write:
// owned by root, this process's user or the drive root's owner, and
// writable by no one else; else *problem says why.
bool file_trusted(int fd, const std::string& path, std::string* problem) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *problem = path + ": " + strerror(errno);
    return false;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
      (st.st_uid == 0 || st.st_uid == geteuid() || st.st_uid == drive_owner()))
    return true;
  char text[128];
  snprintf(text, sizeof text,
           ": writable by group or others or owned by another user (mode 0%03o, owner %u); not read",
           static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid));
  *problem = path + text;
  return false;
}

// Tells a Store that it is only read.
struct ForReading {};

// The store of the current drive root, locked for the life of the object.
class Store {
 public:
  // Read only: a change replaces the file whole (a new file renamed over
  // it), so a reader sees one whole version without the lock, and does
  // not wait for a writer nor make the folder or the lock file.
  // path: the store file's host path, as map_path gives it.
  Store(ForReading, const std::string& path) {
    if (!folder_trusted(path.substr(0, path.rfind('/')), true, &problem_)) {
      error_ = set_last_error_from_errno(EACCES);
      return;
    }
    error_ = load(path);
  }
  Store() {
    std::string dir = map_path(kStoreDir);
    make_host_directories(dir);
    if (!folder_trusted(dir, false, &problem_)) {
      error_ = set_last_error_from_errno(EACCES);
      return;
    }
    std::string lock_path = map_path(kStoreFile) + ".lock";
    lock_fd_ = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd_ < 0) {
      problem_ = lock_path + ": " + strerror(errno);
      error_ = set_last_error_from_errno(errno);
      return;
    }
    while (flock(lock_fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        problem_ = lock_path + ": " + strerror(errno);
        error_ = set_last_error_from_errno(errno);
        return;
      }
    }
    error_ = load(map_path(kStoreFile));
  }
  ~Store() {
    if (lock_fd_ >= 0) close(lock_fd_);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  LONG error() const { return static_cast<LONG>(error_); }
  // What makes the store unreadable, naming the file.
  const std::string& problem() const { return problem_; }
  std::vector<RegStoreKey>& keys() { return keys_; }
  // The stamp of the file that was read (of its absence when there was
  // none); false when it could not be taken.
  bool stamped() const { return stamped_; }
  const FILE_STAMP& stamp() const { return stamp_; }

  LONG save() {
    std::string path = map_path(kStoreFile);
    std::string text = regstore_format(keys_);
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return static_cast<LONG>(set_last_error_from_errno(errno));
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        DWORD e = set_last_error_from_errno(n < 0 ? errno : ENOSPC);
        close(fd);
        unlink(tmp.c_str());
        return static_cast<LONG>(e);
      }
      done += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
      DWORD e = set_last_error_from_errno(errno);
      unlink(tmp.c_str());
      return static_cast<LONG>(e);
    }
    return ERROR_SUCCESS;
  }

 private:
  // The file into *text, at most a buffer past kRegMaxFile; false with
  // errno on a read error. A function of its own: its buffer is on the
  // stack only when there is a file (a start without one touches no
  // stack pages for it).
  __attribute__((noinline)) static bool read_whole(int fd, std::string* text) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) return true;
      text->append(buf, static_cast<size_t>(n));
      if (text->size() > kRegMaxFile) return true;
    }
  }

  DWORD load(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT) {
        stamped_ = true;
        return ERROR_SUCCESS;
      }
      problem_ = path + ": " + strerror(errno);
      return set_last_error_from_errno(errno);
    }
    if (!file_trusted(fd, path, &problem_)) {
      close(fd);
      return set_last_error_from_errno(EACCES);
    }
    stamped_ = file_stamp_of_fd(fd, &stamp_);
    std::string text;
    if (!read_whole(fd, &text)) {
      problem_ = path + ": " + strerror(errno);
      DWORD e = set_last_error_from_errno(errno);
      close(fd);
      return e;
    }
    close(fd);
    // A damaged store is reported, never overwritten by a change.
    if (text.size() > kRegMaxFile) {
      problem_ = path + ": larger than " + std::to_string(kRegMaxFile) + " bytes";
      return ERROR_BADDB;
    }
    size_t bad_line = 0;
    if (!regstore_parse(text, &keys_, &bad_line)) {
      problem_ = path + ", line " + std::to_string(bad_line) + ": not a record of the store";
      return ERROR_BADDB;
    }
    return ERROR_SUCCESS;
  }

  int lock_fd_ = -1;
  bool stamped_ = false;
  FILE_STAMP stamp_;
  DWORD error_ = ERROR_SUCCESS;
  std::string problem_;
  std::vector<RegStoreKey> keys_;
};

using KEYS = std::vector<RegStoreKey>;

// The keys as last read, while the file keeps its stamp: the drive table
// is read at every path a program names. Never destroyed: threads may
// still ask while the process exits.
StampedValue<KEYS>& g_read_keys = *new StampedValue<KEYS>;

// The store as one thread's read scope loaded it (RegStoreReadScope): a
// store written moments ago has no stamp to keep it by yet, and a start
// reads it dozens of times.
struct Snapshot {
  bool loaded = false;
  LONG error = ERROR_SUCCESS;
  std::shared_ptr<const KEYS> keys;
};

thread_local Snapshot* t_snapshot = nullptr;

// The keys for a look-up, read from the file. A change replaces the file
// whole (a new file renamed over it), so the file at the path is always
// one whole version, and the kept copy of it stands while the path shows
// that version.
LONG read_file_keys(std::shared_ptr<const KEYS>* out) {
  std::string path = map_path(kStoreFile);
  if ((*out = g_read_keys.find({path}))) return ERROR_SUCCESS;
  Store s{ForReading{}, path};
  if (s.error()) return s.error();
  auto keys = std::make_shared<const KEYS>(std::move(s.keys()));
  if (s.stamped()) g_read_keys.put({s.stamp()}, keys);
  *out = std::move(keys);
  return ERROR_SUCCESS;
}

// The keys for a look-up: the scope's copy when this thread is in one
// (loaded at the scope's first read), else the file's.
LONG read_keys(std::shared_ptr<const KEYS>* out) {
  if (!t_snapshot) return read_file_keys(out);
  if (!t_snapshot->loaded) {
    t_snapshot->error = read_file_keys(&t_snapshot->keys);
    t_snapshot->loaded = true;
  }
  *out = t_snapshot->keys;
  return t_snapshot->error;
}

// A change made in a read scope is seen by the scope's next read.
LONG saved(Store& s) {
  LONG rc = s.save();
  if (t_snapshot) t_snapshot->loaded = false;
  return rc;
}

}  // namespace

RegStoreReadScope::RegStoreReadScope() : outer_(t_snapshot) {
  // A scope inside another reads what the outer one read.
  if (!t_snapshot) t_snapshot = new Snapshot;
}

RegStoreReadScope::~RegStoreReadScope() {
  if (outer_) return;
  delete t_snapshot;
  t_snapshot = nullptr;
}

bool regstore_normalise(const std::string& path, std::string* out) {
  std::string result;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('\\', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) {
      std::string part = path.substr(i, j - i);
      if (part.size() > kRegMaxName || part.find('\0') != std::string::npos) return false;
      if (!result.empty()) result.push_back('\\');
      result += part;
    }
    i = j + 1;
  }
  if (result.empty() || result.size() > kRegMaxPath) return false;
  *out = result;
  return true;
}

bool regstore_parse(const std::string& text, std::vector<RegStoreKey>* keys, size_t* bad_line) {
  std::vector<RegStoreKey> result;
  size_t pos = 0, number = 0;
  bool first = true;
  size_t ignored = 0;
  size_t& bad = bad_line ? *bad_line : ignored;
  bad = 0;
  while (pos < text.size()) {
    bad = ++number;
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;  // every line ends in a line feed
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kHeader) return false;
      first = false;
      continue;
    }
    std::vector<std::string> f = split_tabs(line);
    if (f[0] == "K" && f.size() == 2) {
      std::string path;
      if (!regstore_normalise(eventlog_unescape(f[1]), &path)) return false;
      if (find_key(result, path)) return false;
      result.push_back(RegStoreKey{path, {}});
    } else if (f[0] == "V" && f.size() == 4 && !result.empty()) {
      RegStoreValue v;
      v.name = eventlog_unescape(f[1]);
      if (!valid_name(v.name)) return false;
      char* stop = nullptr;
      errno = 0;
      unsigned long type = strtoul(f[2].c_str(), &stop, 10);
      if (f[2].empty() || *stop || errno || type > 0xFFFFFFFFul) return false;
      v.type = static_cast<DWORD>(type);
      if (!from_hex(f[3], &v.data)) return false;
      for (const auto& other : result.back().values)
        if (same(other.name, v.name)) return false;
      result.back().values.push_back(std::move(v));
    } else {
      return false;
    }
  }
  bad = 0;
  *keys = std::move(result);
  return true;
}

std::string regstore_format(const std::vector<RegStoreKey>& keys) {
  std::string out = std::string(kHeader) + "\n";
  for (const auto& k : keys) {
    out += "K\t" + eventlog_escape(k.path) + "\n";
    for (const auto& v : k.values)
      out += "V\t" + eventlog_escape(v.name) + "\t" + std::to_string(v.type) + "\t" + to_hex(v.data) + "\n";
  }
  return out;
}

LONG regstore_check(std::string* problem) {
  Store s;
  if (s.error() && problem) *problem = s.problem();
  return s.error();
}

LONG regstore_key_exists(const std::string& path) {
  std::shared_ptr<const KEYS> keys;
  if (LONG rc = read_keys(&keys)) return rc;
  return find_key(*keys, path) || has_below(*keys, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
}

LONG regstore_create_key(const std::string& path, bool* created) {
  Store s;
  if (s.error()) return s.error();
  *created = false;
  if (find_key(s.keys(), path)) return ERROR_SUCCESS;
  s.keys().push_back(RegStoreKey{path, {}});
  LONG rc = saved(s);
  *created = rc == ERROR_SUCCESS;
  return rc;
}

LONG regstore_set_value(const std::string& path, const std::string& name, DWORD type, const std::string& data) {
  if (!valid_name(name) || data.size() > kRegMaxData) return ERROR_INVALID_PARAMETER;
  Store s;
  if (s.error()) return s.error();
  RegStoreKey* k = find_key(s.keys(), path);
  if (!k) {
    // A key that exists only through keys below it gets its own record.
    if (!has_below(s.keys(), path)) return ERROR_FILE_NOT_FOUND;
    s.keys().push_back(RegStoreKey{path, {}});
    k = &s.keys().back();
  }
  bool replaced = false;
  for (auto& v : k->values) {
    if (same(v.name, name)) {
      v.type = type;
      v.data = data;
      replaced = true;
    }
  }
  if (!replaced) k->values.push_back(RegStoreValue{name, type, data});
  return saved(s);
}

LONG regstore_get_value(const std::string& path, const std::string& name, RegStoreValue* out) {
  std::shared_ptr<const KEYS> keys;
  if (LONG rc = read_keys(&keys)) return rc;
  const RegStoreKey* k = find_key(*keys, path);
  if (!k) return ERROR_FILE_NOT_FOUND;
  for (const auto& v : k->values) {
    if (same(v.name, name)) {
      *out = v;
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG regstore_list_values(const std::string& path, std::vector<RegStoreValue>* out) {
  std::shared_ptr<const KEYS> keys;
  if (LONG rc = read_keys(&keys)) return rc;
  out->clear();
  const RegStoreKey* k = find_key(*keys, path);
  if (!k) return has_below(*keys, path) ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND;
  *out = k->values;
  return ERROR_SUCCESS;
}

LONG regstore_list_subkeys(const std::string& path, std::vector<std::string>* out) {
  std::shared_ptr<const KEYS> keys;
  if (LONG rc = read_keys(&keys)) return rc;
  out->clear();
  if (!find_key(*keys, path) && !has_below(*keys, path)) return ERROR_FILE_NOT_FOUND;
  std::string prefix = lower(path) + "\\";
  for (const auto& k : *keys) {
    if (lower(k.path).compare(0, prefix.size(), prefix) != 0) continue;
    std::string name = k.path.substr(prefix.size());
    name = name.substr(0, name.find('\\'));
    bool seen = false;
    for (const auto& n : *out) seen = seen || same(n, name);
    if (!seen) out->push_back(name);
  }
  return ERROR_SUCCESS;
}

LONG regstore_delete_value(const std::string& path, const std::string& name) {
  Store s;
  if (s.error()) return s.error();
  RegStoreKey* k = find_key(s.keys(), path);
  if (!k) return ERROR_FILE_NOT_FOUND;
  for (auto it = k->values.begin(); it != k->values.end(); ++it) {
    if (same(it->name, name)) {
      k->values.erase(it);
      return saved(s);
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LONG regstore_delete_key(const std::string& path, bool recursive) {
  Store s;
  if (s.error()) return s.error();
  bool below = has_below(s.keys(), path);
  if (!find_key(s.keys(), path) && !below) return ERROR_FILE_NOT_FOUND;
  if (below && !recursive) return ERROR_ACCESS_DENIED;
  std::string prefix = lower(path) + "\\";
  std::erase_if(s.keys(), [&](const RegStoreKey& k) {
    std::string l = lower(k.path);
    return l == lower(path) || l.compare(0, prefix.size(), prefix) == 0;
  });
  return saved(s);
}

}  // namespace ostrel
