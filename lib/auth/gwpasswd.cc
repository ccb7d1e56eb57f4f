// The gateway password file: parsing, lookups and the in-place rewrite of one
// line that keeps its length.
#include "lib/auth/gwpasswd.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

// Field i of line (0-based) copied into out; false when the line has fewer.
bool field(const char* line, int index, char* out, size_t size) {
  const char* p = line;
  for (int i = 0; i < index; i++) {
    p = strchr(p, ':');
    if (!p) return false;
    p++;
  }
  const char* end = strchr(p, ':');
  size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
  if (n >= size) n = size - 1;
  memcpy(out, p, n);
  out[n] = '\0';
  return true;
}

// Numbers are kept within int range so date arithmetic cannot overflow.
long clamped_number(const char* text) {
  long v = strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return v;
}

long optional_number(const char* line, int index) {
  char text[GWPASS_LINE];
  if (!field(line, index, text, sizeof text)) return -1;
  if (text[0] < '0' || text[0] > '9') return -1;
  return clamped_number(text);
}

void append_number(std::string& s, long value) {
  s += ':';
  if (value > 0) s += std::to_string(value);
}

// The setting of a new password's hash: the stored hash's method when it
// names one ("$y$...", "$6$..."), so the new text has the same length and
// fits in place; a traditional DES salt otherwise. "" without randomness.
std::string new_setting(const char* stored) {
  unsigned char r[16];  // the methods' usual salt size, so the hash keeps its length
  if (RAND_bytes(r, sizeof r) != 1) return "";
  std::string setting;
  const char* end = stored[0] == '$' ? strchr(stored + 1, '$') : nullptr;
  if (end) {
    std::string method(stored, static_cast<size_t>(end - stored) + 1);
    if (char* made = crypt_gensalt_ra(method.c_str(), 0, reinterpret_cast<const char*>(r), sizeof r)) {
      setting = made;
      free(made);
    }
  } else {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789./";
    setting = {alphabet[r[0] & 63], alphabet[r[1] & 63]};
  }
  OPENSSL_cleanse(r, sizeof r);
  return setting;
}

}  // namespace

long gwpass_today() { return static_cast<long>(time(nullptr) / 86400); }

int gwpass_parse_line(const char* line, GWPASS_ENTRY* e) {
  memset(e, 0, sizeof *e);
  char number[GWPASS_LINE];
  if (!field(line, 0, e->user, sizeof e->user) || !field(line, 1, e->password, sizeof e->password)) return -1;
  e->first = field(line, 2, number, sizeof number) ? static_cast<int>(clamped_number(number)) : 0;
  e->second = field(line, 3, number, sizeof number) ? static_cast<int>(clamped_number(number)) : 0;
  field(line, 4, e->text, sizeof e->text);
  e->last_change = optional_number(line, 5);
  e->min_days = optional_number(line, 6);
  e->max_days = optional_number(line, 7);
  e->warn_days = optional_number(line, 8);
  e->expiry = optional_number(line, 9);
  field(line, 10, e->allowed, sizeof e->allowed);
  return 0;
}

size_t gwpass_format_entry(const GWPASS_ENTRY& e, char* out, size_t size) {
  std::string s = std::string(e.user) + ":" + e.password + ":" + std::to_string(e.first) + ":" +
                  std::to_string(e.second) + ":" + e.text;
  if (e.last_change > 0 || e.min_days > 0 || e.max_days > 0 || e.expiry > 0 || e.allowed[0]) {
    append_number(s, e.last_change);
    append_number(s, e.min_days);
    append_number(s, e.max_days);
    append_number(s, e.warn_days);
    append_number(s, e.expiry);
    s += ':';
    s += e.allowed;
  }
  auth_copy(out, size, s.c_str());
  OPENSSL_cleanse(s.data(), s.size());
  return s.size();
}

int gwpass_fit_line(const char* text, size_t old_length, bool has_newline, char* out, size_t size) {
  size_t n = strlen(text);
  size_t room = has_newline ? old_length - 1 : old_length;  // bytes before the line feed
  if (old_length == 0 || n > room || old_length >= size) return -1;
  memcpy(out, text, n);
  memset(out + n, ':', room - n);
  if (has_newline) out[room] = '\n';
  out[old_length] = '\0';
  return 0;
}

