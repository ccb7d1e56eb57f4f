// config.cf and the host-section line reader: the input is the text of
// config.cf (read through the cache and its typed getters) and of another
// file (read by the scan lookup and line by line with small buffers). Both
// are read from the input in memory, through the reader's text seam, so no
// input is written to a file. Host names are judged by a fixed list, so
// nothing is resolved.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"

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
  });
  if (size > 16384) return 0;

  const char* text = reinterpret_cast<const char*>(data);
  cfgfile_set_text(CONFIG_CF_PATH, text, size);
  cfgfile_set_text(kOtherFile, text, size);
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
  config_cache_drop();  // the input's memory is not kept past this call
  cfgfile_set_text(CONFIG_CF_PATH, nullptr, 0);
  cfgfile_set_text(kOtherFile, nullptr, 0);
  return 0;
}
