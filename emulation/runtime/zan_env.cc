// The UNIX-form environment. A program sees an array of NAME=value strings
// whose path variables hold the runtime's path forms (/C=/dir, lists joined
// by ':'), while the process environment that the platform keeps holds
// what native children read: they are host programs, so path lists there
// are host paths joined by ':'. The array is built at attach from the
// process environment; putenv, setenv and unsetenv keep both sides in step.
//
// Which variables are converted: never DISPLAY and HOMEDRIVE; always the
// built-in path variables (unless ZAN_ENV_LITERAL names them); the names
// that ZAN_ENV_CONVERT lists; and, when ZAN_ENV_CONVERT is absent, every
// other variable whose value consists of paths only.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/runtime/zan_env.h"
#include "emulation/runtime/zan_envlist.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/curdir.h"
#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/base/paths.h"
#include "platform/base/system.h"

extern char** environ;

namespace ostrel::zan {
namespace {

constexpr size_t kMaxText = 4096;
constexpr size_t kPathBuffer = 520;
constexpr DWORD kEventListAllocation = 0xC0000FA4;

// OSTREL_ROOT names the drive root's host directory to the platform of
// every process, emulated or native: it stays a host path.
const char* const kNever[] = {"DISPLAY", "HOMEDRIVE", "OSTREL_ROOT"};
const char* const kAlways[] = {"PATH",    "NLSPATH", "TEMP",  "TMP",     "TMPDIR",
                               "COMSPEC", "SHELL",   "ZRDIR", "ROOTDIR", "WIN32BIN"};

// The array (null until built), its entry count and the program's environ
// location from the start record.
char** g_env = nullptr;
size_t g_count = 0;
// Entries the array has room for, its closing null included: it grows by
// halves, not by one entry per variable.
size_t g_capacity = 0;
char*** g_location = nullptr;
// The variables that the start took over as they were lie in the block
// where the platform keeps the environment it inherited (system.h,
// EnvironmentView), which is never written nor freed: the array points
// into it, and such an entry is never freed by itself.
uintptr_t g_block = 0, g_block_end = 0;

bool in_block(const char* entry) {
  uintptr_t at = reinterpret_cast<uintptr_t>(entry);
  return at >= g_block && at < g_block_end;
}

// The conversion lists.
bool g_convert_all = true;
std::vector<std::string> g_convert_list;
std::vector<std::string> g_literal_list;

// Static results of the Win32-side lookups; they grow to hold a value
// whole.
std::string g_win32_value, g_drive_value, g_case_value;

template <size_t N>
bool in(const char* const (&table)[N], std::string_view name) {
  for (const char* t : table)
    if (name == t) return true;
  return false;
}

bool in(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& t : list)
    if (name == t) return true;
  return false;
}

enum class Conversion { kNone, kAsWritten, kPathsOnly };

// How the variable of this name is converted. Names are compared whole,
// whatever their length.
Conversion conversion_of(std::string_view name) {
  if (in(kNever, name)) return Conversion::kNone;
  if (g_convert_all) return in(kAlways, name) ? Conversion::kAsWritten : Conversion::kPathsOnly;
  if (in(g_literal_list, name)) return Conversion::kNone;
  if (in(kAlways, name) || in(g_convert_list, name)) return Conversion::kAsWritten;
  return Conversion::kNone;
}

void publish() {
  environ = g_env;
  if (g_location) *g_location = g_env;
}

// The entry index of name in the array, or -1.
long find(const char* name, size_t length, bool ignore_case) {
  for (size_t i = 0; i < g_count; ++i) {
    const char* e = g_env[i];
    // Most entries differ in their first letter, which is looked at first.
    // The comparison stops at the entry's end: only an entry as long as
    // the name is read at e[length].
    if (length > 0 && (ignore_case ? tolower(static_cast<unsigned char>(e[0])) !=
                                         tolower(static_cast<unsigned char>(name[0]))
                                   : e[0] != name[0]))
      continue;
    if ((ignore_case ? strncasecmp(e, name, length) : strncmp(e, name, length)) == 0 && e[length] == '=')
      return static_cast<long>(i);
  }
  return -1;
}

void remove_entry(const char* name, size_t length) {
  long i = find(name, length, false);
  if (i < 0) return;
  if (!in_block(g_env[i])) free(g_env[i]);
  memmove(g_env + i, g_env + i + 1, (g_count - static_cast<size_t>(i)) * sizeof(char*));
  --g_count;
  publish();
}

// Room for at least entries entries and the closing null.
bool reserve_entries(size_t entries) {
  if (entries + 1 <= g_capacity) return true;
  size_t capacity = std::max(entries + 1, g_capacity + g_capacity / 2);
  auto* grown = static_cast<char**>(realloc(g_env, capacity * sizeof(char*)));
  if (!grown) return false;
  g_env = grown;
  g_capacity = capacity;
  return true;
}

// Adds an entry that the array owns from now on.
bool add_entry(char* entry) {
  if (!reserve_entries(g_count + 1)) return false;
  g_env[g_count++] = entry;
  g_env[g_count] = nullptr;
  publish();
  return true;
}

bool append_entry(const char* text) {
  char* copy = strdup(text);
  if (!copy) return false;
  if (!add_entry(copy)) {
    free(copy);
    return false;
  }
  return true;
}

// A name or string the caller may hand in from anywhere: readable and at
// most 4096 characters.
bool readable_text(const char* text) {
  return text && !IsBadStringPtrA(text, kMaxText + 1) && strnlen(text, kMaxText + 1) <= kMaxText;
}

// The drive table, read at the first host path of a conversion of the
// whole environment and kept for the rest of it: a start has dozens of
// paths and none need the table read again.
struct DrivesOnce {
  std::optional<DriveDirs> dirs;
  const DriveDirs& get() {
    if (!dirs) dirs = drive_dirs_now();
    return *dirs;
  }
};

// A host path in the runtime's form: on the current drive "/dir", on
// another drive "/D=/dir", into *out; false when it stays as it is, as it
// does outside every drive (the drive root among them).
bool host_to_unix(const std::string& host, DrivesOnce& drives, std::string* out) {
  char letter = drive_letter_of_host(host, drives.get());
  if (!letter) return false;
  std::string win32;
  if ((letter != 'C' || current_drive_letter() != 'C') && drive_win32_of_host(host, &win32)) {
    char buffer[kPathBuffer];
    if (ZanPathElementToUnix(win32.c_str(), buffer)) {
      *out = buffer;
      return true;
    }
  }
  *out = unmap_path(host);
  return true;
}

std::string win32_to_unix(const std::string& element) {
  char out[kPathBuffer];
  if (!element.empty() && element.size() <= 256 && ZanPathElementToUnix(element.c_str(), out)) return out;
  return element;
}

// Whether a value may be a list of paths only: its first element is empty
// or starts as a path from a root does. Most values are no paths at all,
// and need not be split to learn it.
bool may_be_paths(const char* value) {
  char c = value[0];
  return c == '/' || c == '\\' || c == ':' || c == ';' || (isalpha(static_cast<unsigned char>(c)) && value[1] == ':');
}

// A value of the process environment in the runtime's form; false when it
// stays as it is. A list holding ';' or a drive-letter path is a Win32
// value; one holding '/' paths otherwise is a host list.
//
// Every variable of the process environment passes here at each start, and
// most come out as they went in: the value and its elements are read in
// place, and the result is written only from the first element that
// changes.
bool value_to_unix(std::string_view value, Conversion how, DrivesOnce& drives, std::string* out) {
  if (how == Conversion::kNone || value.empty()) return false;
  if (how == Conversion::kPathsOnly && !envlist_value_all_paths(value)) return false;
  bool win32 = value.find(';') != std::string::npos || envlist_drive_letter_at(value) || value[0] == '\\';
  // The joined elements so far: value's first same bytes until one
  // changed, then *out.
  size_t same = 0;
  bool changed = false;
  std::string element;
  envlist_each(value, [&](std::string_view e) {
    size_t at = static_cast<size_t>(e.data() - value.data());
    std::string converted;
    bool kept = true;
    if (envlist_is_absolute(e)) {
      element.assign(e);
      if (win32 || e[0] != '/') {
        converted = win32_to_unix(element);
        kept = converted == e;
      } else if (host_to_unix(element, drives, &converted)) {
        kept = converted == e;
      }
    }
    if (!changed) {
      // Elements are joined with ':', as a ';' list is not.
      if (kept && (at == 0 || value[at - 1] == ':')) {
        same = at + e.size();
        return;
      }
      out->assign(value, 0, same);
      changed = true;
    }
    if (at != 0) *out += ':';
    if (kept) *out += e;
    else *out += converted;
  });
  return changed && *out != value;
}

// An element of the runtime's form as a host path; a drive that names no
// directory keeps the Win32 form.
std::string unix_to_host(const std::string& element) {
  char win32[kPathBuffer];
  if (element.size() > 256 || !ZanPathElementToWin32(element.c_str(), win32)) return element;
  std::string host = map_path(win32);
  return host.empty() ? win32 : host;
}

bool value_to_host(const std::string& value, Conversion how, std::string* out) {
  if (how == Conversion::kNone || value.empty()) return false;
  std::vector<std::string> elements = envlist_split(value);
  if (how == Conversion::kPathsOnly && !envlist_all_paths(elements)) return false;
  for (std::string& e : elements)
    if (envlist_is_absolute(e)) e = unix_to_host(e);
  *out = envlist_join(elements);
  return *out != value;
}

// Reads a Win32 variable whole into result; false when it is not set.
bool read_win32(const char* name, std::string* result) {
  char small[1024];
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableA(name, small, sizeof small);
  if (n == 0) {
    // An empty value is set all the same.
    if (GetLastError() == ERROR_SUCCESS) {
      result->clear();
      return true;
    }
    return false;
  }
  if (n < sizeof small) {
    result->assign(small, n);
    return true;
  }
  // Longer than the first buffer: read again with the size it needs.
  for (int tries = 0; tries < 4; ++tries) {
    std::string big(n, '\0');
    DWORD m = GetEnvironmentVariableA(name, big.data(), n);
    if (m == 0) return false;
    if (m < n) {
      big.resize(m);
      *result = std::move(big);
      return true;
    }
    n = m;
  }
  return false;
}

// A drive-directory name: "/c=" or "\c=" (a letter or digit), "c:" or
// "c=" (a letter); in a putenv string the last two only as "c:=" and "c=="
// ("%c==" and the directory is how a change of directory records it), so
// a variable of one letter stays a variable. The Win32 name of the drive's
// hidden variable is "=C:".
bool drive_variable(const char* name, bool in_string, std::string* win32_name) {
  char letter = 0;
  if ((name[0] == '/' || name[0] == '\\') && isalnum(static_cast<unsigned char>(name[1])) && name[2] == '=')
    letter = name[1];
  else if (isalpha(static_cast<unsigned char>(name[0])) && (name[1] == ':' || name[1] == '=') &&
           (in_string ? name[2] == '=' : name[2] == '\0'))
    letter = name[0];
  if (!letter) return false;
  *win32_name = std::string("=") + static_cast<char>(toupper(static_cast<unsigned char>(letter))) + ":";
  return true;
}

const char* fail_null(int e) {
  ZanSetErrno(e);
  return nullptr;
}

// The comma-separated names of a variable less those in the exclusion
// set; false when the variable is absent or holds no name.
bool read_list(const char* variable, bool (*excluded)(const std::string&), std::vector<std::string>* list) {
  std::string value;
  if (!read_win32(variable, &value)) return false;
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(',', at);
    if (end == std::string::npos) end = value.size();
    std::string name = value.substr(at, end - at);
    if (!name.empty() && !excluded(name)) list->push_back(name);
    at = end + 1;
  }
  return !list->empty();
}

