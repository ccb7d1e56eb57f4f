// The remote-management key files: the input is written as skerrowkeys and
// as fledgels and looked up for a few peer names, under a pinned host
// identity, so the stored keys are deciphered too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"
#include "lib/auth/auth.h"
#include "platform/paths.h"

namespace {

void write_system_file(const char* system_path, const uint8_t* data, size_t size) {
  std::string path = ostrel::map_path(system_path);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) abort();
  if (size && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  ostrel_fuzz::private_root();
  static bool ready = false;
  if (!ready) {
    ready = true;
    std::string root = map_path("/");
    for (const char* part : {"Velmor", "Velmor/Ostrel", "Velmor/Ostrel/sg"}) mkdir((root + part).c_str(), 0700);
    auth_set_host_identity("fw1.example", "192.0.2.1");
  }
  if (size > 8192) return 0;
  write_system_file(SKERROWKEYS_PATH, data, size);
  write_system_file(FLEDGELS_PATH, data, size);
  for (const char* peer : {"peer", "central.example", "", "192.0.2.7"}) {
    char key[GETPASS_KEY_SIZE];
    memset(key, 'x', sizeof key);
    if (getpassrmgt(peer, key, "authentication") == 1 && strnlen(key, sizeof key) == sizeof key) abort();
    memset(key, 'x', sizeof key);
    if (getpassfledgel(peer, key) == 1 && strnlen(key, sizeof key) == sizeof key) abort();
  }
  return 0;
}
