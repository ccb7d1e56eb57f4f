// heraldd's clock: the length of its seconds.
#pragma once

#include <cstdint>

namespace ostrel {

// Milliseconds of the given number of heraldd's seconds. A second lasts
// 1000 ms unless the test seam OSTREL_HERALDD_SECOND_MS says otherwise.
int64_t herald_ms(double seconds);

}  // namespace ostrel
