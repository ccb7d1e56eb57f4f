// The host watchdog of rulekeeper: it keeps the unit locked down between an
// administrator's visits. Each scan stops the services that are not
// permitted, switches IP source routing off, checks that the packet driver
// answers, and logs off every user whose processes run under an account
// that is not permitted. Settings: scavel.runtime (period, permitted users
// and services) and machine.cf (the unit's own service).
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

constexpr const char* SCAVEL_RUNTIME = "/Velmor/Ostrel/sg/scavel.runtime";
constexpr const char* SCAVEL_MACHINE_CF = "/Velmor/Ostrel/sg/machine.cf";
constexpr size_t SCAVEL_MAX_USERS = 64;
constexpr size_t SCAVEL_MAX_SERVICES = 32;
constexpr size_t SCAVEL_MAX_LINE = 511;

// ---- settings ------------------------------------------------------------

// Reads scavel.runtime: the period (1 to 86400 seconds: set and enabled;
// -1: disabled) and the permitted users and services, which it replaces. A
// file that cannot be opened changes nothing.
void read_scavel_runtime(int* period, bool* disabled);
// The same over an open stream.
void scavel_runtime_stream(FILE* f, int* period, bool* disabled);

// The value of the key ServiceName (any case) of a machine.cf stream, read
// as "key = value" words; false when none is found.
bool scavel_machine_service(FILE* f, std::string* value);

// What is permitted now: the user ids of scavel.runtime, and the services
// in order (machine.cf's first when known, the built-in ones, then those of
// scavel.runtime).
const std::vector<unsigned>& scavel_permitted_users();
std::vector<std::string> scavel_permitted_services();

// ---- the checks ------------------------------------------------------------

// The TCP/IP parameters and the driver: run once at start and in each scan.
void scavel_host_check();
// Service scan, host check, process check, in that order.
void scavel_scan();

// The walk of a performance-data answer: every instance of the object
// numbered object_index, with the value of its counter numbered
// counter_index. False when the answer is malformed or lacks the object or
// the counter.
bool scavel_walk_processes(const BYTE* data, size_t size, DWORD object_index, DWORD counter_index,
                           void (*each)(DWORD pid, const char* name, void* context), void* context);

// Test seam (environment): OSTREL_SCAVEL_LOGOFF_MS, how long the log-off
// program may run (at most and by default 60000).
unsigned scavel_logoff_limit_ms();

}  // namespace ostrel
