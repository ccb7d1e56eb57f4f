// Menu lines of Gopher servers: parsed, rewritten for a client and formatted,
// as the menu relay does; a rewritten item must decode back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"

#include "proxies/gopher/item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::private_root();
  std::string line(reinterpret_cast<const char*>(data), size > 800 ? 800 : size);
  ostrel::GOPHER_ITEM item;
  if (!ostrel::item_parse(line.c_str(), &item)) return 0;
  ostrel::GOPHER_ITEM original = item;
  ostrel::item_format(&item, true);
  uint32_t key = 0x0a0200c0u;  // 192.0.2.10
  if (!ostrel::item_encode_selector(&item, "192.0.2.1", 70, key)) return 0;
  ostrel::GOPHER_ITEM request;
  ostrel::item_init(&request);
  memcpy(request.selector, item.selector, sizeof request.selector);
  if (!ostrel::request_decode_selector(&request, key)) abort();
  if (request.type != original.type || strcmp(request.host, original.host) != 0) abort();
  // A selector cut at a carriage return or line feed decodes to its first part.
  if (strpbrk(original.selector, "\r\n") == nullptr && strcmp(request.selector, original.selector) != 0) abort();
  return 0;
}
