// The configuration cache of config.cf, the host-section line reader shared
// by every configuration file, log directory names and the file-change test.
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>

namespace ostrel {

// The fixed path of the shared configuration file (system form).
constexpr const char* CONFIG_CF_PATH = "/Velmor/Ostrel/sg/config.cf";
constexpr const char* CONFIG_DIR = "/Velmor/Ostrel/sg";

struct FILECHANGE {
  time_t last_test;
  time_t mtime;
  long long size;
};

struct CFGFILE;

// Told of a line that does not fit the caller's buffer; start holds the
// line's beginning, cut to the buffer.
using CFGFILE_OVERLONG = void (*)(CFGFILE* file, const char* start, void* context);

struct CFGFILE {
  FILE* fp;
  int lineno;
  bool skipping;  // inside a host section that does not apply here
  bool eof;
  bool text_mode;  // opened without 'b': "\r\n" is read as "\n"
  char* path;      // system path, for messages
  CFGFILE_OVERLONG overlong;
  void* overlong_context;
};

// path is a system path (mapped under the drive root).
CFGFILE* cfgfile_open(const char* path, const char* mode);

// Whether a file that decides who passes, holds keys or names programs to
// run, open on fd, may be taken: owned by root or by this process's own
// user and writable by no one else. Else logged with 401, the name of
// system_path, the file's mode and owner, and false with errno EPERM.
bool cfgfile_guarded(int fd, const char* system_path);
void cfgfile_close(CFGFILE* file);
// The next line that applies to this host, with its line feed, like fgets.
// A line that does not fit the buffer whole is skipped whole, never handed
// out in pieces: the file's over-long handler is told of it, or without one
// a 301 warning names the file and line. An over-long section line opens a
// section that applies nowhere.
char* cfgfile_gets(char* buffer, int size, CFGFILE* file);
// Replaces the 301 warning for over-long lines by the reader's own message.
void cfgfile_on_overlong(CFGFILE* file, CFGFILE_OVERLONG handler, void* context);
int cfgfile_lineno(CFGFILE* file);
bool cfgfile_eof(CFGFILE* file);

int config_lookup(const char* path, const char* name, char* destination, size_t size);
char* config_get_string(const char* name, const char* default_value, char* destination, size_t size);
long config_get_int(const char* name, long default_value);
bool config_get_bool(const char* name, bool default_value);
bool config_enabled(const char* name);

char* config_logdir(char* destination, size_t size);
char* config_logfile(char* destination, size_t size);
char* config_oldlogs(char* destination, size_t size);

// 1 when the file changed since the last test, else 0. path is a system path.
int file_changed(const char* path, FILECHANGE* state, int interval_seconds);

void config_cache_load();
void config_cache_drop();
// A number that stays the same while every lookup of config.cf would give
// the same values: non-zero only while the settings are loaded and no
// lookup would read the file again (a restartable daemon, or the UNIX
// flavour); it changes when they are dropped. A caller may keep a value it
// looked up under the same non-zero number instead of looking again.
unsigned config_cache_version();

// Set by the restart layer: in a restartable daemon a change of config.cf
// leads to a restart instead of a re-read. The hook registers the file with
// the restart watch.
void config_set_restartable(void (*watch_file)(const char* path));

// The this-system test used by host sections ("localhost", the host's own
// name, or a name resolving to one of its addresses). The resolver module
// installs the full test; until then "localhost", the host name and names
// that resolve to 127.0.0.0/8 or an interface address count. Null restores
// that default.
void config_set_this_system_test(bool (*is_this_system)(const char* name));

// Test and fuzzing seam: cfgfile_open reads the file at a system path from
// text (size bytes, not copied: it must stay alive and unchanged while set)
// instead of from the disk; null text takes the path back to the disk.
void cfgfile_set_text(const char* path, const char* text, size_t size);
// A read-only stream over the text set for path; null when none is set.
FILE* cfgfile_text_stream(const char* path);

// Test seam: the clock that file_changed reads (seconds); null restores the
// real clock. The intervals themselves never change.
void config_set_clock(time_t (*now)());

}  // namespace ostrel