// putenv of a string that the runtime made itself: no bound on its length
// (a variable converted at attach is as long as its value makes it).
int put_string(const char* string) {
  std::string text = string;
  std::string win32_name, name, value;
  size_t name_length;
  const char* key = string;
  if (drive_variable(string, true, &win32_name)) {
    size_t last = text.rfind('=');
    if (last == std::string::npos) return fail(ZAN_EINVAL);
    value = text.substr(last + 1);
    name = win32_name;
    // The array keeps the entry under the drive letter alone.
    name_length = 1;
    if (string[0] == '/' || string[0] == '\\') ++key;
  } else {
    size_t eq = text.find('=');
    if (eq == std::string::npos) return fail(ZAN_EINVAL);
    name = text.substr(0, eq);
    value = text.substr(eq + 1);
    name_length = eq;
  }
  bool empty = value.empty();
  std::string host;
  if (win32_name.empty() && value_to_host(value, conversion_of(name), &host)) value = host;
  if (!SetEnvironmentVariableA(name.c_str(), value.c_str())) return fail_from_last_error();
  if (g_env) {
    remove_entry(key, name_length);
    if (!empty && !append_entry(string)) return fail(ZAN_ENOMEM);
  }
  return 0;
}

// putenv of "NAME=value" made from its two parts.
int put_variable(std::string_view name, std::string_view value) {
  std::string text;
  text.reserve(name.size() + value.size() + 1);
  text.append(name).append(1, '=').append(value);
  return put_string(text.c_str());
}

}  // namespace

