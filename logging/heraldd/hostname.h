// The host name heraldd writes into its lines and mail, as the log writer
// names the host.
#pragma once

#include <cstddef>

namespace ostrel {

void herald_host_name(char* buffer, size_t size);

}  // namespace ostrel
