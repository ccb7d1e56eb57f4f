// interfaces.cf and addrmap.cf lines and address specifications. Host names
// never resolve here, so nothing leaves the process. The machine's interface
// list, which an interface named by name is looked up in, is read once at
// the start and held: read afresh for every input it cost more than the
// parsing.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_offline.h"
#include "fuzz/fuzz_root.h"
#include "lib/daemon/addrmap.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    ostrel_fuzz::kept_log("addrmap_fuzz");
    ostrel_fuzz::resolve_nothing();
    ostrel::interfaces_hold_list();  // a list that cannot be read is read per input, as before
    return true;
  }();
  (void)ready;
  ostrel_fuzz::trim_log();
  std::string line(reinterpret_cast<const char*>(data), size > 600 ? 600 : size);
  ostrel::TR_TABLE table = {};
  ostrel::tr_parse_interfaces_line(table, line.c_str(), 1);
  ostrel::tr_parse_addrmap_line(table, line.c_str(), 2);
  ostrel::ADDRSPEC spec;
  if (ostrel::tr_parse_addrspec(line.c_str(), &spec, true) == 0) ostrel::tr_free_addrspec(&spec);
  ostrel::tr_free_table(table);
  return 0;
}
