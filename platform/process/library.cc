// Add-in libraries over the dynamic loader. The modules handed out are
// remembered with their paths, so a module value that is not (or no
// longer) loaded is refused instead of reaching the loader.
#include "platform/process/library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/base/error.h"
#include "platform/base/euid.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

struct Loaded {
  std::string path;  // the system's form, as given
  int count = 0;
};

std::mutex g_lock;
std::map<void*, Loaded>& loaded() {
  static auto* m = new std::map<void*, Loaded>;  // modules may be asked for at exit
  return *m;
}

bool is_own_image(const std::string& host) {
  char own[PATH_MAX], wanted[PATH_MAX];
  return realpath("/proc/self/exe", own) && realpath(host.c_str(), wanted) && strcmp(own, wanted) == 0;
}

// Owned by root or by the process's effective user, and not writable by
// group or others; a folder writable by others with the sticky bit lets
// no one else rename or remove an entry that is not theirs.
bool owned_unchangeable(const struct stat& st, uid_t me, bool folder) {
  if (st.st_uid != 0 && st.st_uid != me) return false;
  if (!(st.st_mode & (S_IWGRP | S_IWOTH))) return true;
  return folder && (st.st_mode & S_ISVTX);
}

// Each component of an absolute path without links ("." and ".." taken
// out), walked from "/" without following links: every folder and the
// file itself owned_unchangeable, the file a regular one. The last error
// is set when it is not.
bool path_unchangeable(const std::string& resolved) {
  uid_t me = platform_geteuid();
  int dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat st {};
  bool ok = dir >= 0 && fstat(dir, &st) == 0 && owned_unchangeable(st, me, true);
  size_t at = 1;
  while (ok && at < resolved.size()) {
    size_t end = resolved.find('/', at);
    bool last = end == std::string::npos;
    std::string name = resolved.substr(at, last ? std::string::npos : end - at);
    at = last ? resolved.size() : end + 1;
    if (name.empty()) continue;
    int next = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC | (last ? 0 : O_DIRECTORY));
    close(dir);
    dir = next;
    ok = dir >= 0 && fstat(dir, &st) == 0 && (last ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode)) &&
         owned_unchangeable(st, me, !last);
  }
  if (dir >= 0) close(dir);
  if (!ok) SetLastError(ERROR_ACCESS_DENIED);
  return ok;
}

// Whether a library the process holds was loaded under exactly this name.
// Only the loader's list is read: no file is opened (a FIFO put in the
// library's place would stop an open).
bool held_by_name(const std::string& name) {
  auto look = [](struct dl_phdr_info* info, size_t, void* wanted) -> int {
    return info->dlpi_name && *static_cast<const std::string*>(wanted) == info->dlpi_name ? 1 : 0;
  };
  return !name.empty() && dl_iterate_phdr(look, const_cast<std::string*>(&name)) != 0;
}

void* remember(void* module, const char* path) {
  std::lock_guard<std::mutex> g(g_lock);
  Loaded& l = loaded()[module];
  if (l.count++ == 0) l.path = path ? path : "";
  return module;
}

}  // namespace

void* LoadLibraryCheckedA(const char* path) {
  if (!path || !*path) return LoadLibraryA(path);
  if (platform_should_fail("LoadLibraryA")) return nullptr;
  std::string host = map_path(path);
  if (is_own_image(host)) return LoadLibraryA(path);
  // Held already, by the name it was loaded under: no new code comes in,
  // and the loader finds it by that name without opening a file.
  void* module = nullptr;
  if (held_by_name(host)) module = dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!module && path[0] == '/' && held_by_name(path)) module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (module) return remember(module, path);
  char resolved[PATH_MAX];
  if (!realpath(host.c_str(), resolved)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (!path_unchangeable(resolved)) return nullptr;
  module = dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return remember(module, path);
}

void* LoadLibraryA(const char* path) {
  if (platform_should_fail("LoadLibraryA")) return nullptr;
  if (path && !*path) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::string host = path ? map_path(path) : std::string();
  // The running program cannot be loaded a second time: a null path, or
  // its own, gives the program's image as it is loaded.
  bool own = !path || is_own_image(host);
  void* module = own ? dlopen(nullptr, RTLD_NOW) : dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module && path && path[0] == '/') module = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (!module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return remember(module, path);
}

BOOL FreeLibrary(void* module) {
  if (platform_should_fail("FreeLibrary")) return FALSE;
  {
    std::lock_guard<std::mutex> g(g_lock);
    auto it = loaded().find(module);
    if (it == loaded().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second.count == 0) loaded().erase(it);
  }
  dlclose(module);
  return TRUE;
}

void* GetProcAddress(void* module, const char* name) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (!name || loaded().find(module) == loaded().end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  void* p = dlsym(module, name);
  if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
  return p;
}

bool library_path_of(void* module, std::string* path) {
  std::lock_guard<std::mutex> g(g_lock);
  auto it = loaded().find(module);
  if (it == loaded().end()) return false;
  *path = it->second.path;
  return true;
}

}  // namespace ostrel
