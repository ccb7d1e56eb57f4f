// A watch over a few files named by path, for a poll loop that looks at the
// files only when they may have changed: a descriptor that turns readable
// when any of them is written, has its attributes changed, or is created,
// removed, renamed or replaced in its directory. Writes to other files of
// the same directories do not wake it.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

struct FILE_CHANGE_WATCH;

// Watches the files the paths name (system paths, mapped already); a file
// that does not exist yet is watched for in its directory. Null (errno set)
// when no watch can be had, also when a directory cannot be watched: the
// caller then looks at the files every time. Honours platform_fail_next as
// "file_change_watch_open".
FILE_CHANGE_WATCH* file_change_watch_open(const std::vector<std::string>& paths);
// The paths the watch was opened for.
const std::vector<std::string>& file_change_watch_paths(const FILE_CHANGE_WATCH* watch);
// The descriptor to poll for reading.
int file_change_watch_fd(const FILE_CHANGE_WATCH* watch);
// Takes what the descriptor reports and watches the files the paths name
// now (a replaced file's successor among them). True when anything was
// reported since the last call, or when the watch may have missed a
// change (its queue overflowed, a directory went away): the caller looks
// at the files then.
bool file_change_watch_take(FILE_CHANGE_WATCH* watch);
// Whether the watch still follows every path; false once a watched
// directory was removed or moved, after which the caller looks every time.
bool file_change_watch_intact(const FILE_CHANGE_WATCH* watch);
void file_change_watch_close(FILE_CHANGE_WATCH* watch);

}  // namespace ostrel
