// The host name heraldd writes into its lines and mail, as the log writer
// names the host.
#pragma once

#include <cstddef>

namespace ostrel {

void herald_host_name(char* buffer, size_t size);

}  // namespace ostrel

#include <cstdint>

namespace ostrel {

// Milliseconds of the given number of heraldd's seconds. A second lasts
// 1000 ms unless the test seam OSTREL_HERALDD_SECOND_MS says otherwise.
int64_t herald_ms(double seconds);

}  // namespace ostrel
