// burrowd.cf texts of the Gopher proxy, and the dump of what they give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_root.h"

#include "proxies/gopher/gopher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::private_root();
  ostrel::GOPHER_SERVER* list =
      ostrel::server_list_parse(reinterpret_cast<const char*>(data), size, "fuzz.example");
  if (list == nullptr) abort();
  std::string dump = ostrel::server_list_format(list);
  ostrel::server_list_free(list);
  return 0;
}
