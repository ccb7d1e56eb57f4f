// The current directory: one Win32 path per drive, guarded by a mutex; the
// current drive is the drive of the process's current directory.
#include "platform/base/curdir.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

std::mutex g_lock;
bool g_known = false;
std::string g_current;                 // "C:\work"
std::map<char, std::string> g_drives;  // per upper-case letter

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }

void ensure_known_locked() {
  if (g_known) return;
  g_known = true;
  g_current = "C:\\";
  char cwd[PATH_MAX];
  std::string win32;
  if (getcwd(cwd, sizeof cwd) && drive_win32_of_host(cwd, &win32)) g_current = win32;
  g_drives.clear();
  g_drives[upper(g_current[0])] = g_current;
}

std::string drive_dir_locked(char letter) {
  ensure_known_locked();
  char up = upper(letter);
  auto it = g_drives.find(up);
  if (it != g_drives.end()) return it->second;
  return std::string(1, up) + ":\\";
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string::npos) j = s.size();
    if (j > i) parts.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// Applies the components of rest to base (components below a root that ".."
// never leaves).
void walk(std::vector<std::string>* base, const std::string& rest) {
  for (const std::string& p : split(rest)) {
    if (p == ".") continue;
    if (p == "..") {
      if (!base->empty()) base->pop_back();
      continue;
    }
    base->push_back(p);
  }
}

std::string join(const std::string& root, const std::vector<std::string>& parts) {
  std::string out = root;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\\';
    out += parts[i];
  }
  return out;
}

bool full_locked(const std::string& in, std::string* full) {
  if (in.empty()) return false;
  std::string s = in;
  for (char& c : s)
    if (c == '/') c = '\\';
  bool trailing = s.size() > 1 && s.back() == '\\';
  std::string out;
  if (s.size() >= 2 && s[0] == '\\' && s[1] == '\\') {
    // UNC: \\host\share stays; ".." stops at the share.
    std::vector<std::string> parts = split(s.substr(2));
    if (parts.empty()) return false;
    // A host or share is a name, never "." or "..".
    for (size_t i = 0; i < parts.size() && i < 2; ++i)
      if (parts[i] == "." || parts[i] == "..") return false;
    std::string root = "\\\\" + parts[0];
    if (parts.size() == 1) {
      *full = root + (trailing ? "\\" : "");
      return true;
    }
    root += "\\" + parts[1];
    std::vector<std::string> below;
    std::string rest;
    for (size_t i = 2; i < parts.size(); ++i) rest += "\\" + parts[i];
    walk(&below, rest);
    out = below.empty() ? root : root + "\\" + join("", below);
  } else {
    char letter;
    std::string base, rest;
    if (s.size() >= 2 && is_letter(s[0]) && s[1] == ':') {
      letter = upper(s[0]);
      if (s.size() >= 3 && s[2] == '\\') {
        base = "";
        rest = s.substr(3);
      } else {
        base = drive_dir_locked(letter).substr(3);
        rest = s.substr(2);
      }
    } else if (s[0] == '\\') {
      ensure_known_locked();
      letter = upper(g_current[0]);
      rest = s.substr(1);
    } else {
      ensure_known_locked();
      letter = upper(g_current[0]);
      base = g_current.substr(3);
      rest = s;
    }
    std::vector<std::string> parts = split(base);
    walk(&parts, rest);
    out = join(std::string(1, letter) + ":\\", parts);
  }
  if (trailing && out.back() != '\\') out += '\\';
  *full = out;
  return true;
}

}  // namespace

bool full_path_name(const std::string& path, std::string* full) {
  std::lock_guard<std::mutex> hold(g_lock);
  return full_locked(path, full);
}

std::string drive_current_directory(char letter) {
  std::lock_guard<std::mutex> hold(g_lock);
  ensure_known_locked();
  if (upper(g_current[0]) == upper(letter)) return g_current;
  return drive_dir_locked(letter);
}

char current_drive_letter() {
  std::lock_guard<std::mutex> hold(g_lock);
  ensure_known_locked();
  return upper(g_current[0]);
}

std::string host_directory_off_drives() {
  char cwd[PATH_MAX];
  std::string win32;
  if (!getcwd(cwd, sizeof cwd) || drive_win32_of_host(cwd, &win32)) return std::string();
  return cwd;
}

void current_directory_reset() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_known = false;
}

DWORD GetFullPathNameA(const char* path, DWORD size, char* buffer, char** file_part) {
  if (platform_should_fail("GetFullPathNameA")) return 0;
  std::string full;
  if (!path || !full_path_name(path, &full)) {
    SetLastError(ERROR_INVALID_NAME);
    return 0;
  }
  if (full.size() + 1 > size || !buffer) return static_cast<DWORD>(full.size() + 1);
  memcpy(buffer, full.c_str(), full.size() + 1);
  if (file_part) {
    char* last = strrchr(buffer, '\\');
    *file_part = last && last[1] ? last + 1 : nullptr;
  }
  return static_cast<DWORD>(full.size());
}

DWORD GetCurrentDirectoryA(DWORD size, char* buffer) {
  if (platform_should_fail("GetCurrentDirectoryA")) return 0;
  std::string current;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    ensure_known_locked();
    current = g_current;
  }
  if (current.size() + 1 > size || !buffer) return static_cast<DWORD>(current.size() + 1);
  memcpy(buffer, current.c_str(), current.size() + 1);
  return static_cast<DWORD>(current.size());
}

BOOL SetCurrentDirectoryA(const char* path) {
  if (platform_should_fail("SetCurrentDirectoryA")) return FALSE;
  std::string full;
  if (!path || !*path || !full_path_name(path, &full)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (full[0] == '\\') {  // a share has no host directory
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  std::string host = map_path(full);
  if (host.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (chdir(host.c_str()) != 0) {
    set_last_error_from_errno(errno == ENOENT ? ENOTDIR : errno);
    return FALSE;
  }
  if (full.size() > 3 && full.back() == '\\') full.pop_back();
  std::lock_guard<std::mutex> hold(g_lock);
  ensure_known_locked();
  g_current = full;
  g_drives[upper(full[0])] = full;
  return TRUE;
}

}  // namespace ostrel
