// The gateway password file "/Velmor/Ostrel/sg/gwpasswd": one line per user,
//   user:password:number:number:text[:last:min:max:warn:expiry:allowed]
// Dates are days since 1970; an absent or non-numeric optional number reads
// as -1. The allowed list ends at the next ':'; further ':' are padding.
// A line named "+" matches every user in lookups.
#pragma once

#include <cstddef>

namespace ostrel {

constexpr const char* GWPASSWD_PATH = "/Velmor/Ostrel/sg/gwpasswd";
constexpr size_t GWPASS_LINE = 256;  // line buffer, 255 characters

struct GWPASS_ENTRY {
  char user[GWPASS_LINE];
  char password[GWPASS_LINE];
  int first;
  int second;
  char text[GWPASS_LINE];
  long last_change;
  long min_days;
  long max_days;
  long warn_days;
  long expiry;
  char allowed[GWPASS_LINE];
};

// Parses one line (without its line feed). 0, or -1 when it has no
// password field.
int gwpass_parse_line(const char* line, GWPASS_ENTRY* entry);

// Formats an entry. Returns the length of the text (without line feed).
size_t gwpass_format_entry(const GWPASS_ENTRY& entry, char* out, size_t size);

// Makes the text that replaces a line of old_length bytes (line feed
// included when has_newline): shorter text is padded with ':' up to one
// byte short and ended with a line feed. -1 when the text does not fit.
int gwpass_fit_line(const char* text, size_t old_length, bool has_newline, char* out, size_t size);

// Finds the first line named user, or "+" when plus_matches. 1 found, 0 not.
int gwpass_lookup(const char* user, GWPASS_ENTRY* entry, bool plus_matches);

// Takes the advisory lock that every writer of the file takes (an exclusive
// flock on the file), waiting at most a few seconds. 0, or -1.
int gwpass_lock_file(int fd);

// Opens path (open(2) flags and creation mode) and takes the writers' lock
// on it; when another writer replaced the file by a rename meanwhile, the
// new file is opened and locked instead. The descriptor, or -1 with errno.
int gwpass_open_locked(const char* path, int flags, unsigned int mode);

// Today in days since 1970 (UTC).
long gwpass_today();

}  // namespace ostrel
