// Rewriting one line of a key or password file under the writers' lock.
#include "tools/rewrite.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/auth/gwpasswd.h"
#include "lib/daemon/sysio.h"

namespace ostrel {
namespace {

constexpr size_t MAX_FILE = 16u << 20;  // a key or password file is far smaller

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

void say(const REWRITE_TEXTS& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void say(const REWRITE_TEXTS& t, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  t.print(text);
}

// The whole file; false on a read error or a file beyond the bound.
bool read_all(int fd, std::string* out) {
  out->clear();
  char buf[8192];
  for (off_t at = 0;;) {
    ssize_t n = sys_pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    at += n;
    if (out->size() > MAX_FILE) return false;
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

bool write_all(int fd, const std::string& text, off_t at) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = sys_pwrite(fd, text.data() + done, text.size() - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The first matching line: its offset and length without the line feed.
bool find_line(const std::string& text, rewrite_match_fn match, const char* name, size_t* offset,
               size_t* length) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (match(text.substr(at, end - at), name)) {
      *offset = at;
      *length = end - at;
      return true;
    }
    at = end + 1;
  }
  return false;
}

void wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// An exclusive copy named prefix and six random characters, 0600; its name
// in *name. -1 when it cannot be made.
int make_copy(const std::string& prefix, std::string* name) {
  std::string tmpl = prefix + "XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd >= 0) *name = tmpl;
  return fd;
}

// A copy in the file's directory ("PATH_PID_"), else in /tmp.
int make_temporary(const std::string& path, std::string* name, const REWRITE_TEXTS& t) {
  int pid = static_cast<int>(getpid());
  int fd = make_copy(path + "_" + std::to_string(pid) + "_", name);
  if (fd < 0) fd = make_copy("/tmp/userfile_" + std::to_string(pid) + "_", name);
  if (fd < 0) say(t, "Can't create temporary files %s_%d and /tmp/userfile_%d\n", path.c_str(), pid, pid);
  return fd;
}

// The copy takes the file's mode and owner, as it replaces the file.
void copy_attributes(int from, int to) {
  struct stat st;
  if (fstat(from, &st) != 0) return;
  if (fchown(to, st.st_uid, st.st_gid) != 0) {
    // Not the owner's to give: the copy stays ours, with the file's mode.
  }
  fchmod(to, st.st_mode & 07777);
}

// Writes the changed text into the open copy cfd (named copy), gives it the
// mode and owner of the file fd, syncs it and renames it over path. Closes
// cfd; true when done, else the copy is removed and the file is as it was.
bool replace_by_rename(int fd, int cfd, const std::string& copy, const std::string& path, const std::string& changed,
                       const REWRITE_TEXTS& t) {
  bool ok = write_all(cfd, changed, 0);
  if (ok) {
    copy_attributes(fd, cfd);
    ok = fsync(cfd) == 0;
  }
  close(cfd);
  if (!ok) {
    say(t, "Error %s file!\n", "writing new");
  } else if (rename(copy.c_str(), path.c_str()) != 0) {
    say(t, "Can't rename new file (%s)\n", copy.c_str());
    ok = false;
  }
  if (!ok) unlink(copy.c_str());
  return ok;
}

// Backup and rename. 0 done, -1 the file is as it was.
int by_backup(int fd, const std::string& path, const std::string& changed, const REWRITE_TEXTS& t) {
  std::string backup = path + "-BACKUP";
  unlink(backup.c_str());
  if (link(path.c_str(), backup.c_str()) != 0) return -1;
  std::string copy;
  int cfd = make_copy(path + "-" + std::to_string(getpid()) + "-", &copy);
  if (cfd < 0) {
    say(t, "Can't open user file %s\n", path.c_str());
    unlink(backup.c_str());
    return -1;
  }
  bool ok = replace_by_rename(fd, cfd, copy, path, changed, t);
  unlink(backup.c_str());
  return ok ? 0 : -1;
}

// Through a temporary copy, written back over the file itself.
int by_copy(int fd, const std::string& path, const std::string& changed, const REWRITE_TEXTS& t) {
  std::string copy;
  int cfd = make_temporary(path, &copy, t);
  if (cfd < 0) return -1;
  if (!write_all(cfd, changed, 0) || fsync(cfd) != 0) {
    say(t, "Error %s file!\n", "writing new");
    close(cfd);
    unlink(copy.c_str());
    return -1;
  }
  std::string back;
  if (!read_all(cfd, &back) || back != changed) {
    say(t, "Error %s file; users file may be munged, backup file is %s\n", "rereading new", copy.c_str());
    close(cfd);
    wipe(back);
    return -1;
  }
  close(cfd);
  if (!write_all(fd, back, 0) || ftruncate(fd, static_cast<off_t>(back.size())) != 0 || fsync(fd) != 0) {
    say(t, "Error %s file; users file may be munged, backup file is %s\n", "rewriting user", copy.c_str());
    wipe(back);
    return -1;
  }
  wipe(back);
  unlink(copy.c_str());
  return 0;
}

}  // namespace

bool rewrite_match_peer(const std::string& line, const char* name) {
  size_t p = 0;
  while (p < line.size() && (is_white(line[p]) || line[p] == '\n')) p++;
  if (p == line.size() || line[p] == '#') return false;
  size_t colon = line.find(':', p);
  size_t n = strlen(name);
  if (colon == std::string::npos || colon - p < n || strncasecmp(line.c_str() + p, name, n) != 0) return false;
  char after = line[p + n];
  return after == ':' || is_white(after);
}

bool rewrite_match_user(const std::string& line, const char* name) {
  size_t colon = line.find(':');
  return colon != std::string::npos && line.compare(0, colon, name) == 0;
}

bool rewrite_field_span(const std::string& line, size_t* start, size_t* length) {
  size_t first = line.find(':');
  if (first == std::string::npos) return false;
  size_t s = first + 1;
  while (s < line.size() && is_white(line[s])) s++;
  size_t second = line.find(':', first + 1);
  size_t e = second == std::string::npos ? line.size() : second;
  while (e > s && is_white(line[e - 1])) e--;
  if (e < s) e = s;
  *start = s;
  *length = e - s;
  return true;
}

std::string rewrite_replace_field(const std::string& line, const std::string& field) {
  size_t start, length;
  if (!rewrite_field_span(line, &start, &length)) return line;
  return line.substr(0, start) + field + line.substr(start + length);
}

int rewrite_set_field(const std::string& path, rewrite_match_fn match, const char* name, const std::string& field,
                      const std::string& append_line, const REWRITE_TEXTS& t) {
  int fd = gwpass_open_locked(path.c_str(), O_RDWR, 0);
  if (fd < 0) {
    t.print(t.open_failed);
    return REWRITE_FAILED;
  }
  std::string text;
  if (!read_all(fd, &text)) {
    say(t, "Error %s file!\n", t.reading);
    close(fd);
    wipe(text);
    return REWRITE_FAILED;
  }
  int result = REWRITE_FAILED;
  size_t offset, length;
  if (!find_line(text, match, name, &offset, &length)) {
    if (append_line.empty()) {
      say(t, t.missing, name);
    } else {
      // A last line without its line feed gets one, so the new line stays
      // a line of its own.
      std::string add = (!text.empty() && text.back() != '\n' ? "\n" : "") + append_line;
      if (write_all(fd, add, static_cast<off_t>(text.size())) && fsync(fd) == 0) result = REWRITE_APPENDED;
      wipe(add);
    }
  } else {
    std::string line = text.substr(offset, length);
    size_t start, old_length;
    rewrite_field_span(line, &start, &old_length);
    if (old_length == field.size()) {
      if (write_all(fd, field, static_cast<off_t>(offset + start)) && fsync(fd) == 0)
        result = REWRITE_CHANGED;
      else
        t.print("Error updating user file!\n");
    }
    if (result == REWRITE_FAILED) {
      std::string changed = text.substr(0, offset) + rewrite_replace_field(line, field) + text.substr(offset + length);
      if (by_backup(fd, path, changed, t) == 0 || by_copy(fd, path, changed, t) == 0) result = REWRITE_CHANGED;
      wipe(changed);
    }
    wipe(line);
  }
  wipe(text);
  close(fd);  // releases the lock
  return result;
}

int rewrite_delete_line(const std::string& path, rewrite_match_fn match, const char* name,
                        const REWRITE_TEXTS& t) {
  int fd = gwpass_open_locked(path.c_str(), O_RDWR, 0);
  if (fd < 0) {
    t.print(t.open_failed);
    return REWRITE_FAILED;
  }
  std::string text;
  int result = REWRITE_FAILED;
  size_t offset, length;
  if (!read_all(fd, &text)) {
    say(t, "Error %s file!\n", "reading user");
  } else if (!find_line(text, match, name, &offset, &length)) {
    result = REWRITE_NO_LINE;
  } else {
    size_t end = offset + length < text.size() ? offset + length + 1 : offset + length;
    std::string changed = text.substr(0, offset) + text.substr(end);
    std::string copy;
    int cfd = make_temporary(path, &copy, t);
    if (cfd >= 0) {
      if (replace_by_rename(fd, cfd, copy, path, changed, t)) result = REWRITE_CHANGED;
    }
    wipe(changed);
  }
  wipe(text);
  close(fd);
  return result;
}

}  // namespace ostrel
