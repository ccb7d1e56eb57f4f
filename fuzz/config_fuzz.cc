// config.cf and the host-section line reader: the input is written as
// config.cf (read through the cache and its typed getters), which another
// file is a second name of (read by the scan lookup and line by line with
// small buffers), so one write serves both. Host names are judged by a fixed
// list, so nothing is resolved.
#include <strings.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "platform/paths.h"

namespace {

constexpr const char* kOtherFile = "/Velmor/Ostrel/sg/other.cf";

bool fixed_this_system(const char* name) { return strcasecmp(name, "hosta") == 0 || strcasecmp(name, "localhost") == 0; }

void check_terminated(const char* text, size_t size) {
  if (strnlen(text, size) >= size) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  ostrel_fuzz::config_root([] {
    config_set_this_system_test(fixed_this_system);
    openlog("config_fuzz", 0, LOG_LOCAL0);
    setlogmask(1 << LOG_EMERG);  // the warnings of bad values would fill the disk
    ostrel_fuzz::write_system_file(CONFIG_CF_PATH, "", 0);
    if (link(map_path(CONFIG_CF_PATH).c_str(), map_path(kOtherFile).c_str()) != 0) abort();
  });
  if (size > 16384) return 0;

  ostrel_fuzz::write_system_file(CONFIG_CF_PATH, data, size);
  config_cache_drop();
  static const char* const names[] = {"logdir", "a", "streamward", "default.max_idle_threads", "x y"};
  for (const char* name : names) {
    char value[64];
    check_terminated(config_get_string(name, "default", value, sizeof value), sizeof value);
    char tiny[2];
    check_terminated(config_get_string(name, nullptr, tiny, sizeof tiny), sizeof tiny);
    config_get_int(name, 7);
    config_get_bool(name, true);
  }
  char dir[260];
  check_terminated(config_logdir(dir, sizeof dir), sizeof dir);
  check_terminated(config_logfile(dir, sizeof dir), sizeof dir);
  char small[12];
  check_terminated(config_oldlogs(small, sizeof small), sizeof small);

  char value[32];
  config_lookup(kOtherFile, "a", value, sizeof value);
  for (int buffer_size : {2, 7, 1024}) {
    CFGFILE* file = cfgfile_open(kOtherFile, buffer_size == 7 ? "rb" : "r");
    if (file == nullptr) abort();
    char line[1024];
    int lines = 0;
    while (cfgfile_gets(line, buffer_size, file) != nullptr) {
      if (strnlen(line, buffer_size) >= static_cast<size_t>(buffer_size)) __builtin_trap();
      if (++lines > static_cast<int>(size) + 1) __builtin_trap();  // more lines than bytes
    }
    if (!cfgfile_eof(file)) __builtin_trap();
    cfgfile_close(file);
  }
  return 0;
}
