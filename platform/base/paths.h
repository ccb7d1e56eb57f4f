// The drive root: the directory that stands for "the current drive", named
// by the environment variable OSTREL_ROOT (default "/"). Every fixed path of
// the system ("/Velmor/Ostrel/sg/config.cf") resolves under it, and named
// kernel objects are scoped to it.
#pragma once

#include <cstdint>
#include <string>

namespace ostrel {

// The drive root, canonical, without a trailing '/' ("" for "/").
const std::string& drive_root();
// Re-reads OSTREL_ROOT (tests that change it in-process call this).
void drive_root_reset();
// Changes each time drive_root_reset runs; read without a lock, so that a
// caller that keeps a path mapped under the root knows when to map it again.
uint64_t drive_root_generation();

// Maps a path of the system to the Linux path: "/x" and "\x" become
// drive_root + "/x"; "C:\x" the same, and "D:\x" the directory of drive D:
// + "/x" (drives.h; "" when the letter names no drive); "D:x" is taken from
// drive D:'s current directory (curdir.h); backslashes become slashes; a
// relative path is left relative (the host working directory, which
// SetCurrentDirectoryA moves along).
std::string map_path(const std::string& system_path);

// Inverse of map_path for paths under the drive root ("/x"); paths outside
// it are returned unchanged.
std::string unmap_path(const std::string& linux_path);

// Canonicalises a system path (resolving "." and ".." and symbolic links of
// existing parts) and checks that it stays under the drive root. Returns
// false when it leaves the root, or when it passes another user's link in a
// sticky folder that every user may write (as /tmp), unless the link is
// that folder owner's.
bool map_path_confined(const std::string& system_path, std::string* linux_path);

// Makes a host directory and those above it that are missing (mode 0755
// less the umask: whatever the umask, no other user may write in them);
// false when one cannot be made.
bool make_host_directories(const std::string& linux_path);

}  // namespace ostrel
