// Small helpers shared by the schemes: bounded line reading and text copies.
#pragma once

#include <cstddef>
#include <cstdio>

namespace ostrel {

// Reads one line into buffer (at most size - 1 bytes, line feed removed).
// The rest of a longer line is skipped, never read as a line of its own.
// Returns false at the end of the file.
bool auth_read_line(FILE* file, char* buffer, size_t size);

// Copies at most size - 1 bytes of source and terminates (size > 0).
void auth_copy(char* destination, size_t size, const char* source);

// Opens a file of the system (path under the drive root) for reading.
FILE* auth_open_system_file(const char* system_path, const char* mode);

// Opens for reading a file that decides who passes or holds keys
// (authrule.cf, gwpasswd, ccsecret, cryptocards, skerrowkeys, fledgels). A file that group or others may
// write, or that a user other than root or this process's own owns, is not
// taken: logged with 401, its name, mode and owner, and null with errno
// EPERM.
FILE* auth_open_guarded_file(const char* system_path);

// The same check of a file already open on fd, logged under the name of
// system_path: false (errno EPERM) when it is not to be taken.
bool auth_file_guarded(int fd, const char* system_path);

// Both read a file that cfgfile_set_text gave a text from that text instead
// of from the disk, when it is opened for reading only.

}  // namespace ostrel
