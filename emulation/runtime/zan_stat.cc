// File status: stat and fstat over the NT file information and the file's
// access list, statfs over the volume, pathconf and fpathconf, and the
// quick calls that fill part of a status without the security work. Paths
// that a file type claims go to that type's own operation.
//
// The records have the natural widths of x86_64 (include/zan.h): sizes,
// block counts, link counts and file indexes are whole.
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "emulation/kernel/zan_layout.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_perm.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/curdir.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/sync/sync.h"
#include "platform/files/volume.h"

extern "C" uint32_t zan_getuid(void);
extern "C" uint32_t zan_getgid(void);
extern "C" int zan_access(const char* path, int amode);

namespace ostrel::zan {
namespace {

constexpr size_t kPathLimit = 260;
constexpr uint32_t kIfDir = 0x4000;
constexpr uint32_t kIfReg = 0x8000;
constexpr uint32_t kIfFifo = 0x1000;
constexpr uint32_t kIfChr = 0x2000;
constexpr DWORD kBackupSemantics = 0x02000000u;
constexpr unsigned long kNoAttributes = 0xFFFFFFFFul;

static_assert(sizeof(ZanStatRecord) == 128 && offsetof(ZanStatRecord, nlink) == 24 &&
              offsetof(ZanStatRecord, size) == 48 && offsetof(ZanStatRecord, attributes) == 96);
static_assert(sizeof(ZanStatfsRecord) == 312 && offsetof(ZanStatfsRecord, mntonname) == 128);

// The pathconf names of the runtime.
enum {
  kPcChownRestricted,
  kPcLinkMax,
  kPcMaxCanon,
  kPcMaxInput,
  kPcNameMax,
  kPcNoTrunc,
  kPcPathMax,
  kPcPipeBuf,
  kPcVdisable
};

// statfs's volume kinds.
constexpr int16_t kFsNtfs = 6, kFsHpfs = 5, kFsFat = 4, kFsCdfs = 7;

// Whether the path is readable through its end or for kPathLimit bytes.
bool path_readable(const char* path) {
  if (!path) return false;
  for (size_t i = 0; i < kPathLimit; ++i) {
    if ((i == 0 || (reinterpret_cast<uintptr_t>(path + i) & 4095) == 0) && IsBadReadPtr(path + i, 1)) return false;
    if (path[i] == '\0') return true;
  }
  return true;
}

// The type that claims the path, -1 for a disk path.
int claiming_type(const char* path) { return ZanFindFileTypeForPath(path); }

// The attributes of a path, or kNoAttributes with errno set: a path that
// is not there is ENOENT, other failures their mapped numbers.
unsigned long attributes_of(const char* win32) {
  unsigned long attributes = ZanGetFileAttributes(win32);
  if (attributes == kNoAttributes) {
    if (GetLastError() == ERROR_PATH_NOT_FOUND) ZanSetErrno(ZAN_ENOENT);
    else ZanSetErrnoFromLastError();
  }
  return attributes;
}

bool filetime_zero(const FILETIME& t) { return t.dwLowDateTime == 0 && t.dwHighDateTime == 0; }

// A file time as seconds since 1970; false when it cannot be converted.
bool unix_time(const FILETIME& t, int64_t* out) {
  time_t seconds = 0;
  if (!ZanFileTimeToUnixTime(&t, &seconds)) return false;
  *out = static_cast<int64_t>(seconds);
  return true;
}

// The inode number of a file on a network drive, packed from its creation
// time (its last-write time when it has none) as a calendar time:
// milliseconds in bits 0-9, seconds 10-15, minutes 16-21, hours 22-26 and
// half the day of the month in 27-30; 0 when the time cannot be converted.
uint32_t packed_inode(const FILETIME& creation, const FILETIME& last_write) {
  const FILETIME& t = filetime_zero(creation) ? last_write : creation;
  uint64_t units = static_cast<uint64_t>(t.dwHighDateTime) << 32 | t.dwLowDateTime;
  constexpr uint64_t kEpochUnits = 116444736000000000ull;
  if (units < kEpochUnits) return 0;
  time_t seconds = static_cast<time_t>((units - kEpochUnits) / 10000000ull);
  struct tm calendar;
  if (!gmtime_r(&seconds, &calendar)) return 0;
  uint32_t ms = static_cast<uint32_t>((units / 10000ull) % 1000ull);
  auto field = [](int value, uint32_t mask, int shift) { return (static_cast<uint32_t>(value) & mask) << shift; };
  return (ms & 0x3ff) | field(calendar.tm_sec, 0x3f, 10) | field(calendar.tm_min, 0x3f, 16) |
         field(calendar.tm_hour, 0x1f, 22) | field(calendar.tm_mday / 2, 0xf, 27);
}

// The volume root of a Win32 path: "X:\" for a drive path, "\\host\share\"
// for a UNC one; empty when it has neither.
std::string volume_root(const char* win32) {
  std::string p = win32;
  if (p.size() >= 2 && p[1] == ':') return p.substr(0, 2) + "\\";
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
    std::string root = "\\\\";
    size_t at = 2;
    for (int component = 0; component < 2; ++component) {
      size_t end = p.find_first_of("\\/", at);
      std::string name = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (name.empty()) return std::string();
      root += name + "\\";
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return root;
  }
  return std::string();
}

// The volume record of a converted path; 0, or -1 with errno.
int fill_statfs(const char* win32, ZanStatfsRecord* out) {
  std::string root = volume_root(win32);
  if (root.empty()) {
    char current[kPathLimit + 40];
    DWORD n = GetCurrentDirectoryA(sizeof current, current);
    if (n == 0 || n >= sizeof current || current[1] != ':') return fail(ZAN_ENOENT);
    root = std::string(current, 2) + "\\";
  }
  char volume_name[32], file_system[16];
  DWORD serial = 0, max_component = 0, flags = 0;
  DWORD per_cluster = 0, sector = 0, free_clusters = 0, clusters = 0;
  if (!GetVolumeInformationA(root.c_str(), volume_name, sizeof volume_name, &serial, &max_component, &flags,
                             file_system, sizeof file_system) ||
      !GetDiskFreeSpaceA(root.c_str(), &per_cluster, &sector, &free_clusters, &clusters))
    return fail_from_last_error();
  int16_t type = 0;
  if (strcmp(file_system, "NTFS") == 0) type = kFsNtfs;
  else if (strcmp(file_system, "HPFS") == 0) type = kFsHpfs;
  else if (strcmp(file_system, "FAT") == 0) type = kFsFat;
  else if (strcmp(file_system, "CDFS") == 0) type = kFsCdfs;
  out->type = type;
  out->flags = type == kFsCdfs ? 1 : 8;
  out->bsize = out->iosize = sector;
  out->blocks = static_cast<int64_t>(clusters) * per_cluster;
  out->bfree = out->bavail = static_cast<int64_t>(free_clusters) * per_cluster;
  out->files = out->ffree = -1;
  out->fsid[0] = static_cast<int32_t>(serial);
  // The drive stands for its device name: the platform has no device
  // namespace behind its drives.
  std::string on = root[1] == ':' ? root.substr(0, 2) : root;
  snprintf(out->mntonname, sizeof out->mntonname, "%s", on.c_str());
  snprintf(out->mntfromname, sizeof out->mntfromname, "%s", root.c_str());
  return 0;
}

// Whether stat shows a directory or a FIFO at the path.
bool directory_or_fifo(const char* path);

// One of the runtime's pathconf names answered for a path: -1 where the
// limit does not apply.
long generic_pathconf(const char* path, int name);

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanCountSubdirectories(const char* win32dir) {
  if (!win32dir) return 0;
  std::string pattern = win32dir;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  // Every name of the listing ("*": every name, as "*.*" is on NT) that is
  // a directory counts, "." and ".." among them: k + 2 for a directory with
  // k subdirectories, whichever entry comes first.
  int count = 0;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ++count;
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return count;
}

int ZanFillStat(const char* win32path, void* handle, unsigned long attributes, ZanStatRecord* buf) {
  buf->attributes = static_cast<uint32_t>(attributes);
  uint32_t mode = 0;
  if (!handle || handle == INVALID_HANDLE_VALUE) return ZAN_EACCES;
  DWORD kind = GetFileType(handle);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return ZanWinErrToPosixCode(GetLastError());
  bool directory = attributes != kNoAttributes && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  switch (kind) {
    case FILE_TYPE_DISK: mode = directory ? kIfDir : kIfReg; break;
    case FILE_TYPE_PIPE: mode = kIfFifo; break;
    case FILE_TYPE_CHAR: mode = kIfChr; break;
    default: mode = attributes == FILE_ATTRIBUTE_DIRECTORY ? kIfDir : 0; break;
  }
  bool named = win32path && *win32path;
  if (!named) {
    buf->uid = zan_getuid();
    buf->gid = zan_getgid();
    mode |= 0777;
  } else {
    std::vector<BYTE> caller = ZanCallerSecurityDescriptor();
    if (caller.empty()) return ZanWinErrToPosixCode(GetLastError());
    // No descriptor (none kept with the file, or a volume that keeps no
    // security): every right, and the caller's ids, as access decides.
    void* sd = ZanVolumeKeepsSecurity(win32path) ? ZanGetFileSecurity(win32path) : nullptr;
    int bits = 0777;
    authority owner, group;
    int ok = ZanSecurityToModeOf(caller.data(), sd, &bits, &owner, &group, nullptr, true);
    DWORD error = GetLastError();
    if (sd) ZanFree(sd);
    if (!ok) return ZanWinErrToPosixCode(error);
    buf->uid = owner.uid;
    buf->gid = group.uid;
    mode |= static_cast<uint32_t>(ZanReadOnlyMode(attributes, bits));
  }
  buf->mode = mode;
  FILETIME creation{}, access{}, write{};
  if (!GetFileTime(handle, &creation, &access, &write)) creation = access = write = FILETIME{};
  int64_t mtime = 0, atime = 0;
  if (!filetime_zero(write) && !unix_time(write, &mtime)) return ZAN_EINVAL;
  if (filetime_zero(access)) atime = mtime;
  else if (!unix_time(access, &atime)) return ZAN_EINVAL;
  buf->mtime = mtime;
  buf->atime = atime;
  buf->ctime = mtime;
  buf->size = static_cast<int64_t>(static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);
  if ((mode & 0xF000) == kIfDir && named) buf->nlink = static_cast<uint64_t>(ZanCountSubdirectories(win32path));
  else buf->nlink = info.nNumberOfLinks;
  char drive[4] = {0, 0, 0, 0};
  if (named) memcpy(drive, win32path, strnlen(win32path, 3));
  if (named && GetDriveTypeA(drive) == DRIVE_REMOTE) buf->ino = packed_inode(creation, write);
  else buf->ino = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
  buf->dev = buf->rdev = info.dwVolumeSerialNumber;
  buf->blksize = 512;
  buf->blocks = (buf->size + 511) / 512;
  return 0;
}

int zan_stat(const char* path, ZanStatRecord* buf) {
  if (!path || IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EFAULT);
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return -1;
  int type = claiming_type(path);
  if (type >= 0) {
    auto op = claimed_op(type, &ZanFileTypeOperationsEx::stat);
    return op ? op(path, buf) : -1;
  }
  unsigned long attributes = attributes_of(win32);
  if (attributes == kNoAttributes) return -1;
  HANDLE h = CreateFileA(win32, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, kBackupSemantics, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail_from_last_error();
  int e = ZanFillStat(win32, h, attributes, buf);
  CloseHandle(h);
  return e ? fail(e) : 0;
}

int zan_fstat(int fd, ZanStatRecord* buf) {
  if (IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EFAULT);
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return fail(ZAN_EBADF);
  const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(static_cast<int>(e.type));
  if (!ops) return fail(ZAN_EBADF);
  if (ops->fstat && !IsBadCodePtr(reinterpret_cast<const void*>(ops->fstat))) return ops->fstat(fd, buf);
  char name[sizeof e.path + 1];
  memcpy(name, e.path, sizeof e.path);
  name[sizeof e.path] = '\0';
  unsigned long attributes = FILE_ATTRIBUTE_NORMAL;
  if (name[0]) {
    attributes = ZanGetFileAttributes(name);
    if (attributes == kNoAttributes) {
      // The name is gone (the file was moved away or removed while open):
      // the descriptor is answered as one without a name.
      ZanSetErrnoFromLastError();
      name[0] = '\0';
      attributes = FILE_ATTRIBUTE_NORMAL;
    }
  }
  int r = ZanFillStat(name, ZanFdToHandle(fd), attributes, buf);
  return r ? fail(r) : 0;
}

int ZanStatSt_Mode(const char* path, ZanStatRecord* buf) {
  if (!path || IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EFAULT);
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return -1;
  unsigned long attributes = attributes_of(win32);
  if (attributes == kNoAttributes) return -1;
  buf->mode = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? kIfDir : kIfReg;
  return 0;
}

int ZanStatSt_Size(const char* path, ZanStatRecord* buf) {
  if (!path || IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EFAULT);
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return -1;
  if (attributes_of(win32) == kNoAttributes) return -1;
  if (ZanIsRootPath(win32)) {
    buf->size = 0;
    return 0;
  }
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(win32, &data);
  if (find == INVALID_HANDLE_VALUE) return fail(ZAN_EACCES);
  FindClose(find);
  buf->size = static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
  return 0;
}

int Zan_faststat(const char* path, ZanFastStat* buf) {
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return -1;
  if (IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EINVAL);
  buf->size = buf->atime = buf->mtime = buf->ctime = buf->regular = 0;
  unsigned long attributes = attributes_of(win32);
  if (attributes == kNoAttributes) return -1;
  buf->regular = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? 0 : 1;
  if (ZanIsRootPath(win32)) return 0;
  std::string name = win32;
  if (name.size() > 1 && (name.back() == '\\' || name.back() == '/')) name.pop_back();
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(name.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return fail(ZAN_EACCES);
  FindClose(find);
  int64_t t = 0;
  if (!filetime_zero(data.ftLastWriteTime)) {
    if (!unix_time(data.ftLastWriteTime, &t)) return fail(ZAN_EINVAL);
    buf->mtime = t;
  }
  if (!filetime_zero(data.ftLastAccessTime)) {
    if (!unix_time(data.ftLastAccessTime, &t)) return fail(ZAN_EINVAL);
    buf->atime = t;
  }
  if (!filetime_zero(data.ftCreationTime)) {
    if (!unix_time(data.ftLastWriteTime, &t)) return fail(ZAN_EINVAL);
    buf->ctime = t;
  }
  if (ZanGetFileSystemKind(win32) == 1) buf->atime = buf->ctime = buf->mtime;
  buf->size = static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
  return 0;
}

int _Zan_faststat(const char* path, ZanFastStat* buf) { return Zan_faststat(path, buf); }

int zan_statfs(const char* path, ZanStatfsRecord* buf) {
  if (!path || IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EFAULT);
  char win32[kPathLimit + 40];
  if (!ZanPathToWin32(path, win32, 1)) return -1;
  return fill_statfs(win32, buf);
}

long ZanGenericPathconf(const char* path, int name) {
  int saved = errno;
  long v = -1;
  switch (name) {
    case kPcChownRestricted:
    case kPcLinkMax:
    case kPcMaxCanon:
    case kPcMaxInput:
    case kPcNameMax:
    case kPcNoTrunc:
    case kPcPathMax:
    case kPcPipeBuf:
    case kPcVdisable: v = generic_pathconf(path, name); break;
    default: return fail(ZAN_EINVAL);
  }
  // A limit that does not apply is -1 with errno as it was.
  if (v == -1) ZanSetErrno(saved);
  return v;
}

long zan_pathconf(const char* path, int name) {
  if (!path_readable(path)) return fail(ZAN_EFAULT);
  int saved = errno;
  int type = claiming_type(path);
  if (type >= 0) {
    auto op = claimed_op(type, &ZanFileTypeOperationsEx::pathconf);
    return op ? op(path, name) : -1;
  }
  // A limit that does not apply is -1 with errno as it was.
  ZanSetErrno(saved);
  return ZanGenericPathconf(path, name);
}

long zan_fpathconf(int fd, int name) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e)) return -1;
  if (e.handle == kNoHandle || e.handle == 0) return fail(ZAN_EBADF);
  const ZanFileTypeOperationsEx* ops = ZanFileTypeRecord(static_cast<int>(e.type));
  if (ops && ops->fpathconf && !IsBadCodePtr(reinterpret_cast<const void*>(ops->fpathconf)))
    return ops->fpathconf(fd, name);
  char current[kPathLimit + 40];
  DWORD n = GetCurrentDirectoryA(sizeof current, current);
  if (n == 0 || n >= sizeof current) return fail_from_last_error();
  return ZanGenericPathconf(current, name);
}

}  // extern "C"

