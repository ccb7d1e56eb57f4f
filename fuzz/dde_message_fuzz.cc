// DDE conversation messages as a server receives them from any local
// client: a datagram decodes only within its bounds, and what decodes is
// exactly the datagram (kind, sequence, body) with nothing read beyond it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/desktop/dde.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > kDdeMaxData + 64) return 0;
  const char* bytes = reinterpret_cast<const char*>(data);
  DdeMessage m;
  bool ok = dde_decode_message(bytes, size, &m);
  if (size < 5 || size > 5 + kDdeMaxData + 1) {
    if (ok) abort();
    return 0;
  }
  if (!ok) abort();
  std::string again(1, m.kind);
  again.append(reinterpret_cast<const char*>(&m.sequence), 4);
  again += m.body;
  if (again.size() != size || memcmp(again.data(), bytes, size) != 0) abort();
  return 0;
}
