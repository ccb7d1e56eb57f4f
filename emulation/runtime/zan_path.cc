// Path translation: every path form the runtime takes (its own /D=/dir, the
// drive form //d/dir, UNIX absolute paths on the current drive, Win32, UNC
// and NT forms) to the Win32 form the platform's calls take, and back to the
// runtime's own form; the volume cache, the file-system kind and the
// predicates the file operations use.
//
// The conversions work in buffers of 260 bytes on the stack; an input path
// has at most 256 characters and an expansion must fit 257 bytes
// (ENAMETOOLONG otherwise: an expansion is never cut).
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "emulation/kernel/zan_list.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/curdir.h"
#include "platform/base/decimal.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/fileinfo.h"
#include "platform/sync/sync.h"
#include "platform/files/volume.h"

namespace ostrel::zan {
namespace {

int element_form(const char* path, char* buf);

constexpr size_t kMaxPath = 256;
constexpr size_t kBuffer = 260;
constexpr DWORD kExpandSize = 257;
constexpr const char kDosDevices[] = "\\DosDevices\\";
constexpr size_t kDosDevicesLength = sizeof kDosDevices - 1;

bool is_sep(char c) { return c == '/' || c == '\\'; }
bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return static_cast<char>(toupper(static_cast<unsigned char>(c))); }
char lower(char c) { return static_cast<char>(tolower(static_cast<unsigned char>(c))); }

int fail(int e) {
  ZanSetErrno(e);
  return 0;
}

// The length of a path the caller may hand in from anywhere: -1 when a byte
// before its end (or the 257th) cannot be read. Each page is asked once.
long readable_length(const char* path, size_t limit) {
  if (!path) return -1;
  constexpr uintptr_t kPage = 4096;
  for (size_t i = 0; i <= limit; ++i) {
    const char* at = path + i;
    if ((i == 0 || (reinterpret_cast<uintptr_t>(at) & (kPage - 1)) == 0) && IsBadReadPtr(at, 1)) return -1;
    if (*at == '\0') return static_cast<long>(i);
  }
  return static_cast<long>(limit + 1);
}

// The common checks of a converter: 0 with errno set, else the length.
long check_path(const char* path, char* out, size_t out_bytes_per_char, size_t out_fixed) {
  long n = readable_length(path, kMaxPath);
  if (n < 0) return fail(ZAN_EFAULT), -1;
  size_t need = out_fixed ? out_fixed : static_cast<size_t>(n) * out_bytes_per_char + 1;
  if (!out || IsBadWritePtr(out, need)) return fail(ZAN_EFAULT), -1;
  if (n == 0) return fail(ZAN_ENOENT), -1;
  if (static_cast<size_t>(n) > kMaxPath) return fail(ZAN_ENAMETOOLONG), -1;
  return n;
}

// Expands buf in place with GetFullPathNameA; errno set on failure. The
// special name stays as it is.
bool expand(char* buf) {
  if (strcmp(buf, "NUL:") == 0) return true;
  char full[kBuffer];
  DWORD n = GetFullPathNameA(buf, kExpandSize, full, nullptr);
  if (n == 0) return fail(ZAN_EINVAL), false;
  if (n >= kExpandSize) return fail(ZAN_ENAMETOOLONG), false;
  memcpy(buf, full, n + 1);
  return true;
}

// The drive form rewrite: //d/tmp/x read as d:/tmp/x (start may be buf).
void rewrite_drive_form(const char* start, char* buf) {
  char copy[kBuffer * 2];
  copy_cut(copy, sizeof copy, start);
  copy[1] = copy[2];
  copy[2] = ':';
  copy_cut(buf, kBuffer, copy + 1);
}

void unix_to_win32_chars(char* b) {
  if (strcmp(b, "/dev/null") == 0) strcpy(b, "NUL:");
  for (char* p = b; *p; ++p)
    if (*p == '/') *p = '\\';
  if (b[0] == '\\' && b[1] && b[2] == '=') {
    b[2] = ':';
    memmove(b, b + 1, strlen(b));
  }
  if (b[0] && b[1] == ':') b[0] = upper(b[0]);
}

// b must hold twice its length.
void win32_to_unix_chars(char* b) {
  if (strcmp(b, "NUL:") == 0) {
    strcpy(b, "/dev/null");
    return;
  }
  bool colon = false;
  for (char* p = b; *p; ++p) {
    if (*p == '\\') *p = '/';
    if (*p == ':') {
      *p = '=';
      colon = true;
    }
  }
  if (colon) memmove(b + 1, b, strlen(b) + 1), b[0] = '/';
  if (b[0] && b[1] && b[2] == '=') b[1] = upper(b[1]);
}

enum class Towards { kWin32, kUnix };

// Folds the letter case on FAT and CDFS volumes: towards UNIX lower case
// (the drive letter of /D= stays), towards Win32 upper case (the drive
// letter prefix left alone).
void adjust_path_case(char* b, Towards towards) {
  int kind = ZanGetFileSystemKind(b);
  if (kind != 1 && kind != 4) return;
  if (towards == Towards::kUnix) {
    char* p = b[0] && b[1] && b[2] == '=' ? b + 3 : b;
    for (; *p; ++p) *p = lower(*p);
  } else {
    char* p = b[0] && b[1] == ':' ? b + 2 : b;
    for (; *p; ++p) *p = upper(*p);
  }
}

int to_win32(const char* path, char* out, int full, bool fs_slashes) {
  long n = check_path(path, out, 1, 0);
  if (n < 0) return 0;
  char buf[kBuffer * 2];
  int kind = element_form(path, buf);
  bool keep_separators = false;
  switch (kind) {
    case ZAN_PATH_NT_DEVICE:
      memmove(buf, buf + kDosDevicesLength, strlen(buf + kDosDevicesLength) + 1);
      unix_to_win32_chars(buf);
      if (!expand(buf)) return 0;
      break;
    case ZAN_PATH_RELATIVE:
      if (full) {
        if (!expand(buf)) return 0;
        unix_to_win32_chars(buf);
      } else {
        keep_separators = true;
      }
      break;
    default:
      unix_to_win32_chars(buf);
      if (full && !expand(buf)) return 0;
      break;
  }
  adjust_path_case(buf, Towards::kWin32);
  if (fs_slashes && !keep_separators)
    for (char* p = buf; *p; ++p)
      if (*p == '\\') *p = '/';
  memcpy(out, buf, strlen(buf) + 1);
  return 1;
}

// Walks the components of an absolute Win32 path and gives each the case
// stored on disk, where it exists.
bool true_case(const char* path, std::string* out) {
  if (!is_letter(path[0]) || path[1] != ':' || path[2] != '\\') return false;
  std::string root = std::string(1, upper(path[0])) + ":\\";
  std::string rest = path + 3;
  if (rest.empty()) {
    *out = root;
    return true;
  }
  std::string result = root;
  bool found_all = true;
  size_t i = 0;
  bool first = true;
  while (i <= rest.size()) {
    size_t j = rest.find('\\', i);
    if (j == std::string::npos) j = rest.size();
    std::string part = rest.substr(i, j - i);
    i = j + 1;
    if (!first) result += '\\';
    first = false;
    size_t at = result.size();
    result += part;
    if (found_all && !part.empty()) {
      WIN32_FIND_DATAA data;
      HANDLE h = FindFirstFileA(result.c_str(), &data);
      if (h == INVALID_HANDLE_VALUE) {
        found_all = false;
        // A path of one component that is not there has no true case.
        if (rest.find('\\') == std::string::npos) return false;
      } else {
        FindClose(h);
        result.replace(at, std::string::npos, data.cFileName);
      }
    }
    if (j == rest.size()) break;
  }
  *out = result;
  return true;
}

// The process's volume cache and the failed-volume flags.
_LINKED_LIST* g_volumes = nullptr;
bool g_volume_failed[256];

int compare_volume_key(void* key, void* element) {
  return strcmp(static_cast<const char*>(key), static_cast<ZanVolumeInfo*>(element)->key);
}

// The first steps of the converters: the path copied into buf (of
// kBuffer * 2 bytes) from where its classification starts, a drive form with
// slashes rewritten as Win32. Gives the path's kind.
int element_form(const char* path, char* buf) {
  copy_cut(buf, kBuffer, path);
  const char* start = buf;
  int kind = ZanClassifyPath(buf, &start, nullptr);
  if (start != buf) memmove(buf, start, strlen(start) + 1);
  if (kind == ZAN_PATH_DRIVE_SLASHES) {
    rewrite_drive_form(buf, buf);
    kind = ZAN_PATH_WIN32;
  }
  return kind;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanClassifyPath(const char* path, const char** start, int* offset) {
  const char* p = path;
  // Three or more leading separators are read as one.
  if (is_sep(p[0]) && is_sep(p[1]) && is_sep(p[2]))
    while (is_sep(p[1])) ++p;
  if (start) *start = p;
  const long base = p - path;
  int kind;
  long at = -1;
  if (strncmp(p, kDosDevices, kDosDevicesLength) == 0 && p[12] >= 'A' && p[12] <= 'Z' && p[13] == ':' &&
      p[14] == '\\') {
    kind = ZAN_PATH_NT_DEVICE;
    at = base + 12;
  } else if (p[0] == '/' && is_letter(p[1]) && p[2] == '=' && p[3] == '/') {
    kind = ZAN_PATH_DRIVE_EQUALS;
    at = base + 1;
  } else if (p[0] == '/' && p[1] == '/' && is_letter(p[2]) && p[3] == '/') {
    kind = ZAN_PATH_DRIVE_SLASHES;
    at = base + 2;
  } else if (p[0] == '/' && p[1] == '/' && p[2] && p[2] != '/') {
    const char* q = strchr(p + 3, '/');
    kind = q ? ZAN_PATH_UNC_UNIX : ZAN_PATH_RELATIVE;
    if (q) at = q + 1 - path;
  } else if (p[0] == '\\' && p[1] == '\\' && p[2] && p[2] != '\\') {
    const char* q = strchr(p + 3, '\\');
    kind = q ? ZAN_PATH_UNC_WIN32 : ZAN_PATH_RELATIVE;
    if (q) at = q + 1 - path;
  } else if (is_letter(p[0]) && p[1] == ':' && p[2] == '\\') {
    kind = strchr(p, '/') ? ZAN_PATH_UNIX : ZAN_PATH_WIN32;
    at = base;
  } else if (is_letter(p[0]) && p[1] == ':' && p[2] == '/') {
    kind = ZAN_PATH_UNIX;
    at = base;
  } else if (p[0] != '/' && p[0] != '\\') {
    kind = ZAN_PATH_RELATIVE;
  } else if (p[0] == '/') {
    kind = ZAN_PATH_UNIX;
  } else {
    kind = strchr(p, '/') ? ZAN_PATH_UNIX : ZAN_PATH_WIN32;
  }
  if (offset) *offset = static_cast<int>(at);
  return kind;
}

int ZanPathToWin32(const char* path, char* out, int full) { return to_win32(path, out, full, false); }
int _ZanPathToWin32(const char* path, char* out, int full) { return to_win32(path, out, full, false); }
int ZanPathToWin32FS(const char* path, char* out, int full) { return to_win32(path, out, full, true); }
int _ZanPathToWin32FS(const char* path, char* out, int full) { return to_win32(path, out, full, true); }

int ZanPathToZanc(const char* path, char* out, int full) {
  long n = check_path(path, out, 2, 0);
  if (n < 0) return 0;
  char buf[kBuffer * 2];
  int kind = element_form(path, buf);
  switch (kind) {
    case ZAN_PATH_DRIVE_EQUALS:
      break;
    case ZAN_PATH_NT_DEVICE:
      memmove(buf, buf + kDosDevicesLength, strlen(buf + kDosDevicesLength) + 1);
      if (!expand(buf)) return 0;
      win32_to_unix_chars(buf);
      break;
    case ZAN_PATH_RELATIVE:
      // The special name is a whole path, in any form.
      if (full || strcmp(buf, "NUL:") == 0) {
        if (full && !expand(buf)) return 0;
        win32_to_unix_chars(buf);
      }
      break;
    default:
      if (full && !expand(buf)) return 0;
      win32_to_unix_chars(buf);
      break;
  }
  adjust_path_case(buf, Towards::kUnix);
  memcpy(out, buf, strlen(buf) + 1);
  return 1;
}
int _ZanPathToZanc(const char* path, char* out, int full) { return ZanPathToZanc(path, out, full); }
int ZanPathToZR(const char* path, char* out, int full) { return ZanPathToZanc(path, out, full); }
int _ZanPathToZR(const char* path, char* out, int full) { return ZanPathToZanc(path, out, full); }

int ZanPathToNT(const char* path, char* out) {
  long n = check_path(path, out, 1, kMaxPath);
  if (n < 0) return 0;
  const char* start = path;
  int kind = ZanClassifyPath(path, &start, nullptr);
  if (kind == ZAN_PATH_NT_DEVICE) {
    memcpy(out, start, strlen(start) + 1);
    return 1;
  }
  if (kind == ZAN_PATH_DRIVE_EQUALS) return fail(ZAN_EINVAL);
  char buf[kBuffer * 2];
  if (kind == ZAN_PATH_DRIVE_SLASHES) rewrite_drive_form(start, buf);
  else copy_cut(buf, kBuffer, start);
  if (!expand(buf)) return 0;
  for (char* p = buf; *p; ++p)
    if (*p == '/') *p = '\\';
  std::string cased;
  if (!true_case(buf, &cased)) cased = buf;
  if (kDosDevicesLength + cased.size() + 1 > kMaxPath) return fail(ZAN_ENAMETOOLONG);
  memcpy(out, kDosDevices, kDosDevicesLength);
  memcpy(out + kDosDevicesLength, cased.c_str(), cased.size() + 1);
  return 1;
}
int _ZanPathToNT(const char* path, char* out) { return ZanPathToNT(path, out); }

int ZanPathElementToUnix(const char* path, char* out) {
  if (strlen(path) > kMaxPath) return fail(ZAN_ENAMETOOLONG);
  char buf[kBuffer * 2];
  int kind = element_form(path, buf);
  if (kind == ZAN_PATH_NT_DEVICE) {
    memmove(buf, buf + kDosDevicesLength, strlen(buf + kDosDevicesLength) + 1);
    if (!expand(buf)) return 0;
  }
  if (kind != ZAN_PATH_DRIVE_EQUALS && kind != ZAN_PATH_RELATIVE) win32_to_unix_chars(buf);
  adjust_path_case(buf, Towards::kUnix);
  strcpy(out, buf);
  return 1;
}

int ZanPathElementToWin32(const char* path, char* out) {
  if (strlen(path) > kMaxPath) return fail(ZAN_ENAMETOOLONG);
  char buf[kBuffer * 2];
  int kind = element_form(path, buf);
  if (kind == ZAN_PATH_NT_DEVICE) {
    memmove(buf, buf + kDosDevicesLength, strlen(buf + kDosDevicesLength) + 1);
    unix_to_win32_chars(buf);
    if (!expand(buf)) return 0;
  } else if (kind != ZAN_PATH_RELATIVE) {
    unix_to_win32_chars(buf);
  }
  adjust_path_case(buf, Towards::kWin32);
  strcpy(out, buf);
  return 1;
}

int ZanGetTrueCasePath(const char* win32path, char* out) {
  std::string result;
  if (!win32path || !out || !true_case(win32path, &result)) return 0;
  memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}

int ZanGetVolumeInfo(const char* root, ZanVolumeInfo* info) {
  if (!info) return 0;
  char key[3];
  if (root) {
    if (!is_letter(root[0])) return 0;
    key[0] = upper(root[0]);
  } else {
    char current[kBuffer];
    DWORD n = GetCurrentDirectoryA(sizeof current, current);
    if (n == 0 || n >= sizeof current || !is_letter(current[0]) || current[1] != ':') return 0;
    key[0] = upper(current[0]);
  }
  key[1] = ':';
  key[2] = '\0';
  unsigned char flag = static_cast<unsigned char>(key[0]);
  if (g_main_running && g_volume_failed[flag]) return 0;
  if (!g_volumes) g_volumes = ZanCreateLinkedList();
  if (auto* cached = static_cast<ZanVolumeInfo*>(ZanFindAndRetrieveLinkedListElement(g_volumes, key,
                                                                                        compare_volume_key))) {
    *info = *cached;
    return 1;
  }
  ZanVolumeInfo fresh{};
  memcpy(fresh.key, key, sizeof key);
  char volume_root[4] = {key[0], ':', '\\', '\0'};
  DWORD serial = 0, max_component = 0, flags = 0;
  if (!GetVolumeInformationA(volume_root, fresh.volume_name, 256, &serial, &max_component, &flags,
                             fresh.file_system, 256)) {
    if (g_main_running) g_volume_failed[flag] = true;
    ZanSetErrnoFromLastError();
    return 0;
  }
  fresh.serial = serial;
  fresh.max_component_length = max_component;
  fresh.file_system_flags = flags;
  // A failing allocation only skips the caching.
  if (auto* copy = static_cast<ZanVolumeInfo*>(malloc(sizeof fresh))) {
    *copy = fresh;
    if (!g_volumes || !ZanAddLinkedListElementAtTail(g_volumes, copy)) free(copy);
  }
  *info = fresh;
  return 1;
}

int ZanGetFileSystemKind(const char* path) {
  if (!path) return 0;
  int offset = -1;
  int kind = ZanClassifyPath(path, nullptr, &offset);
  if (offset < 0 || kind == ZAN_PATH_RELATIVE || kind == ZAN_PATH_UNC_UNIX || kind == ZAN_PATH_UNC_WIN32) return 0;
  char root[4] = {path[offset], ':', '\\', '\0'};
  ZanVolumeInfo info;
  DWORD saved = GetLastError();
  int saved_errno = ZanQueryErrno();
  int ok = ZanGetVolumeInfo(root, &info);
  SetLastError(saved);
  ZanSetErrno(saved_errno);
  if (!ok) return 0;
  if (strcmp(info.file_system, "FAT") == 0) return 1;
  if (strcmp(info.file_system, "HPFS") == 0) return 2;
  if (strcmp(info.file_system, "NTFS") == 0) return 3;
  if (strcmp(info.file_system, "CDFS") == 0) return 4;
  return 0;
}

int ZanHasPathSeparator(const char* path) { return path && strpbrk(path, "/\\") ? 1 : 0; }

int ZanIsRootPath(const char* path) {
  if (!path) return 0;
  size_t n = strlen(path);
  if (n == 1) return is_sep(path[0]) ? 1 : 0;
  return n >= 2 && (path[n - 2] == ':' || path[n - 2] == '=') && is_sep(path[n - 1]) ? 1 : 0;
}

const char* ZanPathBaseName(const char* path) {
  if (!path) return path;
  const char* last = nullptr;
  for (const char* p = path; *p; ++p)
    if (is_sep(*p)) last = p;
  return last ? last + 1 : path;
}

int ZanIsHiddenName(const char* path) {
  const char* base = ZanPathBaseName(path);
  return base && base[0] == '.' && isprint(static_cast<unsigned char>(base[1])) ? 1 : 0;
}

}  // extern "C"
