// The log lines heraldd follows: the input is appended to a log file and
// read back line by line; each line's numbered message is taken and fed to
// the repeat slots. The file lies in memory (/dev/shm) where the machine has
// it.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"
#include "logging/heraldd/follow.h"
#include "logging/heraldd/notify.h"

namespace {

void count_sent(int priority, const char* line, void* context) {
  if (priority < 0 || priority > 7 || strlen(line) >= ostrel::HERALD_LINE_MAX) __builtin_trap();
  ++*static_cast<size_t*>(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 65536) return 0;
  static std::string path;
  if (path.empty()) {
    static std::string dir = ostrel_fuzz::scratch_dir("heraldd-fuzz");
    path = dir + "/logfile";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) abort();
    close(fd);
    atexit([] {
      unlink(path.c_str());
      rmdir(dir.c_str());
    });
  }
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
  HERALD_LOG log;
  if (!herald_log_open(&log, path, false)) abort();
  size_t sent = 0;
  HERALD_REPEATS repeats;
  herald_repeats_init(&repeats, "fw1", 1, count_sent, &sent);
  char line[HERALD_LINE_MAX];
  size_t lines = 0;
  int64_t now = 0;
  while (herald_log_next(&log, line)) {
    if (strlen(line) >= HERALD_LINE_MAX || ++lines > size) __builtin_trap();
    HERALD_MESSAGE m;
    if (herald_parse_log_line(line, &m) && (m.offset >= strlen(line) || m.priority < 0 || m.number <= 0))
      __builtin_trap();
    herald_repeats_take(&repeats, line, now);
    now += 7000;
    herald_repeats_tick(&repeats, now);
  }
  herald_log_close(&log);
  if (sent > lines * 2) __builtin_trap();
  return 0;
}
