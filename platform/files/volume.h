// Volumes of the drives (drives.h) and the attributes of a path.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD FILE_CASE_SENSITIVE_SEARCH = 0x1u;
constexpr DWORD FILE_CASE_PRESERVED_NAMES = 0x2u;

// root is "X:\" (null: the current drive). The serial number comes from the
// host device of the drive's directory; the file-system name is the drive's
// (drives.h). Buffers too small give ERROR_BAD_LENGTH; a letter that names
// no drive ERROR_PATH_NOT_FOUND; a share ERROR_BAD_NETPATH.
constexpr DWORD ERROR_BAD_LENGTH = 24;
BOOL GetVolumeInformationA(const char* root, char* volume_name, DWORD volume_name_size, DWORD* serial,
                           DWORD* max_component_length, DWORD* file_system_flags, char* file_system_name,
                           DWORD file_system_name_size);

// The size of the volume of a drive ("X:\", null the current drive): 512
// bytes a sector, the host's fragment as the cluster; cluster counts beyond
// 32 bits are given as 0xFFFFFFFF. The free clusters are those that an
// ordinary user may fill.
BOOL GetDiskFreeSpaceA(const char* root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector,
                       DWORD* free_clusters, DWORD* total_clusters);

constexpr UINT DRIVE_UNKNOWN = 0;
constexpr UINT DRIVE_NO_ROOT_DIR = 1;
constexpr UINT DRIVE_FIXED = 3;
constexpr UINT DRIVE_REMOTE = 4;
constexpr UINT DRIVE_CDROM = 5;
// root is "X:\" or "X:" (null: the current drive); a share is DRIVE_REMOTE.
UINT GetDriveTypeA(const char* root);

constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1u;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2u;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// Directory or normal, with the attributes kept with the file (read-only,
// hidden, system, archive: SetFileAttributesA, platform/files/filesec.h; the
// mode bits say nothing of them); a name that begins with '.' is hidden
// too. INVALID_FILE_ATTRIBUTES with the error.
DWORD GetFileAttributesA(const char* path);

}  // namespace ostrel
