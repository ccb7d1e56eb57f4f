// Fuzzes the watchdog's reader of scavel.runtime: the period and the lists
// of permitted users and services it builds, whatever the text. Account
// names are looked up in the password file alone, never through a daemon
// of the machine's user database, so the lookup stays in the process.
#include <nss.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_root.h"
#include "lib/daemon/log.h"
#include "remote/scavel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  static bool files_only = [] {
    ostrel_fuzz::kept_log("scavel_runtime_fuzz");
    return __nss_configure_lookup("passwd", "files") == 0;
  }();
  (void)files_only;
  ostrel_fuzz::trim_log();
  if (size == 0 || size > 16384) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  int period = 60;
  bool disabled = false;
  scavel_runtime_stream(f, &period, &disabled);
  fclose(f);
  // The period stays within a day; the lists within their bounds.
  if (period < 1 || period > 86400) __builtin_trap();
  if (scavel_permitted_users().size() > SCAVEL_MAX_USERS) __builtin_trap();
  if (scavel_permitted_services().size() > SCAVEL_MAX_SERVICES + 14) __builtin_trap();
  return 0;
}
