// File times, attributes, directory listings and the moves, directory and
// working-directory calls of the log writer.
//
// A file's creation time is its birth time, unless SetFileTime has set one:
// that is kept with the file (an extended attribute) and read first, so a
// creation time that a program sets is the one it reads back. Files without
// a birth time (file systems that keep none) report their last-write time.
#pragma once

#include <ctime>

#include "platform/base/curdir.h"
#include "platform/base/types.h"

namespace ostrel {

// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10u;
constexpr DWORD ERROR_NO_MORE_FILES = 18;

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};
constexpr int GetFileExInfoStandard = 0;

struct WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
};

void GetSystemTimeAsFileTime(FILETIME* now);
// Seconds since 1970 of a FILETIME (whole seconds, rounded down), and back.
time_t filetime_to_time(const FILETIME& ft);
FILETIME filetime_from_time(time_t t);

BOOL GetFileAttributesExA(const char* path, int level, void* information);
// Null pointers leave that time as it is.
BOOL SetFileTime(HANDLE file, const FILETIME* creation, const FILETIME* last_access, const FILETIME* last_write);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);

constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1u;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2u;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8u;
// Without MOVEFILE_REPLACE_EXISTING an existing target fails with
// ERROR_ALREADY_EXISTS. MOVEFILE_WRITE_THROUGH returns once the move is on
// the disk. Moves between file systems fail (ERROR_NOT_SAME_DEVICE).
BOOL MoveFileExA(const char* from, const char* to, DWORD flags);

// A listing of the files of one directory whose names match the last
// component of pattern ('*' and '?'; "*.*" matches every name), taken when
// FindFirstFileA is called.
// INVALID_HANDLE_VALUE with ERROR_FILE_NOT_FOUND when nothing matches.
HANDLE FindFirstFileA(const char* pattern, WIN32_FIND_DATAA* data);
// FALSE with ERROR_NO_MORE_FILES after the last one.
BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data);
BOOL FindClose(HANDLE find);

BOOL CreateDirectoryA(const char* path, SECURITY_ATTRIBUTES* sa);
// Removes an empty directory: ERROR_DIR_NOT_EMPTY when it holds entries,
// ERROR_FILE_NOT_FOUND when it is missing, ERROR_DIRECTORY for a file.
constexpr DWORD ERROR_DIRECTORY = 267;
BOOL RemoveDirectoryA(const char* path);

}  // namespace ostrel
