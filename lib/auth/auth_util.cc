// Small helpers shared by the schemes.
#include "lib/auth/auth_util.h"

#include <cstring>
#include <string>

#include "platform/paths.h"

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
  std::string path = map_path(system_path);
  return fopen(path.c_str(), mode);
}

}  // namespace ostrel