int gwpass_lookup(const char* user, GWPASS_ENTRY* entry, bool plus_matches) {
  // A name with blanks, control characters or ':' is nobody's.
  if (!auth_user_name_ok(user)) return 0;
  // The passwords decide who passes: a file another user can change is not read.
  FILE* f = auth_open_guarded_file(GWPASSWD_PATH);
  if (!f) return 0;
  char line[GWPASS_LINE];
  int found = 0;
  while (auth_read_line(f, line, sizeof line)) {
    GWPASS_ENTRY e;
    if (gwpass_parse_line(line, &e) != 0) continue;
    if (strcmp(e.user, user) == 0 || (plus_matches && strcmp(e.user, "+") == 0)) {
      *entry = e;
      found = 1;
      OPENSSL_cleanse(&e, sizeof e);
      break;
    }
  }
  fclose(f);
  OPENSSL_cleanse(line, sizeof line);
  return found;
}

int gwpass_user_exists(const char* user) {
  GWPASS_ENTRY e;
  int r = gwpass_lookup(user, &e, false);
  OPENSSL_cleanse(&e, sizeof e);
  return r;
}

int gwpass_lock_file(int fd) {
  for (int attempt = 0; attempt < 50; attempt++) {
    if (sys_flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    usleep(100000);
  }
  return -1;
}

int gwpass_open_locked(const char* path, int flags, unsigned int mode) {
  for (int attempt = 0; attempt < 10; attempt++) {
    int fd = open(path, flags | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    if (gwpass_lock_file(fd) != 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    // A writer that renamed a new copy into place while we waited leaves us
    // holding the old file: lock the one the path names now.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && stat(path, &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
  errno = EAGAIN;
  return -1;
}

int gwpass_set_password(const char* user, const char* password) {
  if (!auth_user_name_ok(user) || !password) return -1;
  std::string path = sys_path(GWPASSWD_PATH);
  int fd = gwpass_open_locked(path.c_str(), O_RDWR, 0);
  if (fd < 0) return -1;
  FILE* f = fdopen(dup(fd), "r");
  if (!f) {
    close(fd);
    return -1;
  }
  // Find the user's own line ("+" lines do not count) and note where it is.
  long offset = 0, line_offset = -1;
  size_t line_length = 0;
  bool has_newline = false;
  GWPASS_ENTRY entry;
  std::string raw;
  for (;;) {
    raw.clear();
    int c;
    while ((c = fgetc(f)) != EOF) {
      raw += static_cast<char>(c);
      if (c == '\n') break;
    }
    if (raw.empty()) break;
    bool nl = raw.back() == '\n';
    std::string text = raw.substr(0, nl ? raw.size() - 1 : raw.size());
    if (text.size() < GWPASS_LINE && gwpass_parse_line(text.c_str(), &entry) == 0 &&
        strcmp(entry.user, user) == 0) {
      line_offset = offset;
      line_length = raw.size();
      has_newline = nl;
      break;
    }
    offset += static_cast<long>(raw.size());
  }
  fclose(f);
  int result = -1;
  if (line_offset >= 0) {
    std::string setting = new_setting(entry.password);
    if (!setting.empty()) {
      auto data = std::make_unique<struct crypt_data>();
      memset(data.get(), 0, sizeof(struct crypt_data));
      const char* hash = crypt_r(password, setting.c_str(), data.get());
      if (hash && hash[0] != '*' && strlen(hash) < sizeof entry.password) {
        auth_copy(entry.password, sizeof entry.password, hash);
        entry.last_change = gwpass_today();
        for (int attempt = 0; attempt < 2 && result != 0; attempt++) {
          char text[1024], line[GWPASS_LINE + 2];
          gwpass_format_entry(entry, text, sizeof text);
          if (gwpass_fit_line(text, line_length, has_newline, line, sizeof line) == 0) {
            // One write of the whole line; a short write puts the old line back.
            ssize_t w = sys_pwrite(fd, line, line_length, line_offset);
            if (w == static_cast<ssize_t>(line_length) && fsync(fd) == 0) {
              result = 0;
            } else if (w > 0) {
              if (sys_pwrite(fd, raw.data(), line_length, line_offset) < 0) {
                // nothing more can be done; the lock still guards other writers
              }
            }
          } else if (attempt == 0 && entry.min_days < 0 && entry.max_days < 0) {
            entry.last_change = -1;  // without ageing the date may be dropped to fit
            continue;
          }
          if (result != 0) break;
        }
        OPENSSL_cleanse(data.get(), sizeof(struct crypt_data));
      }
    }
  }
  OPENSSL_cleanse(&entry, sizeof entry);
  OPENSSL_cleanse(raw.data(), raw.size());
  close(fd);  // releases the lock
  return result;
}

}  // namespace ostrel
