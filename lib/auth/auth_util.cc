// Small helpers shared by the schemes.
#include "lib/auth/auth_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {

bool auth_read_line(FILE* file, char* buffer, size_t size) {
  if (size == 0) return false;
  size_t n = 0;
  int c;
  bool any = false;
  while ((c = fgetc(file)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (n + 1 < size) buffer[n++] = static_cast<char>(c);
  }
  buffer[n] = '\0';
  return any;
}

void auth_copy(char* destination, size_t size, const char* source) {
  if (size == 0) return;
  size_t n = source ? strnlen(source, size - 1) : 0;
  if (n) memcpy(destination, source, n);
  destination[n] = '\0';
}

FILE* auth_open_system_file(const char* system_path, const char* mode) {
  if (strcmp(mode, "r") == 0 || strcmp(mode, "rb") == 0) {
    if (FILE* f = cfgfile_text_stream(system_path)) return f;
  }
  std::string path = sys_path(system_path);
  return fopen(path.c_str(), mode);
}

bool auth_file_guarded(int fd, const char* system_path) { return cfgfile_guarded(fd, system_path); }

FILE* auth_open_guarded_file(const char* system_path) {
  if (FILE* f = cfgfile_text_stream(system_path)) return f;
  std::string path = sys_path(system_path);
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return nullptr;
  if (!auth_file_guarded(fileno(f), system_path)) {
    fclose(f);
    errno = EPERM;
    return nullptr;
  }
  return f;
}

}  // namespace ostrel
