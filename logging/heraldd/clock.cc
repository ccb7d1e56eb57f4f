#include "logging/heraldd/clock.h"

#include <cstdlib>

namespace ostrel {

int64_t herald_ms(double seconds) {
  static int64_t second = [] {
    const char* text = getenv("OSTREL_HERALDD_SECOND_MS");
    long v = text != nullptr ? strtol(text, nullptr, 10) : 0;
    return v > 0 && v <= 1000 ? static_cast<int64_t>(v) : int64_t{1000};
  }();
  return static_cast<int64_t>(seconds * static_cast<double>(second));
}

}  // namespace ostrel
