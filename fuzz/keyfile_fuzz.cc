// The remote-management key files: the input is written as skerrowkeys,
// which fledgels is a second name of, and looked up for a few peer names in
// both, under a pinned host identity, so the stored keys are deciphered too.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_root.h"
#include "lib/auth/auth.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"

namespace {

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  ostrel_fuzz::config_root([] {
    ostrel_fuzz::kept_log("keyfile_fuzz");
    auth_set_host_identity("fw1.example", "192.0.2.1");
    ostrel_fuzz::write_system_file(SKERROWKEYS_PATH, "", 0);
    if (link(map_path(SKERROWKEYS_PATH).c_str(), map_path(FLEDGELS_PATH).c_str()) != 0) abort();
  });
  ostrel_fuzz::trim_log();
  if (size > 8192) return 0;
  ostrel_fuzz::write_system_file(SKERROWKEYS_PATH, data, size);
  for (const char* peer : {"peer", "central.example", "", "192.0.2.7"}) {
    char key[GETPASS_KEY_SIZE];
    memset(key, 'x', sizeof key);
    if (getpassrmgt(peer, key, "authentication") == 1 && strnlen(key, sizeof key) == sizeof key) abort();
    memset(key, 'x', sizeof key);
    if (getpassfledgel(peer, key) == 1 && strnlen(key, sizeof key) == sizeof key) abort();
  }
  return 0;
}
