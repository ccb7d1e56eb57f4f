// Following the shared log file: a reader that hands out whole lines only,
// and the repeat slots that fold runs of one message number into a summary.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "logging/heraldd/notify.h"

namespace ostrel {

// One slot per priority.
struct REPEAT_SLOT {
  long last;    // last message number, -1 none
  int count;    // repeats collected, -1 nothing collected
  int step;     // back-off step 0..3
  int64_t start;  // when the current run began (ms)
  char line[HERALD_LINE_MAX];
};

using herald_send_fn = void (*)(int priority, const char* line, void* context);

struct HERALD_REPEATS {
  REPEAT_SLOT slots[HERALD_PRIORITIES];
  int64_t second_ms;   // length of a second of the back-off table
  char host[64];       // for the summary line
  herald_send_fn send;
  void* context;
};

void herald_repeats_init(HERALD_REPEATS* r, const char* host, int64_t second_ms, herald_send_fn send,
                         void* context);
// Sends the runs whose back-off time has passed.
void herald_repeats_tick(HERALD_REPEATS* r, int64_t now_ms);
// Takes one log line (its numbered message is found in it).
void herald_repeats_take(HERALD_REPEATS* r, const char* line, int64_t now_ms);

// The log file as heraldd reads it.
struct HERALD_LOG {
  int fd = -1;
  std::string pending;      // bytes read past the last whole line
  bool discarding = false;  // inside the tail of an over-long line
  off_t position = 0;       // bytes read from the file
};

// Opens the file (a host path), at its end or its start; false on failure.
bool herald_log_open(HERALD_LOG* log, const std::string& path, bool at_end);
void herald_log_close(HERALD_LOG* log);
// The next whole line without its line end, cut to HERALD_LINE_MAX - 1
// bytes; false when no whole line is available yet.
bool herald_log_next(HERALD_LOG* log, char* line);
// True when the file at path is no longer the open one, or is shorter than
// what was read of it (it was replaced).
bool herald_log_replaced(const HERALD_LOG* log, const std::string& path);

}  // namespace ostrel
