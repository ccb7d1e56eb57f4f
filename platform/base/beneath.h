// Opening a path under the drive root without following links: for a path
// that map_path_confined canonicalised and a check allowed, so that what is
// opened is what was checked, even in a folder where other users can swap
// a name for a link in between.
#pragma once

#include <sys/types.h>

#include <string>

namespace ostrel {

// Opens linux_path (under the drive root, no link in it) walking down from
// the root without following any symbolic link and without leaving the
// root: a part that has become a link since it was checked fails with
// ELOOP, a path outside the root with EXDEV. Flags and mode as open's.
int open_beneath_root(const std::string& linux_path, int flags, mode_t mode = 0);

// The folder holding linux_path, opened the same way (O_PATH, a
// directory), and the name of the last part in *leaf: for the calls that
// act on a name inside a folder (unlinkat, renameat, mkdirat), which follow
// no link in the name itself. -1 with errno; EINVAL for the root itself.
int open_parent_beneath_root(const std::string& linux_path, std::string* leaf);

}  // namespace ostrel
