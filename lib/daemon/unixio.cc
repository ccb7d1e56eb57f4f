// The line reader and the descriptor sweep.
#include "lib/daemon/unixio.h"

#include <unistd.h>

#include <cstring>

namespace ostrel {

char* fgets_crlf(char* buffer, int size, FILE* stream) {
  if (fgets(buffer, size, stream) == nullptr) return nullptr;
  size_t n = strlen(buffer);
  if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') {
    buffer[n - 2] = '\n';
    buffer[n - 1] = '\0';
  }
  return buffer;
}

void closeallfds(const unsigned char* keep) {
  int failures = 0;
  for (int fd = 0; fd < 256 && failures < 10; fd++) {
    if (keep && (keep[fd / 8] & (1u << (fd % 8)))) continue;
    if (close(fd) < 0) {
      failures++;
    } else {
      failures = 0;
    }
  }
}

}  // namespace ostrel
