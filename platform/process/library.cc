// Add-in libraries over the dynamic loader. The modules handed out are
// remembered with their paths, so a module value that is not (or no
// longer) loaded is refused instead of reaching the loader.
#include "platform/process/library.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>

#include "platform/base/error.h"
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

}  // namespace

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
  std::lock_guard<std::mutex> g(g_lock);
  Loaded& l = loaded()[module];
  if (l.count++ == 0) l.path = path ? path : "";
  return module;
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
