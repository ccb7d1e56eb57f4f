// Dispatch of one message through the schedule: every schedule line whose
// priorities hold the message's priority and whose time range holds now is
// carried out by its transport; failures are logged with message 606.
#pragma once

#include <cstddef>

#include "logging/heraldd/notify.h"

namespace ostrel {

// A transport: true on success.
using herald_transport_fn = bool (*)(const NOTIFY_LINE& line, const char* priority_name, const char* message);
struct HERALD_TRANSPORT {
  const char* name;
  herald_transport_fn send;
};

// The built-in transports ("snmp1", "snmp2", "mail", "page", "audio",
// "client", "fax").
const HERALD_TRANSPORT* herald_builtin_transports(size_t* count);
// Test seam: another table (null restores the built-in one).
void herald_set_transports(const HERALD_TRANSPORT* table, size_t count);

// Dispatches the message with priority p through the schedule at path; the
// number of applying lines, or -1 when the schedule could not be read.
int herald_dispatch(const char* path, int priority, const char* message);

// Start-up notice mode: every line applies, only SNMP transports run and
// their failures are not reported.
void herald_set_startup_mode(bool on);

// Forgets the schedule mask and the file-change record (all priorities).
void herald_dispatch_reset();
// The schedule mask (bit p: priority p is named in the schedule).
int herald_schedule_mask();

}  // namespace ostrel
