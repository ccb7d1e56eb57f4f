// The password tools' console routines that both builds share.
#include "tools/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace ostrel {

void console_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = nullptr;
  int n = vasprintf(&text, format, args);
  va_end(args);
  if (n < 0) return;
  console_write(text);
  free(text);
}

}  // namespace ostrel
