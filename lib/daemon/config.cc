// The config.cf cache and its typed getters, the host-section line reader
// shared by every configuration file, the log directory names and the
// file-change test.

#include "lib/daemon/config.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/daemon/flavour.h"
#include "lib/daemon/log.h"
#include "lib/daemon/rbtree.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "lib/daemon/threads.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "platform/net/winsock.h"

namespace ostrel {

namespace {

constexpr int CONFIG_RECHECK_SECONDS = 15;
constexpr const char* DEFAULT_LOGDIR = "/Velmor/Ostrel/sg";

// ---- this-system test -------------------------------------------------

// "This host" is decided in one place (thissystem.cc): every address of every
// interface, all of 127.0.0.0/8 and 0.0.0.0, this host's name and names that
// resolve to one of those. Tests put a test of their own in its place.
std::atomic<bool (*)(const char*)> this_system_test{thissystem_config_test};

// Whether a section line ("{" already skipped) applies to this host.
bool section_applies(const char* names) {
  std::string copy(names);
  char* save = nullptr;
  bool any = false;
  bool last_negated = false;
  bool (*test)(const char*) = this_system_test.load();
  for (char* token = strtok_r(copy.data(), " ,\t}\n\r", &save); token != nullptr;
       token = strtok_r(nullptr, " ,\t}\n\r", &save)) {
    bool negated = token[0] == '!';
    const char* name = negated ? token + 1 : token;
    any = true;
    last_negated = negated;
    if (name[0] != '\0' && test(name)) return !negated;
  }
  return any && last_negated;
}

// ---- clock ------------------------------------------------------------

std::atomic<time_t (*)()> clock_source{nullptr};

time_t now_seconds() {
  time_t (*source)() = clock_source.load();
  return source != nullptr ? source() : time(nullptr);
}

// ---- cache ------------------------------------------------------------

struct CONFIG_VAR {
  char* name;
  char* value;
};

int compare_vars(const void* node_item, const void* key_item) {
  return strcasecmp(static_cast<const CONFIG_VAR*>(node_item)->name,
                    static_cast<const CONFIG_VAR*>(key_item)->name);
}

void release_var(void* item) {
  auto* var = static_cast<CONFIG_VAR*>(item);
  free(var->name);
  free(var->value);
  free(var);
}

RB_TREE* cache_tree = nullptr;
bool cache_loaded = false;
// Counts the drops of the cache. A tree read while the cache was dropped may
// hold the file as it was before the drop, so it is installed only when no
// drop came between the start of its read and its installation.
unsigned cache_generation = 0;
// The loaded cache's version for config_cache_version: a new one with each
// load installed, 0 while none is (set under the cache lock).
std::atomic<unsigned> loaded_version{0};
unsigned versions_given = 0;
FILECHANGE cache_change = {0, 0, 0};
MUTEX cache_lock_mutex = {};
std::atomic<void (*)(const char*)> restart_watch{nullptr};

// Messages found while the cache lock is held are logged after it is
// released, because logging takes the library lock.
struct Duplicate {
  std::string name;
  std::string later;
  std::string kept;
};
struct LoadReport {
  bool attempted = false;
  bool out_of_memory = false;
  std::vector<Duplicate> duplicates;
  // The file was not taken (guard_ok): its mode and owner.
  bool refused = false;
  struct stat refused_stat = {};
};

// A file that decides who passes, holds keys or names where the log goes
// and what runs: owned by root or by this process's own user, and writable
// by no one else.
bool guard_ok(int fd, struct stat* st) {
  return fstat(fd, st) == 0 && (st->st_mode & (S_IWGRP | S_IWOTH)) == 0 && sys_owner_trusted(st->st_uid);
}

// config.cf: the same, and it may also be the drive root's owner's, who can
// replace every folder and file under the root anyway; the programs of
// other users that run on that root read the owner's settings.
bool config_guard_ok(int fd, struct stat* st) {
  if (fstat(fd, st) != 0 || (st->st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (sys_owner_trusted(st->st_uid)) return true;
  struct stat root;
  return stat(sys_path("/").c_str(), &root) == 0 && st->st_uid == root.st_uid;
}

void log_guard_refusal(const char* system_path, const struct stat& st) {
  const char* name = strrchr(system_path, '/');
  log_numbered("401 Internal error: %s is writable by group or others or owned by another user (mode %04o, "
               "owner %u); not read",
               name != nullptr ? name + 1 : system_path, static_cast<unsigned>(st.st_mode & 07777),
               static_cast<unsigned>(st.st_uid));
}

class CacheLock {
 public:
  CacheLock() : held_(flavour_is_native()) {
    if (held_) mutex_lock(&cache_lock_mutex);
  }
  ~CacheLock() {
    if (held_) mutex_unlock(&cache_lock_mutex);
  }
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  bool held_;
};

char* trim_right(char* begin, char* end) {
  while (end > begin && isspace(static_cast<unsigned char>(end[-1]))) --end;
  *end = '\0';
  return begin;
}

char* skip_space(char* p) {
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Splits a config.cf line into name and value; false for comments and lines
// without '='. The pointers point into line, which is changed.
bool parse_setting(char* line, char** name, char** value) {
  char* p = skip_space(line);
  if (*p == '#') return false;
  char* eq = strchr(p, '=');
  if (eq == nullptr) return false;
  *name = trim_right(p, eq);
  char* v = skip_space(eq + 1);
  *value = trim_right(v, v + strlen(v));
  return true;
}

CONFIG_VAR* new_var(const char* name, const char* value) {
  auto* var = static_cast<CONFIG_VAR*>(calloc(1, sizeof(CONFIG_VAR)));
  if (var == nullptr) return nullptr;
  var->name = strdup(name);
  var->value = strdup(value);
  if (var->name == nullptr || var->value == nullptr) {
    release_var(var);
    return nullptr;
  }
  return var;
}

void cache_drop_locked() {
  if (cache_tree != nullptr) rb_destroy(&cache_tree, release_var);
  cache_tree = nullptr;
  cache_loaded = false;
  ++cache_generation;
  loaded_version.store(0, std::memory_order_release);
}

// Reads config.cf into a tree of its own. Runs without the cache lock: the
// host-section test may resolve names, and the resolver reads settings.
void read_config(RB_TREE** tree, LoadReport* report) {
  CFGFILE* file = cfgfile_open(CONFIG_CF_PATH, "r");
  if (file == nullptr) return;  // not loaded: the next lookup tries again
  report->attempted = true;
  // The settings name where the log goes, keys and passwords: a file that
  // another user can change is not taken, and the defaults hold until it
  // changes. A text set for the file (no descriptor) is the caller's own.
  int fd = fileno(file->fp);
  if (fd >= 0 && !config_guard_ok(fd, &report->refused_stat)) {
    report->refused = true;
    cfgfile_close(file);
    return;
  }
  char line[1024];
  while (cfgfile_gets(line, sizeof line, file) != nullptr) {
    char* name;
    char* value;
    if (!parse_setting(line, &name, &value)) continue;
    CONFIG_VAR* var = new_var(name, value);
    RB_NODE* node = var != nullptr ? rb_insert(var, tree, compare_vars) : nullptr;
    if (node == nullptr) {
      if (var != nullptr) release_var(var);
      report->out_of_memory = true;
      break;
    }
    if (node->item != var) {
      const auto* kept = static_cast<const CONFIG_VAR*>(node->item);
      report->duplicates.push_back({var->name, var->value, kept->value});
      release_var(var);
    }
  }
  cfgfile_close(file);
}

// Under the cache lock: makes a freshly read tree the cache unless another
// thread loaded one meanwhile. Returns whether it did.
bool install_locked(RB_TREE** fresh, const LoadReport& report) {
  if (cache_loaded || !report.attempted) return false;
  cache_tree = *fresh;
  *fresh = nullptr;
  cache_loaded = true;
  if (++versions_given == 0) ++versions_given;
  loaded_version.store(versions_given, std::memory_order_release);
  return true;
}

void finish_load(const LoadReport& report) {
  // The file's text is escaped like any untrusted text in a log line.
  for (const Duplicate& d : report.duplicates) {
    std::string name(d.name.size() * 4 + 6, '\0'), later(d.later.size() * 4 + 6, '\0'),
        kept(d.kept.size() * 4 + 6, '\0');
    strsafe(name.data(), d.name.c_str(), name.size());
    strsafe(later.data(), d.later.c_str(), later.size());
    strsafe(kept.data(), d.kept.c_str(), kept.size());
    log_numbered("343 config Warning: duplicate config variable %s found with values '%s' and '%s'",
                 name.c_str(), later.c_str(), kept.c_str());
  }
  if (report.out_of_memory) log_numbered("401 Internal error: Unable to allocate memory in config_cache_load");
  if (report.refused) log_guard_refusal(CONFIG_CF_PATH, report.refused_stat);
  void (*watch)(const char*) = restart_watch.load();
  if (report.attempted && watch != nullptr) watch(CONFIG_CF_PATH);
}

int copy_value(const char* value, char* destination, size_t size) {
  size_t n = strlen(value);
  if (destination == nullptr || n >= size) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(destination, value, n + 1);
  return static_cast<int>(n);
}

// Under the cache lock: the value of a name; errno EINVAL when absent.
int find_locked(const char* name, char* destination, size_t size, int* error) {
  CONFIG_VAR key = {const_cast<char*>(name), nullptr};
  RB_NODE* node = cache_loaded ? rb_find(&key, &cache_tree, compare_vars) : nullptr;
  int result;
  if (node == nullptr) {
    errno = EINVAL;
    result = -1;
  } else {
    result = copy_value(static_cast<const CONFIG_VAR*>(node->item)->value, destination, size);
  }
  *error = errno;
  return result;
}

// How often a load is read again because the cache was dropped while it was
// being read; the last read is installed whatever happened meanwhile.
constexpr int kLoadAttempts = 5;

// Loads the cache unless it is loaded (generation: cache_generation when the
// caller last saw the cache unloaded); with a name, looks it up in the same
// hold of the lock. Logs what the load found after the lock is released.
int load_and_find(unsigned generation, const char* name, char* destination, size_t size, int* error) {
  int result = -1;
  bool installed = false;
  LoadReport report;
  for (int attempt = 1; attempt <= kLoadAttempts; ++attempt) {
    report = LoadReport();
    RB_TREE* fresh = nullptr;
    read_config(&fresh, &report);
    bool retry = false;
    {
      CacheLock lock;
      if (!cache_loaded && generation != cache_generation && attempt < kLoadAttempts) {
        generation = cache_generation;  // dropped meanwhile: read again
        retry = true;
      } else {
        installed = install_locked(&fresh, report);
        if (name != nullptr) result = find_locked(name, destination, size, error);
      }
    }
    if (fresh != nullptr) rb_destroy(&fresh, release_var);  // another thread loaded first
    if (!retry) break;
  }
  if (installed) finish_load(report);
  return result;
}

int cache_lookup(const char* name, char* destination, size_t size) {
  int result = -1;
  int error = 0;
  bool loaded;
  unsigned generation;
  {
    CacheLock lock;
    // In a restartable daemon a change leads to a restart instead.
    if (flavour_is_native() && restart_watch.load() == nullptr &&
        file_changed(CONFIG_CF_PATH, &cache_change, CONFIG_RECHECK_SECONDS)) {
      cache_drop_locked();
    }
    loaded = cache_loaded;
    generation = cache_generation;
    if (loaded) result = find_locked(name, destination, size, &error);
  }
  if (!loaded) result = load_and_find(generation, name, destination, size, &error);
  errno = error;
  return result;
}

int scan_lookup(const char* path, const char* name, char* destination, size_t size) {
  CFGFILE* file = cfgfile_open(path, "r");
  for (int retry = 0; file == nullptr && retry < 15; ++retry) {
    Sleep(10);
    file = cfgfile_open(path, "r");
  }
  if (file == nullptr) return -1;
  char line[1025];
  int result = -1;
  bool found = false;
  while (!found && cfgfile_gets(line, sizeof line, file) != nullptr) {
    char* key;
    char* value;
    if (!parse_setting(line, &key, &value) || strcasecmp(key, name) != 0) continue;
    found = true;
    result = copy_value(value, destination, size);
  }
  if (!found) {
    bool failed = ferror(file->fp) != 0;
    int err = errno;
    errno = failed ? err : EINVAL;
  }
  int saved = errno;
  cfgfile_close(file);
  errno = saved;
  return result;
}

void copy_cut(char* destination, size_t size, const char* text) {
  if (destination == nullptr || size == 0) return;
  size_t n = strlen(text);
  if (n > size - 1) n = size - 1;
  memcpy(destination, text, n);
  destination[n] = '\0';
}

// Every drive letter names the current drive, a local drive with a root
// directory, so no drive is rejected for its type.
bool drive_usable(char letter) {
  (void)letter;
  return true;
}

char* logdir_with(char* destination, size_t size, const char* suffix) {
  if (destination == nullptr || size == 0) return destination;
  size_t room = strlen(suffix) + 1;
  if (size <= room) {
    destination[0] = '\0';
    return destination;
  }
  config_logdir(destination, size - room);
  strcat(destination, suffix);
  return destination;
}

}  // namespace

// ---- line reader --------------------------------------------------------

namespace {

// The files that cfgfile_set_text gave a text: (system path, text).
struct TextFile {
  std::string path;
  const char* text;
  size_t size;
};
std::mutex text_files_mutex;
std::vector<TextFile> text_files;
std::atomic<bool> any_text_file{false};

}  // namespace

FILE* cfgfile_text_stream(const char* path) {
  if (!any_text_file.load(std::memory_order_relaxed)) return nullptr;
  std::lock_guard<std::mutex> lock(text_files_mutex);
  for (const TextFile& f : text_files) {
    if (f.path != path) continue;
    // An empty stream needs a buffer of one byte to open.
    static const char nothing[1] = {0};
    FILE* fp = fmemopen(const_cast<char*>(f.size ? f.text : nothing), f.size ? f.size : 1, "r");
    if (fp != nullptr && f.size == 0) fseek(fp, 0, SEEK_END);
    return fp;
  }
  return nullptr;
}

void cfgfile_set_text(const char* path, const char* text, size_t size) {
  std::lock_guard<std::mutex> lock(text_files_mutex);
  std::erase_if(text_files, [&](const TextFile& f) { return f.path == path; });
  if (text != nullptr) text_files.push_back({path, text, size});
  any_text_file.store(!text_files.empty());
}

bool cfgfile_guarded(int fd, const char* system_path) {
  struct stat st = {};
  if (guard_ok(fd, &st)) return true;
  log_guard_refusal(system_path, st);
  errno = EPERM;
  return false;
}

CFGFILE* cfgfile_open(const char* path, const char* mode) {
  if (path == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  FILE* fp = cfgfile_text_stream(path);
  if (fp == nullptr) fp = fopen(sys_path(path).c_str(), mode);
  if (fp == nullptr) return nullptr;
  auto* file = static_cast<CFGFILE*>(calloc(1, sizeof(CFGFILE)));
  if (file == nullptr) {
    fclose(fp);
    errno = ENOMEM;
    return nullptr;
  }
  file->fp = fp;
  file->path = strdup(path);
  // Text mode reads "\r\n" as "\n", as the system's files expect.
  file->text_mode = strchr(mode, 'b') == nullptr;
  return file;
}

void cfgfile_close(CFGFILE* file) {
  if (file == nullptr) return;
  if (file->fp != nullptr) fclose(file->fp);
  free(file->path);
  free(file);
}

namespace {

// Reads one line into buffer (with its line feed, text mode turning "\r\n"
// into "\n"). Returns 0 at the end of the file, 1 for a line that fits, 2
// for a line that does not: its rest is read and dropped, buffer keeps its
// beginning.
int read_line(char* buffer, int size, CFGFILE* file) {
  FILE* fp = file->fp;
  int used = 0;
  bool fits = true;
  bool any = false;
  flockfile(fp);
  for (;;) {
    int c = getc_unlocked(fp);
    if (c == EOF) break;
    any = true;
    if (c == '\r' && file->text_mode) {
      int next = getc_unlocked(fp);
      if (next == '\n') {
        c = '\n';
      } else if (next != EOF) {
        ungetc(next, fp);
      }
    }
    if (used < size - 1) {
      buffer[used++] = static_cast<char>(c);
    } else {
      fits = false;
    }
    if (c == '\n') break;
  }
  funlockfile(fp);
  buffer[used] = '\0';
  if (!any) return 0;
  return fits ? 1 : 2;
}

void report_overlong(CFGFILE* file, const char* start, int size) {
  if (file->overlong != nullptr) {
    file->overlong(file, start, file->overlong_context);
    return;
  }
  log_numbered("301 Internal warning: %s: line %d is longer than %d characters (ignored)",
               file->path != nullptr ? file->path : "?", file->lineno, size > 2 ? size - 2 : 0);
}

}  // namespace

char* cfgfile_gets(char* buffer, int size, CFGFILE* file) {
  if (file == nullptr || buffer == nullptr || size <= 0) return nullptr;
  for (;;) {
    int status = read_line(buffer, size, file);
    if (status == 0) {
      file->eof = feof(file->fp) != 0;
      return nullptr;
    }
    file->lineno++;
    if (status == 2) {
      // Never hand out a piece of a line: its tail would be read as a line
      // of its own.
      if (buffer[0] == '{') {
        file->skipping = true;
      } else if (file->skipping) {
        continue;
      }
      report_overlong(file, buffer, size);
      continue;
    }
    if (buffer[0] == '{') {
      file->skipping = !section_applies(buffer + 1);
      continue;
    }
    if (file->skipping) continue;
    return buffer;
  }
}

void cfgfile_on_overlong(CFGFILE* file, CFGFILE_OVERLONG handler, void* context) {
  if (file == nullptr) return;
  file->overlong = handler;
  file->overlong_context = context;
}

int cfgfile_lineno(CFGFILE* file) { return file != nullptr ? file->lineno : 0; }

bool cfgfile_eof(CFGFILE* file) { return file != nullptr && file->eof; }

// ---- lookups and getters ------------------------------------------------

int config_lookup(const char* path, const char* name, char* destination, size_t size) {
  if (path == nullptr || name == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (strcmp(path, CONFIG_CF_PATH) == 0) return cache_lookup(name, destination, size);
  return scan_lookup(path, name, destination, size);
}

char* config_get_string(const char* name, const char* default_value, char* destination, size_t size) {
  if (destination == nullptr || size == 0) return destination;
  if (config_lookup(CONFIG_CF_PATH, name, destination, size) >= 0) return destination;
  copy_cut(destination, size, default_value != nullptr ? default_value : "");
  return destination;
}

long config_get_int(const char* name, long default_value) {
  char value[64];
  if (config_lookup(CONFIG_CF_PATH, name, value, sizeof value) < 0) return default_value;
  char* end = nullptr;
  long result = strtol(value, &end, 0);
  if (*end == '\0' || isspace(static_cast<unsigned char>(*end))) return result;
  log_numbered("343 config.cf Warning: Integer variable %s has an unrecognized value: %s", name, value);
  return default_value;
}

bool config_get_bool(const char* name, bool default_value) {
  char value[64];
  if (config_lookup(CONFIG_CF_PATH, name, value, sizeof value) < 0) return default_value;
  switch (value[0]) {
    case '0': case 'D': case 'F': case 'N': case 'd': case 'f': case 'n':
      return false;
    case '1': case 'E': case 'T': case 'Y': case 'e': case 't': case 'y':
      return true;
    case 'O': case 'o':
      if (value[1] == 'n' || value[1] == 'N') return true;
      if (value[1] == 'f' || value[1] == 'F') return false;
      break;
    default:
      break;
  }
  log_numbered("343 config.cf Warning: Boolean variable %s has an unrecognized value: %s", name, value);
  return default_value;
}

bool config_enabled(const char* name) { return config_get_bool(name, true); }

char* config_logdir(char* destination, size_t size) {
  if (destination == nullptr || size == 0) return destination;
  char value[1024];
  config_get_string("logdir", "", value, sizeof value);
  bool use_default = value[0] == '\0';
  if (!use_default && value[0] == '\\' && value[1] == '\\') use_default = true;  // UNC path
  if (!use_default && isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':' && !drive_usable(value[0])) {
    use_default = true;
  }
  struct stat st;
  if (!use_default && stat(sys_path(value).c_str(), &st) != 0) use_default = true;
  if (use_default) {
    copy_cut(destination, size, DEFAULT_LOGDIR);
    return destination;
  }
  size_t n = strlen(value);
  if (n > 0 && (value[n - 1] == '/' || value[n - 1] == '\\')) value[n - 1] = '\0';
  for (char* p = value; *p; ++p) {
    if (*p == '\\') *p = '/';
  }
  copy_cut(destination, size, value);
  return destination;
}

char* config_logfile(char* destination, size_t size) { return logdir_with(destination, size, "/logfile"); }

char* config_oldlogs(char* destination, size_t size) { return logdir_with(destination, size, "/OldLogs"); }

// ---- change test --------------------------------------------------------

int file_changed(const char* path, FILECHANGE* state, int interval_seconds) {
  time_t now = now_seconds();
  if (now - state->last_test <= interval_seconds) return 0;
  state->last_test = now;
  struct stat st;
  if (stat(sys_path(path).c_str(), &st) == 0) {
    if (st.st_mtime != state->mtime || static_cast<long long>(st.st_size) != state->size) {
      state->mtime = st.st_mtime;
      state->size = static_cast<long long>(st.st_size);
      return 1;
    }
    return 0;
  }
  if (state->mtime != 0) {
    state->mtime = 0;
    state->size = 0;
    return 1;
  }
  return 0;
}

void config_cache_load() {
  unsigned generation;
  {
    CacheLock lock;
    if (cache_loaded) return;
    generation = cache_generation;
  }
  int error = 0;
  load_and_find(generation, nullptr, nullptr, 0, &error);
}

void config_cache_drop() {
  CacheLock lock;
  cache_drop_locked();
}

unsigned config_cache_version() {
  // A native daemon that is not restarted for a change reads a changed
  // file again on its next lookup: its lookups are never skipped.
  if (flavour_is_native() && restart_watch.load() == nullptr) return 0;
  return loaded_version.load(std::memory_order_acquire);
}

void config_set_restartable(void (*watch_file)(const char* path)) { restart_watch.store(watch_file); }

void config_set_this_system_test(bool (*is_this_system)(const char* name)) {
  this_system_test.store(is_this_system != nullptr ? is_this_system : thissystem_config_test);
}

void config_set_clock(time_t (*now)()) { clock_source.store(now); }

}  // namespace ostrel
