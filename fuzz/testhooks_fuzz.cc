// The test hooks read from the environment: the failure list of started
// programs splits into named items only, and the trash sweep's times are
// taken only whole and within their bounds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emulation/kernel/zk_trash.h"
#include "platform/base/error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  size_t items = 1;
  for (char c : text)
    if (c == ',') ++items;
  std::vector<ostrel::PlatformFailure> failures = ostrel::platform_fail_list(text);
  if (failures.size() > items) __builtin_trap();
  for (const ostrel::PlatformFailure& f : failures)
    if (f.function.empty() || f.function.find(',') != std::string::npos || f.function.find(':') != std::string::npos)
      __builtin_trap();
  ostrel::DWORD first = 7, period = 9;
  std::string terminated = text.substr(0, text.find('\0'));
  if (ostrel::zan::ZanTrashSweepTimes(terminated.c_str(), &first, &period)) {
    if (first > 86400000u || period == 0 || period > 86400000u || first % 1000 || period % 1000) __builtin_trap();
  } else if (first != 7 || period != 9) {
    __builtin_trap();
  }
  return 0;
}
