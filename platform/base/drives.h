// Drives. C: is the drive root (paths.h); D: to Z: are host directories
// named in the registry store, under HKEY_LOCAL_MACHINE
// "SYSTEM\CurrentControlSet\Control\Session Manager\DOS Devices": a REG_SZ
// value "D:" ... "Z:" holds an absolute host directory. A letter without a
// value (and A:, B:) names no drive. A REG_SZ value "X:FileSystem" of the
// same key declares the file-system name a drive reports ("FAT", "CDFS",
// "NTFS"); on a drive declared FAT, names match without regard to case.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

// The registry key of the drive table.
constexpr const char* kDosDevicesKey = "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\DOS Devices";

// The host directory of a drive letter (either case), canonical and
// without a trailing '/' ("" stands for "/"). False when it names no drive.
bool drive_host_dir(char letter, std::string* dir);
// The file-system name of a drive: the declared one, else from the host
// file system ("FAT" for vfat, "CDFS" for iso9660, "NTFS" otherwise).
// False when the letter names no drive or its directory cannot be asked.
bool drive_filesystem(char letter, std::string* name);
// Whether names on the drive match without regard to case (declared or
// found FAT).
bool drive_ignores_case(char letter);
// The Win32 form ("E:\tmp\x") of a host path that lies in a drive (the
// drive with the longest directory that holds it). False outside every
// drive.
bool drive_win32_of_host(const std::string& host_path, std::string* win32);
// The drive letter (upper case) of a host path, 0 when outside every drive.
char drive_letter_of_host(const std::string& host_path);

// The drives' host directories as the registry holds them at one moment
// (C's first, then the others in the registry's order): a caller that asks
// for the drive of many paths at once reads them once.
struct DriveDirs {
  std::vector<std::pair<char, std::string>> dirs;
};
DriveDirs drive_dirs_now();
// drive_letter_of_host against DIRS.
char drive_letter_of_host(const std::string& host_path, const DriveDirs& dirs);

// Drive-relative resolution for map_path: the host path of "X:rest" where
// rest is relative to that drive's root ("" for the root itself). "" when
// the letter names no drive. On a drive that ignores case, the existing
// parts of rest are matched without regard to case.
std::string drive_map(char letter, const std::string& rest);

}  // namespace ostrel