bool ZanReadEnvironmentLists() {
  g_convert_all = false;
  g_convert_list.clear();
  g_literal_list.clear();
  try {
    if (!read_list("ZAN_ENV_CONVERT", [](const std::string& n) { return in(kAlways, n); }, &g_convert_list))
      g_convert_all = true;
    std::string literal;
    if (read_win32("ZAN_ENV_LITERAL", &literal) &&
        !read_list("ZAN_ENV_LITERAL", [](const std::string& n) { return in(kNever, n); }, &g_literal_list))
      return false;
  } catch (const std::bad_alloc&) {
    ZAN_LOG_EVENT(kEventListAllocation, kLogString, "LiteralList", kLogString, "putenv");
    return false;
  }
  return true;
}

bool ZanBuildEnvironment(bool fork_child) {
  // The process environment's entries, most of them where the platform
  // keeps them for good: the array points at those, and copies only the
  // others and the ones it converts.
  EnvironmentView view;
  try {
    view = environment_view();
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::vector<std::string_view>& strings = view.entries;
  if (!fork_child && !ZanReadEnvironmentLists()) return false;
  g_block = reinterpret_cast<uintptr_t>(view.lasting_begin);
  g_block_end = reinterpret_cast<uintptr_t>(view.lasting_end);
  g_env = static_cast<char**>(calloc(1, sizeof(char*)));
  if (!g_env) return false;
  g_count = 0;
  g_capacity = 1;
  publish();
  // Room for every variable and the few the start adds.
  if (!reserve_entries(strings.size() + 4)) return false;
  // The host's PATH as the first program of a tree found it, for the host
  // programs that any program of the tree starts (zan_exec.cc); children
  // inherit it with the rest.
  bool has_host_path = false;
  for (std::string_view s : strings) has_host_path = has_host_path || s.starts_with("ZAN_HOST_PATH=");
  if (!fork_child && !has_host_path) {
    for (std::string_view s : strings)
      if (s.starts_with("PATH=") && !append_entry((std::string("ZAN_HOST_PATH=") + (s.data() + 5)).c_str()))
        return false;
  }
  DrivesOnce drives;
  for (std::string_view variable : strings) {
    const char* s = variable.data();
    // The drive variables stay Win32's own; an empty entry holds no
    // variable.
    if (s[0] == '=' || s[0] == '\0') continue;
    const char* eq = strchr(s, '=');
    Conversion how = eq ? conversion_of(std::string_view(s, static_cast<size_t>(eq - s))) : Conversion::kNone;
    if (how == Conversion::kPathsOnly && !may_be_paths(eq + 1)) how = Conversion::kNone;
    std::string converted;
    if (how != Conversion::kNone && value_to_unix(eq + 1, how, drives, &converted)) {
      if (put_variable(std::string_view(s, static_cast<size_t>(eq - s)), converted) != 0) return false;
    } else if (in_block(s)) {
      if (!add_entry(const_cast<char*>(s))) return false;
    } else if (!append_entry(s)) {
      return false;
    }
  }
  // The temporary directories, looked up as Zanigetenv does (the name as
  // written first, then in any case), over the array just built.
  auto value_of = [](const char* name, std::string* v) {
    size_t n = strlen(name);
    long i = find(name, n, false);
    if (i < 0) i = find(name, n, true);
    if (i >= 0) *v = g_env[i] + n + 1;
    return i >= 0;
  };
  std::string tmp, tmpdir, temp;
  bool has_tmp = value_of("TMP", &tmp), has_tmpdir = value_of("TMPDIR", &tmpdir), has_temp = value_of("TEMP", &temp);
  int r;
  if (!has_tmp && !has_tmpdir && !has_temp) r = put_string("TMPDIR=/TMP");
  else if (!has_tmpdir) r = put_variable("TMPDIR", has_tmp ? tmp : temp);
  else if (!has_tmp) r = put_variable("TMP", has_temp ? temp : tmpdir);
  else r = put_variable("TEMP", tmp);
  if (r != 0) return false;
  // The command interpreter: the system the programs are written for always
  // has COMSPEC in the environment, and the user database names it as every
  // account's shell where SHELL is not set (a daemon that the service manager
  // starts has neither). Where it is missing, it names the shell that
  // system() and popen() run.
  std::string comspec;
  if (!value_of("COMSPEC", &comspec)) r = put_variable("COMSPEC", kZanShell);
  return r == 0;
}

void ZanSetEnvironmentLocation(char*** location) {
  g_location = location;
  if (g_location && g_env) *g_location = g_env;
}

bool ZanEnvironmentValueToHost(const char* entry, std::string* out) {
  if (entry[0] == '=') return false;
  const char* eq = strchr(entry, '=');
  if (!eq) return false;
  std::string name(entry, eq);
  std::string value;
  if (!value_to_host(eq + 1, conversion_of(name), &value)) return false;
  *out = name + "=" + value;
  return true;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

char* zan_getenv(const char* name) {
  if (!readable_text(name)) return const_cast<char*>(fail_null(ZAN_EINVAL));
  std::string win32_name;
  if (drive_variable(name, false, &win32_name)) {
    if (!read_win32(win32_name.c_str(), &g_drive_value)) return const_cast<char*>(fail_null(ZAN_EINVAL));
    return g_drive_value.data();
  }
  if (g_env) {
    long i = find(name, strlen(name), false);
    if (i >= 0) return g_env[i] + strlen(name) + 1;
    return const_cast<char*>(fail_null(ZAN_EINVAL));
  }
  if (!read_win32(name, &g_win32_value)) return const_cast<char*>(fail_null(ZAN_EINVAL));
  return g_win32_value.data();
}

char* ZanWIN32getenv(const char* name) {
  if (!readable_text(name) || !read_win32(name, &g_win32_value)) return const_cast<char*>(fail_null(ZAN_EINVAL));
  return g_win32_value.data();
}

char* Zanigetenv(const char* name) {
  if (char* v = zan_getenv(name)) return v;
  if (!readable_text(name)) return nullptr;
  size_t n = strlen(name);
  if (g_env) {
    long i = find(name, n, true);
    if (i >= 0) return g_env[i] + n + 1;
    return nullptr;
  }
  for (const std::string& e : environment_strings()) {
    if (e.size() > n && e[n] == '=' && strncasecmp(e.c_str(), name, n) == 0) {
      g_case_value = e.substr(n + 1);
      return g_case_value.data();
    }
  }
  return nullptr;
}

int zan_putenv(const char* string) {
  if (!readable_text(string)) return fail(ZAN_EINVAL);
  return put_string(string);
}

int zan_setenv(const char* name, const char* value, int overwrite) {
  if (!readable_text(name) || !value || !readable_text(value)) return fail(ZAN_EINVAL);
  if (!overwrite && zan_getenv(name)) return 1;
  size_t name_length = strlen(name), value_length = strlen(value);
  auto* text = static_cast<char*>(malloc(name_length + value_length + 2));
  if (!text) return 1;
  memcpy(text, name, name_length);
  text[name_length] = '=';
  memcpy(text + name_length + 1, value, value_length + 1);
  int r = zan_putenv(text);
  free(text);
  return r;
}

int zan_unsetenv(const char* name) {
  if (!readable_text(name) || !*name || strchr(name, '=')) return fail(ZAN_EINVAL);
  SetEnvironmentVariableA(name, nullptr);
  if (g_env) remove_entry(name, strlen(name));
  return 0;
}

}  // extern "C"