namespace ostrel::zan {
namespace {

long generic_pathconf(const char* path, int name) {
  ZanStatfsRecord volume;
  auto volume_kind = [&]() -> int {
    char win32[kPathLimit + 40];
    if (!ZanPathToWin32(path, win32, 1) || fill_statfs(win32, &volume) != 0) return -1;
    return volume.type;
  };
  switch (name) {
    case kPcChownRestricted: return zan_access(path, 0) == 0 ? 1 : -1;
    case kPcLinkMax: {
      int kind = volume_kind();
      return kind < 0 ? -1 : kind == kFsNtfs ? 8 : 1;
    }
    case kPcMaxCanon:
    case kPcMaxInput: return claiming_type(path) == kTypeConsole ? 255 : -1;
    case kPcNameMax: {
      int kind = volume_kind();
      return kind < 0 ? -1 : kind == kFsFat ? 12 : kind == kFsHpfs ? 254 : 255;
    }
    case kPcNoTrunc: {
      int kind = volume_kind();
      return kind < 0 || kind == kFsFat ? -1 : 1;
    }
    case kPcPathMax: return zan_access(path, 0) == 0 ? 256 : -1;
    case kPcPipeBuf: return directory_or_fifo(path) ? 512 : -1;
    case kPcVdisable: return claiming_type(path) == kTypeConsole ? 0 : -1;
    default: return -1;
  }
}

bool directory_or_fifo(const char* path) {
  ZanStatRecord st;
  int saved = errno;
  bool yes = zan_stat(path, &st) == 0 && ((st.mode & 0xF000) == kIfDir || (st.mode & 0xF000) == kIfFifo);
  ZanSetErrno(saved);
  return yes;
}

}  // namespace
}  // namespace ostrel::zan
