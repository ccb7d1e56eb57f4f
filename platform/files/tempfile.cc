#include "platform/files/tempfile.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/base/paths.h"
#include "platform/files/volume.h"

namespace ostrel {
namespace {

constexpr int kNameAttempts = 100;
constexpr size_t kRandomLength = 12;

std::string (*g_name_source)() = nullptr;

bool names_directory(const char* value) {
  if (!value || !*value) return false;
  DWORD a = GetFileAttributesA(value);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

std::string random_part() {
  if (g_name_source) return g_name_source();
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kRandomLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  std::string out;
  for (unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

}  // namespace

DWORD GetTempPathA(DWORD size, char* buffer) {
  std::string dir;
  for (const char* name : {"TMP", "TEMP"}) {
    const char* value = getenv(name);
    if (names_directory(value)) {
      dir = value;
      break;
    }
  }
  if (dir.empty()) {
    // The drive root's own temporary directory, as a shared /tmp is made.
    std::string host = drive_root() + "/tmp";
    if (mkdir(host.c_str(), 01777) == 0) chmod(host.c_str(), 01777);
    else if (errno != EEXIST) {
      set_last_error_from_errno(errno);
      return 0;
    }
    dir = "\\tmp";
  }
  if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
  if (!buffer || size < dir.size() + 1) return static_cast<DWORD>(dir.size() + 1);
  memcpy(buffer, dir.c_str(), dir.size() + 1);
  return static_cast<DWORD>(dir.size());
}

HANDLE CreateTempFileA(const char* directory, const char* prefix, std::string* path) {
  if (platform_should_fail("CreateTempFileA")) return INVALID_HANDLE_VALUE;
  if (!directory || !prefix || !path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::string dir = directory;
  if (!dir.empty() && dir.back() != '\\' && dir.back() != '/') dir += '\\';
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string part = random_part();
    if (part.empty()) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return INVALID_HANDLE_VALUE;
    }
    std::string name = dir + prefix + part;
    // CREATE_NEW never opens what exists under the name, a link included.
    unsigned before = file_set_creation_mode(0600);
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = GetLastError();
    file_set_creation_mode(before);
    if (h != INVALID_HANDLE_VALUE) {
      *path = name;
      return h;
    }
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
      SetLastError(error);
      return INVALID_HANDLE_VALUE;
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return INVALID_HANDLE_VALUE;
}

void temp_file_name_source(std::string (*source)()) { g_name_source = source; }

}  // namespace ostrel
