// Host and module information: computer name, module file name, short
// (8.3) path names and the process environment.
#include "platform/base/system.h"

#include "platform/process/library.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/curdir.h"
#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"

extern char** environ;

namespace ostrel {

namespace {

std::mutex env_mutex;

// The process environment: the C library's until environment_make_private,
// then the platform's own entries. Both under env_mutex.
//
// A private entry is its "NAME=value" text with the NUL after it. The
// entries made private are copied into one block together (the start of
// every process makes its environment private, and one allocation serves
// them all); an entry set later has an allocation of its own, freed when it
// is replaced or removed. The block lives as long as the process.
struct Variable {
  char* text;
  size_t size;
  bool own;
};
std::vector<Variable>* g_private = nullptr;

bool names(const Variable& e, const char* name, size_t n) {
  return e.size > n && e.text[n] == '=' && memcmp(e.text, name, n) == 0;
}

// The per-drive current directories kept as hidden variables ("=C:").
std::map<char, std::string>& drive_variables() {
  static auto* m = new std::map<char, std::string>;
  return *m;
}

// "=X:", the hidden variable of drive X's current directory.
bool is_drive_variable(const char* name) {
  return name[0] == '=' && isalpha(static_cast<unsigned char>(name[1])) && name[2] == ':' && name[3] == '\0';
}

// The value of a variable (case-sensitive, as the host's), or null.
const char* lookup(const char* name) {
  if (!g_private) return getenv(name);
  size_t n = strlen(name);
  for (const Variable& e : *g_private)
    if (names(e, name, n)) return e.text + n + 1;
  return nullptr;
}

// The entries as an array for a scan under env_mutex (rebuilt per call over
// the platform's own entries).
thread_local std::vector<char*> t_scan;
char** environment_begin() {
  if (!g_private) return environ;
  t_scan.clear();
  for (const Variable& e : *g_private) t_scan.push_back(e.text);
  t_scan.push_back(nullptr);
  return t_scan.data();
}

// Copies text into a caller's buffer the way the platform's string getters
// do: on success the length without the NUL; when it does not fit, the size
// needed including the NUL.
DWORD copy_out(const std::string& text, char* buffer, DWORD size) {
  if (buffer == nullptr || size <= text.size()) return static_cast<DWORD>(text.size() + 1);
  memcpy(buffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

bool short_name_char(unsigned char c) {
  if (isalnum(c) || c >= 0x80) return true;
  return strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

// True when a name already is a valid short name: 1 to 8 name characters,
// at most one '.', 0 to 3 extension characters, no blanks or other
// characters that short names cannot hold.
bool is_short_name(const std::string& name) {
  if (name == "." || name == "..") return true;
  size_t dot = name.find('.');
  std::string base = name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  if (dot != std::string::npos && ext.empty()) return false;
  for (unsigned char c : base)
    if (!short_name_char(c)) return false;
  for (unsigned char c : ext)
    if (!short_name_char(c)) return false;
  return true;
}

std::string upper_filtered(const std::string& s, size_t max) {
  std::string out;
  for (unsigned char c : s) {
    if (out.size() == max) break;
    if (short_name_char(c)) out += static_cast<char>(toupper(c));
  }
  return out;
}

// The short form of one path component: kept when it already is a short
// name, otherwise "NAME~1.EXT" (six name characters, three extension
// characters, upper case, characters that a short name cannot hold dropped).
std::string short_component(const std::string& name) {
  if (is_short_name(name)) return name;
  size_t dot = name.rfind('.');
  if (dot == 0) dot = std::string::npos;  // ".profile": no extension
  std::string base = upper_filtered(name.substr(0, dot), 6);
  std::string ext = dot == std::string::npos ? "" : upper_filtered(name.substr(dot + 1), 3);
  if (base.empty()) base = "_";
  std::string out = base + "~1";
  if (!ext.empty()) out += "." + ext;
  return out;
}

}  // namespace

// Converts a path to its short form, component by component; the separators
// ('/' or '\\') and a drive prefix stay as they are.
std::string short_path_of(const std::string& path) {
  std::string out;
  size_t i = 0;
  if (path.size() >= 2 && path[1] == ':' && isalpha(static_cast<unsigned char>(path[0]))) {
    out = path.substr(0, 2);
    i = 2;
  }
  while (i < path.size()) {
    if (path[i] == '/' || path[i] == '\\') {
      out += path[i++];
      continue;
    }
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string::npos) j = path.size();
    out += short_component(path.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string computer_name_of(const std::string& host_name) {
  std::string name = host_name.substr(0, host_name.find('.'));
  if (name.size() > MAX_COMPUTERNAME_LENGTH) name.resize(MAX_COMPUTERNAME_LENGTH);
  for (char& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return name;
}

BOOL GetComputerNameA(char* buffer, DWORD* size) {
  if (platform_should_fail("GetComputerNameA")) return FALSE;
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  char host[256];
  if (::gethostname(host, sizeof host) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  host[sizeof host - 1] = '\0';
  std::string name = computer_name_of(host);
  if (buffer == nullptr || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  memcpy(buffer, name.c_str(), name.size() + 1);
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

DWORD GetModuleFileNameA(void* module, char* buffer, DWORD size) {
  if (platform_should_fail("GetModuleFileNameA")) return 0;
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string path;
  if (module != nullptr) {
    // A library that LoadLibraryA loaded, by the path it was loaded from.
    if (!library_path_of(module, &path)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  } else {
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n < 0) {
      set_last_error_from_errno(errno);
      return 0;
    }
    exe[n] = '\0';
    path = unmap_path(exe);
  }
  if (size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Too small: the path is cut to fit, NUL-terminated, and the full buffer
  // size is returned with ERROR_INSUFFICIENT_BUFFER.
  if (path.size() >= size) {
    memcpy(buffer, path.data(), size - 1);
    buffer[size - 1] = '\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  memcpy(buffer, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

DWORD GetShortPathNameA(const char* long_path, char* short_path, DWORD size) {
  if (platform_should_fail("GetShortPathNameA")) return 0;
  if (long_path == nullptr || *long_path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The path must exist, as on the platform.
  struct stat st;
  if (stat(map_path(long_path).c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
    return 0;
  }
  return copy_out(short_path_of(long_path), short_path, size);
}

DWORD GetEnvironmentVariableA(const char* name, char* buffer, DWORD size) {
  if (name == nullptr || *name == '\0' || (strchr(name, '=') != nullptr && !is_drive_variable(name))) {
    SetLastError(ERROR_ENVVAR_NOT_FOUND);
    return 0;
  }
  std::string value;
  {
    std::lock_guard<std::mutex> lock(env_mutex);
    if (is_drive_variable(name)) {
      char letter = static_cast<char>(toupper(static_cast<unsigned char>(name[1])));
      auto it = drive_variables().find(letter);
      std::string dir;
      if (it != drive_variables().end()) {
        value = it->second;
      } else if (drive_host_dir(letter, &dir)) {
        value = drive_current_directory(letter);
      } else {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
      }
    } else {
      const char* v = lookup(name);
      if (v == nullptr) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
      }
      value = v;
    }
  }
  return copy_out(value, buffer, size);
}

void environment_make_private() {
  std::lock_guard<std::mutex> lock(env_mutex);
  if (g_private) return;
  auto* entries = new std::vector<Variable>;
  size_t count = 0, bytes = 0;
  for (char** e = environ; e && *e; ++e, ++count) bytes += strlen(*e) + 1;
  entries->reserve(count);
  char* at = count ? new char[bytes] : nullptr;
  for (char** e = environ; e && *e; ++e) {
    size_t size = strlen(*e);
    memcpy(at, *e, size + 1);
    entries->push_back({at, size, false});
    at += size + 1;
  }
  g_private = entries;
}

std::vector<std::string> environment_strings() {
  std::lock_guard<std::mutex> lock(env_mutex);
  if (g_private) {
    std::vector<std::string> out;
    out.reserve(g_private->size());
    for (const Variable& e : *g_private) out.emplace_back(e.text, e.size);
    return out;
  }
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

char* GetEnvironmentStringsA() {
  if (platform_should_fail("GetEnvironmentStringsA")) return nullptr;
  // One pass over the entries where they are kept, straight into the block
  // handed out, sized for them first: a start reads the whole environment
  // through here, and a copy made on the way was one more allocation and
  // copy of it.
  std::lock_guard<std::mutex> lock(env_mutex);
  size_t bytes = 1;
  for (const auto& [letter, dir] : drive_variables()) bytes += dir.size() + 5;
  if (g_private) {
    for (const Variable& e : *g_private) bytes += e.size + 1;
  } else {
    for (char** e = environ; e && *e; ++e) bytes += strlen(*e) + 1;
  }
  auto* out = static_cast<char*>(malloc(bytes));
  if (out == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  char* at = out;
  auto add = [&at](const char* e, size_t n) {
    memcpy(at, e, n);
    at += n;
    *at++ = '\0';
  };
  for (const auto& [letter, dir] : drive_variables()) {
    const char head[] = {'=', letter, ':', '='};
    memcpy(at, head, sizeof head);
    at += sizeof head;
    add(dir.data(), dir.size());
  }
  if (g_private) {
    for (const Variable& e : *g_private) add(e.text, e.size);
  } else {
    for (char** e = environ; e && *e; ++e) add(*e, strlen(*e));
  }
  *at = '\0';
  return out;
}

BOOL FreeEnvironmentStringsA(char* block) {
  free(block);
  return TRUE;
}

std::string expand_environment_strings(const std::string& source) {
  std::string out;
  size_t i = 0;
  std::lock_guard<std::mutex> lock(env_mutex);
  while (i < source.size()) {
    size_t open = source.find('%', i);
    size_t close = open == std::string::npos ? std::string::npos : source.find('%', open + 1);
    if (close == std::string::npos) {
      out += source.substr(i);
      break;
    }
    out += source.substr(i, open - i);
    std::string name = source.substr(open + 1, close - open - 1);
    const char* value = nullptr;
    for (char** e = environment_begin(); !name.empty() && e && *e; ++e) {
      const char* eq = strchr(*e, '=');
      if (eq && static_cast<size_t>(eq - *e) == name.size() && strncasecmp(*e, name.c_str(), name.size()) == 0) {
        value = eq + 1;
        break;
      }
    }
    if (value != nullptr) {
      out += value;
      i = close + 1;
    } else {
      // Not a variable: the first '%' stays, and the second may open the next name.
      out += source.substr(open, close - open);
      i = close;
    }
  }
  return out;
}

DWORD ExpandEnvironmentStringsA(const char* source, char* destination, DWORD size) {
  if (platform_should_fail("ExpandEnvironmentStringsA")) return 0;
  if (source == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text = expand_environment_strings(source);
  if (destination != nullptr && size > text.size()) memcpy(destination, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size() + 1);
}

BOOL SetEnvironmentVariableA(const char* name, const char* value) {
  if (name == nullptr || *name == '\0' || (strchr(name, '=') != nullptr && !is_drive_variable(name))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(env_mutex);
  if (is_drive_variable(name)) {
    char letter = static_cast<char>(toupper(static_cast<unsigned char>(name[1])));
    if (value == nullptr) drive_variables().erase(letter);
    else drive_variables()[letter] = value;
    return TRUE;
  }
  if (g_private) {
    size_t n = strlen(name);
    std::erase_if(*g_private, [&](const Variable& e) {
      if (!names(e, name, n)) return false;
      if (e.own) delete[] e.text;
      return true;
    });
    if (value != nullptr) {
      size_t v = strlen(value);
      char* text = new char[n + 1 + v + 1];
      memcpy(text, name, n);
      text[n] = '=';
      memcpy(text + n + 1, value, v + 1);
      g_private->push_back({text, n + 1 + v, true});
    }
    return TRUE;
  }
  if (value == nullptr) {
    unsetenv(name);
    return TRUE;
  }
  if (setenv(name, value, 1) != 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace ostrel

#include <sched.h>

namespace ostrel {

void GetSystemInfo(SYSTEM_INFO* info) {
  *info = SYSTEM_INFO{};
  info->wProcessorArchitecture = sizeof(void*) == 8 ? PROCESSOR_ARCHITECTURE_AMD64 : PROCESSOR_ARCHITECTURE_INTEL;
  long page = sysconf(_SC_PAGESIZE);
  info->dwPageSize = static_cast<DWORD>(page > 0 ? page : 4096);
  info->lpMinimumApplicationAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(SYSTEM_ALLOCATION_GRANULARITY));
  info->lpMaximumApplicationAddress = reinterpret_cast<void*>(sizeof(void*) == 8 ? 0x7FFFFFFEFFFFull : 0x7FFEFFFFull);
  cpu_set_t set;
  int count = 0;
  // The set's bits counted here: CPU_COUNT is a routine of the C library,
  // one more name to bind at every start of a program over the runtime.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    uint64_t words[sizeof set / sizeof(uint64_t)];
    memcpy(words, &set, sizeof words);
    for (uint64_t bits : words)
      for (; bits != 0; bits &= bits - 1) ++count;
  }
  if (count <= 0) count = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  info->dwNumberOfProcessors = static_cast<DWORD>(count > 0 ? count : 1);
  info->dwActiveProcessorMask = info->dwNumberOfProcessors >= sizeof(uintptr_t) * 8
                                    ? ~static_cast<uintptr_t>(0)
                                    : (static_cast<uintptr_t>(1) << info->dwNumberOfProcessors) - 1;
  info->dwProcessorType = 586;
  info->dwAllocationGranularity = SYSTEM_ALLOCATION_GRANULARITY;
  info->wProcessorLevel = 6;
}

}  // namespace ostrel
