// Default access for what the process creates.
#pragma once

namespace ostrel {

// Files and kernel objects that the process creates afterwards are readable
// and writable by root alone. Returns 1 on success, 0 on failure.
int set_default_dacl();

}  // namespace ostrel
