// Volume information from the host file system of a drive's directory.
#include "platform/files/volume.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/curdir.h"
#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/files/filesec.h"
#include "platform/files/fileinfo.h"
#include "platform/files/file.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

constexpr long kIso9660Magic = 0x9660;
constexpr long kNfsMagic = 0x6969;
constexpr long kSmbMagic = 0x517B;
constexpr long kCifsMagic = 0xFF534D42;

// The drive letter that root names: "X:" with an optional '\' or '/', or
// the current drive for null. 0 when it names none; '\\' for a share.
char root_letter(const char* root, bool need_separator) {
  if (!root) return current_drive_letter();
  if ((root[0] == '\\' || root[0] == '/') && (root[1] == '\\' || root[1] == '/')) return '\\';
  if (!isalpha(static_cast<unsigned char>(root[0])) || root[1] != ':') return 0;
  bool sep = root[2] == '\\' || root[2] == '/';
  if (need_separator ? !sep || root[3] != '\0' : !(root[2] == '\0' || (sep && root[3] == '\0'))) return 0;
  return static_cast<char>(toupper(static_cast<unsigned char>(root[0])));
}

bool copy_out(const std::string& text, char* buffer, DWORD size) {
  if (!buffer) return true;
  if (text.size() + 1 > size) return false;
  memcpy(buffer, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

BOOL GetVolumeInformationA(const char* root, char* volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags, char* file_system_name,
                           DWORD file_system_name_size) {
  if (platform_should_fail("GetVolumeInformationA")) return FALSE;
  char letter = root_letter(root, true);
  if (letter == '\\') {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  std::string dir, fs;
  if (letter == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  struct stat st;
  if (!drive_host_dir(letter, &dir) || !drive_filesystem(letter, &fs) ||
      stat(dir.empty() ? "/" : dir.c_str(), &st) != 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (!copy_out("", volume_name, volume_name_size) || !copy_out(fs, file_system_name, file_system_name_size)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  if (serial) *serial = file_volume_serial(static_cast<uint64_t>(st.st_dev));
  if (max_component_length) *max_component_length = 255;
  if (file_system_flags)
    *file_system_flags = fs == "FAT" || fs == "CDFS" ? FILE_CASE_PRESERVED_NAMES
                                                     : FILE_CASE_SENSITIVE_SEARCH | FILE_CASE_PRESERVED_NAMES;
  return TRUE;
}

BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector,
                       DWORD* free_clusters, DWORD* total_clusters) {
  if (platform_should_fail("GetDiskFreeSpaceA")) return FALSE;
  char letter = root_letter(root, true);
  if (letter == '\\') {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  if (letter == 0) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  std::string dir;
  struct statfs fs;
  if (!drive_host_dir(letter, &dir) || statfs(dir.empty() ? "/" : dir.c_str(), &fs) != 0) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  constexpr uint64_t kSector = 512;
  uint64_t cluster = fs.f_frsize ? static_cast<uint64_t>(fs.f_frsize) : static_cast<uint64_t>(fs.f_bsize);
  if (cluster < kSector) cluster = kSector;
  auto clamp = [](uint64_t n) { return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(n); };
  if (sectors_per_cluster) *sectors_per_cluster = static_cast<DWORD>(cluster / kSector);
  if (bytes_per_sector) *bytes_per_sector = static_cast<DWORD>(kSector);
  if (free_clusters) *free_clusters = clamp(static_cast<uint64_t>(fs.f_bavail));
  if (total_clusters) *total_clusters = clamp(static_cast<uint64_t>(fs.f_blocks));
  return TRUE;
}

UINT GetDriveTypeA(const char* root) {
  char letter = root_letter(root, false);
  if (letter == '\\') return DRIVE_REMOTE;
  std::string dir;
  struct statfs fs;
  if (letter == 0 || !drive_host_dir(letter, &dir) || statfs(dir.empty() ? "/" : dir.c_str(), &fs) != 0)
    return DRIVE_NO_ROOT_DIR;
  if (fs.f_type == kIso9660Magic) return DRIVE_CDROM;
  if (fs.f_type == kNfsMagic || fs.f_type == kSmbMagic || static_cast<long>(fs.f_type) == kCifsMagic)
    return DRIVE_REMOTE;
  return DRIVE_FIXED;
}

DWORD GetFileAttributesA(const char* path) {
  if (platform_should_fail("GetFileAttributesA")) return INVALID_FILE_ATTRIBUTES;
  if (!path || !*path) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_FILE_ATTRIBUTES;
  }
  std::string host = map_path(path);
  struct stat st;
  if (host.empty() || stat(host.c_str(), &st) != 0) {
    set_last_error_from_errno(host.empty() ? ENOENT : errno);
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
  attributes |= file_kept_attributes(host.c_str());
  std::string name = path;
  size_t cut = name.find_last_of("\\/");
  if (cut != std::string::npos) name = name.substr(cut + 1);
  if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= FILE_ATTRIBUTE_HIDDEN;
  return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

}  // namespace ostrel
