// Rewriting one line of a key or password file (skerrowkeys, gwpasswd), as
// the password tools do: the key field of the first matching line replaced,
// a line appended, or a line deleted. Each operation opens the file, holds
// the writers' lock (gwpass_open_locked) for its whole read, change and
// write, and prints its failures on the console.
//
// A key field is replaced by the first of three strategies that succeeds:
//   1. in place, when the old field has the new field's length;
//   2. backup and rename: the file linked to "PATH-BACKUP", a changed copy
//      written, given the file's mode and owner and renamed over it;
//   3. through a temporary copy: the changed text written to a copy, then
//      over the file itself (same inode), which is cut to the new length.
// Copies are created exclusively under unpredictable names ("PATH-PID-",
// "PATH_PID_" or "/tmp/userfile_PID_" and six random characters), 0600.
#pragma once

#include <cstddef>
#include <string>

namespace ostrel {

// The texts in which the two tools differ, and where messages go (the
// tools' console).
struct REWRITE_TEXTS {
  void (*print)(const char* text);
  const char* reading;       // "reading skerrow" / "reading user"
  const char* missing;       // "Couldn't find ... %s ..." when no line matches
  const char* open_failed;   // "Can't open ... for updating\n"
};

// Whether a line (without its line feed) is the one named.
using rewrite_match_fn = bool (*)(const std::string& line, const char* name);

// skerrowkeys: after leading white space, the text before the first ':'
// begins with the name in any case and the name is followed by ':' or
// white space; empty and '#' lines never match.
bool rewrite_match_peer(const std::string& line, const char* name);
// gwpasswd: the text before the first ':' is the name exactly.
bool rewrite_match_user(const std::string& line, const char* name);

// The key field of a line: from the first ':' and the white space after it
// to the white space before the second ':' (or the line's end). False when
// the line has no ':'.
bool rewrite_field_span(const std::string& line, size_t* start, size_t* length);
// The line with its key field replaced and everything else kept (the line
// itself when it has no ':').
std::string rewrite_replace_field(const std::string& line, const std::string& field);

// Results of the file operations.
constexpr int REWRITE_FAILED = -1;
constexpr int REWRITE_CHANGED = 0;
constexpr int REWRITE_APPENDED = 1;
constexpr int REWRITE_NO_LINE = 2;

// Replaces the key field of the first line that match() finds for name.
// With no such line: appends append_line (a whole line, LF included) when
// it is not empty, else prints the missing text. path is a file-system path.
int rewrite_set_field(const std::string& path, rewrite_match_fn match, const char* name, const std::string& field,
                      const std::string& append_line, const REWRITE_TEXTS& texts);

// Removes the first line that match() finds for name by writing a copy
// without it and renaming the copy over the file.
int rewrite_delete_line(const std::string& path, rewrite_match_fn match, const char* name,
                        const REWRITE_TEXTS& texts);

}  // namespace ostrel
