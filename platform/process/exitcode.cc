#include "platform/process/exitcode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/base/euid.h"
#include "platform/base/paths.h"
#include "platform/base/procstat.h"

namespace ostrel {
namespace {

// The folder at path, made (with its parent, when given) only when it is
// missing: nearly always it is there, and one look costs one call where
// making it first costs two.
bool private_directory(const std::string& path, const char* parent) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    if (parent && mkdir(parent, 0755) != 0 && errno != EEXIST) return false;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (lstat(path.c_str(), &st) != 0) return false;
  }
  if (!S_ISDIR(st.st_mode)) return false;
  // Owned by the process's owner (root in service), closed to everyone else.
  return st.st_uid == platform_geteuid() && (st.st_mode & 077) == 0;
}

std::string private_run_directory_uncached(const char* name) {
  std::string run = drive_root() + "/run";
  std::string base = run + "/ostrel";
  if (!private_directory(base, run.c_str())) return "";
  std::string dir = base + "/" + name;
  return private_directory(dir, nullptr) ? dir : "";
}

// The directories already found private, per thread and drive root: a
// process writes and reads its records (and a fork child inherits the
// answer of the thread that forked) without three mkdir and two lstat
// calls each time. A caller whose use of the directory fails looks again
// (fresh), as one whose directory was removed meanwhile must.
struct CheckedDirectory {
  std::string name;
  uint64_t generation = 0;
  std::string path;
};
thread_local std::vector<CheckedDirectory> t_checked;

std::string checked_run_directory(const char* name, bool fresh) {
  uint64_t generation = drive_root_generation();
  for (auto it = t_checked.begin(); it != t_checked.end(); ++it) {
    if (it->name != name) continue;
    if (!fresh && it->generation == generation) return it->path;
    t_checked.erase(it);
    break;
  }
  std::string dir = private_run_directory_uncached(name);
  if (!dir.empty()) t_checked.push_back({name, generation, dir});
  return dir;
}

std::string record_path(int pid, uint64_t start, bool fresh = false) {
  std::string dir = checked_run_directory("exit", fresh);
  if (dir.empty()) return "";
  return dir + "/" + std::to_string(pid) + "-" + std::to_string(static_cast<unsigned long long>(start));
}

std::atomic<void (*)(int)> g_record_hook{nullptr};

}  // namespace

void exit_code_set_record_hook(void (*hook)(int pid)) { g_record_hook.store(hook); }

std::string private_run_directory(const char* name) { return checked_run_directory(name, true); }

std::string private_run_directory_kept(const char* name) { return checked_run_directory(name, false); }

void exit_code_record_for(int pid, uint64_t start, DWORD code) {
  if (start == 0) return;
  if (auto hook = g_record_hook.load()) hook(pid);
  std::string path = record_path(pid, start);
  if (path.empty()) return;
  std::string temp = path + ".new";
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == ENOENT) {
    path = record_path(pid, start, true);
    if (path.empty()) return;
    temp = path + ".new";
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  }
  if (fd < 0) return;
  char text[16];
  int n = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(code));
  bool ok = write(fd, text, static_cast<size_t>(n)) == n;
  close(fd);
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) unlink(temp.c_str());
}

void exit_code_record(DWORD code) {
  int pid = process_own_pid();
  exit_code_record_for(pid, process_start_time(pid), code);
}

bool exit_code_lookup(int pid, uint64_t start, DWORD* code, bool* absent) {
  if (absent) *absent = false;
  if (start == 0) return false;
  std::string path = record_path(pid, start);
  if (path.empty()) return false;
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    if (absent) *absent = errno == ENOENT;
    return false;
  }
  // The record is a number and a newline, read whole and scanned from
  // memory: the runtime binds sscanf already.
  char text[32];
  size_t n = fread(text, 1, sizeof text - 1, f);
  text[n] = '\0';
  unsigned value = 0;
  bool ok = sscanf(text, "%u", &value) == 1;
  fclose(f);
  if (ok) *code = value;
  return ok;
}

void exit_code_forget(int pid, uint64_t start) {
  if (start == 0) return;
  std::string path = record_path(pid, start);
  if (!path.empty()) unlink(path.c_str());
}

}  // namespace ostrel
