// Process identity: a pid names the same process only while its start time
// is the same.
#pragma once

#include <cstdint>

namespace ostrel {

// Start time (clock ticks since boot) of a live process; 0 when it is gone
// or has ended (a zombie).
uint64_t process_start_time(int pid);

}  // namespace ostrel

namespace ostrel {

// The parent's pid of a live process; 0 when it is gone.
int process_parent_pid(int pid);

}  // namespace ostrel
