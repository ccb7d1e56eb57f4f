// Fuzzes the reading of sdconf.rec: the input is the file's bytes, read
// under the default key text; short files must be refused and every field
// kept within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "lib/auth/ace_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  ACE_CONFIG c;
  const uint8_t* key = reinterpret_cast<const uint8_t*>(ACE_CONFIG_KEY_DEFAULT);
  int r = ace_parse_config(data, size, key, &c);
  if ((r == 0) != (size >= ACE_CONFIG_READ)) __builtin_trap();
  if (r != 0) return 0;
  if (c.server_count < 0 || c.server_count > ACE_MAX_SERVERS) __builtin_trap();
  if (strlen(c.service) >= sizeof c.service || strlen(c.protocol) >= sizeof c.protocol) __builtin_trap();
  for (const char* name : c.server_names)
    if (strlen(name) > 64) __builtin_trap();
  if (c.port < 0 || c.port > 65535) __builtin_trap();
  return 0;
}
