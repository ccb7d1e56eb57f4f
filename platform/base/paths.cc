// The drive root and the mapping between the system's paths and Linux paths.
#include "platform/base/forklock.h"
#include "platform/base/paths.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

#include "platform/base/curdir.h"
#include "platform/base/drives.h"

namespace ostrel {

namespace {

std::mutex root_mutex OSTREL_FORK_LOCK;
// Bumped by every reset of the root.
std::atomic<uint64_t> root_generation{0};
bool root_known = false;

// Threads of a process may still map paths while it exits, after the static
// destructors have run: the root's text is never destroyed.
std::string& root_storage() {
  static std::string* value = new std::string;
  return *value;
}

// Splits a '/'-separated path into its non-empty parts.
std::vector<std::string> split_parts(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Lexical normal form of an absolute path: no ".", no "..", no doubled '/'.
// ".." at the top stays at the top.
std::string lexical_normal(const std::string& path) {
  std::vector<std::string> out;
  for (const std::string& p : split_parts(path)) {
    if (p == ".") continue;
    if (p == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(p);
  }
  std::string s;
  for (const std::string& p : out) s += "/" + p;
  return s;
}

std::string compute_root() {
  const char* env = getenv("OSTREL_ROOT");
  std::string r = (env && *env) ? env : "/";
  if (r[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) r = std::string(cwd) + "/" + r;
  }
  char real[PATH_MAX];
  if (realpath(r.c_str(), real)) {
    r = real;
  } else if (env && *env) {
    // A mistyped root would silently become a new, empty tree as soon as
    // something writes under it: said once per process.
    static bool told = false;
    if (!told) {
      told = true;
      fprintf(stderr, "ostrel: the drive root OSTREL_ROOT=%s does not exist; what is written now starts an empty tree there\n",
              env);
    }
  }
  // Canonical form without a trailing '/'; "/" itself becomes "".
  return lexical_normal(r);
}

bool is_drive_prefix(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' &&
         ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

bool under_root(const std::string& path, const std::string& root) {
  if (root.empty()) return true;
  if (path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

// process_fork (fork.cc): the root is not read while the copy is made.
void drive_root_fork_prepare() { root_mutex.lock(); }
void drive_root_fork_release() { root_mutex.unlock(); }

const std::string& drive_root() {
  std::lock_guard<std::mutex> lock(root_mutex);
  if (!root_known) {
    root_storage() = compute_root();
    root_known = true;
  }
  return root_storage();
}

void drive_root_reset() {
  {
    std::lock_guard<std::mutex> lock(root_mutex);
    root_storage() = compute_root();
    root_known = true;
    root_generation.fetch_add(1, std::memory_order_release);
  }
  current_directory_reset();
}

uint64_t drive_root_generation() { return root_generation.load(std::memory_order_acquire); }

std::string map_path(const std::string& system_path) {
  std::string p = system_path;
  for (char& c : p)
    if (c == '\\') c = '/';
  if (is_drive_prefix(p)) {
    char letter = p[0];
    std::string rest = p.substr(2);
    // "D:x" is relative to the drive's current directory.
    if (rest.empty() || rest[0] != '/') {
      std::string dir = drive_current_directory(letter);
      for (char& c : dir)
        if (c == '\\') c = '/';
      rest = dir.substr(2) + (dir.back() == '/' || rest.empty() ? "" : "/") + rest;
    }
    return drive_map(letter, rest);
  }
  if (p.empty() || p[0] != '/') return p;
  return drive_root() + p;
}

std::string unmap_path(const std::string& linux_path) {
  const std::string& root = drive_root();
  if (root.empty() || !under_root(linux_path, root)) return linux_path;
  std::string rest = linux_path.substr(root.size());
  return rest.empty() ? "/" : rest;
}

namespace {

// A link in a folder that every user may write and that keeps their names
// apart (sticky, as /tmp) is followed only when it is the folder owner's or
// this process's own: another user's link there would lead the process
// wherever that user chose, under the name the process asked for.
bool link_followable(const std::string& link, const struct stat& st) {
  if (st.st_uid == geteuid()) return true;
  size_t slash = link.find_last_of('/');
  std::string folder = slash == 0 || slash == std::string::npos ? "/" : link.substr(0, slash);
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) return false;
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return st.st_uid == dir.st_uid;
}

}  // namespace

bool map_path_confined(const std::string& system_path, std::string* linux_path) {
  std::string mapped = map_path(system_path);
  if (mapped.empty()) return false;
  if (mapped[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    mapped = std::string(cwd) + "/" + mapped;
  }

  // Walk the parts from "/", following symbolic links of the parts that
  // exist; once a part is missing the rest is taken lexically.
  const std::string& root = drive_root();
  const size_t root_depth = split_parts(root).size();
  std::vector<std::string> todo = split_parts(mapped);
  std::vector<std::string> done;
  int links = 0;
  bool exists = true;
  size_t i = 0;
  while (i < todo.size()) {
    std::string part = todo[i++];
    if (part == ".") continue;
    if (part == "..") {
      // Going above the root is leaving it, even if a later part comes back.
      if (!root.empty() && done.size() <= root_depth) return false;
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    if (!exists) continue;
    std::string cur;
    for (const std::string& d : done) cur += "/" + d;
    struct stat st;
    if (lstat(cur.c_str(), &st) != 0) {
      exists = false;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    if (!link_followable(cur, st)) return false;
    if (++links > 40) return false;
    char target[PATH_MAX];
    ssize_t n = readlink(cur.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    done.pop_back();
    std::vector<std::string> rest(todo.begin() + static_cast<long>(i), todo.end());
    todo = split_parts(target);
    if (target[0] == '/') done.clear();
    todo.insert(todo.end(), rest.begin(), rest.end());
    i = 0;
  }
  std::string result;
  for (const std::string& d : done) result += "/" + d;
  if (result.empty()) result = "/";
  if (!under_root(result, root)) return false;
  *linux_path = result;
  return true;
}

bool make_host_directories(const std::string& linux_path) {
  std::string part;
  part.reserve(linux_path.size());
  for (size_t i = 0; i <= linux_path.size(); ++i) {
    if (i == linux_path.size() || (linux_path[i] == '/' && i > 0)) {
      if (!part.empty() && part != "/" && mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    if (i < linux_path.size()) part += linux_path[i];
  }
  struct stat st;
  return stat(linux_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace ostrel
