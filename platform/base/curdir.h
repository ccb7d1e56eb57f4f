// The current directory of the process in Win32 form, kept per drive as NT
// keeps it. At first use it is the Win32 form of the host working directory
// when that lies in a drive (drives.h), else "C:\". SetCurrentDirectoryA
// moves the host working directory along, so relative paths name the same
// file for the platform's calls and for plain host calls.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace ostrel {

// Length of the path written (without its terminator); a buffer too small
// gets nothing and the result is the size needed, terminator included.
DWORD GetCurrentDirectoryA(DWORD size, char* buffer);
BOOL SetCurrentDirectoryA(const char* path);

// The absolute Win32 form of a path: "." and ".." resolved (never above a
// drive's root or a UNC share), '/' read as '\', "D:x" taken from drive D:'s
// current directory, "\x" from the current drive's root, anything else from
// the current directory; UNC paths stay UNC. The drive letter is upper-cased
// and a trailing '\' kept. Returns the length written (without terminator);
// when it does not fit, nothing is written and the result is the size
// needed, terminator included. *file_part (optional) points at the last
// component in buffer (null when the path ends in '\'). 0 on failure.
DWORD GetFullPathNameA(const char* path, DWORD size, char* buffer, char** file_part);

// The current directory of a drive in Win32 form: the process's current
// directory when on that drive, the last one set there, else its root.
std::string drive_current_directory(char letter);
// The current drive's letter, upper case.
char current_drive_letter();
// As GetFullPathNameA, into a string; false for an empty or malformed path.
bool full_path_name(const std::string& path, std::string* full);

// The host working directory when it lies in no drive (the current
// directory then starts as "C:\" while host calls still resolve relative
// names in the host directory); "" when it lies in a drive or cannot be
// read.
std::string host_directory_off_drives();

// Forgets the current directory, so the next use reads it from the host
// working directory again (tests that change the drive root call this).
void current_directory_reset();

}  // namespace ostrel
