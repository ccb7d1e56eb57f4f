// The registry store file: text that parses formats back into text that
// parses to the same keys and values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/system/regstore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<RegStoreKey> keys;
  if (!regstore_parse(text, &keys)) return 0;
  std::vector<RegStoreKey> again;
  if (!regstore_parse(regstore_format(keys), &again) || again.size() != keys.size()) __builtin_trap();
  for (size_t i = 0; i < keys.size(); ++i) {
    if (again[i].path != keys[i].path || again[i].values.size() != keys[i].values.size()) __builtin_trap();
    for (size_t j = 0; j < keys[i].values.size(); ++j) {
      const auto& a = keys[i].values[j];
      const auto& b = again[i].values[j];
      if (a.name != b.name || a.type != b.type || a.data != b.data) __builtin_trap();
    }
  }
  return 0;
}
