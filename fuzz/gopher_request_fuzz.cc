// Request lines of Gopher clients, decoded as the proxy decodes selectors
// under two client keys.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"

#include "proxies/gopher/item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::private_root();
  std::string line(reinterpret_cast<const char*>(data), size >= ostrel::SELECTOR_BUFFER ? ostrel::SELECTOR_BUFFER - 1 : size);
  for (uint32_t key : {0x0a0200c0u, 0x0a0907c1u}) {
    ostrel::GOPHER_ITEM request;
    ostrel::item_init(&request);
    memcpy(request.selector, line.c_str(), line.size() + 1);
    if (ostrel::request_decode_selector(&request, key)) {
      char logged[512];
      snprintf(logged, sizeof logged, "%.511s", request.selector);
      ostrel::printable_for_log(logged);
    }
    char buffer[ostrel::SELECTOR_BUFFER];
    memcpy(buffer, line.c_str(), line.size() + 1);
    ostrel::selector_transform(buffer, sizeof buffer, key, 0);
  }
  return 0;
}
