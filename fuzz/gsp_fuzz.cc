// gsp.cf lines of the generic proxies.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_root.h"

#include "proxies/generic/generic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::private_root();
  std::string line(reinterpret_cast<const char*>(data), size > 400 ? 400 : size);
  ostrel::GSP_LINE out;
  if (ostrel::gsp_parse_line("fuzz", line.c_str(), 1, &out) == 1 && out.proto == 6)
    ostrel::gsp_tcp_port_allowed("fuzz", out.port, 1);
  return 0;
}
