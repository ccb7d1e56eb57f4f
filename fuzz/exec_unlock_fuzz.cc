// The exec hand-over list of files to unlock: any text is refused or gives
// at most the limit of files, and only text of the list's own form (hex
// digits, ':' and ',') is taken; writing what was read gives text that
// reads back to the same files, and every list written reads back.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/runtime/zan_execunlock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::zan;
  if (size > 8192) return 0;
  // The variable's value ends at its first NUL.
  std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  constexpr size_t kLimit = 16;
  std::vector<ExecUnlockFile> files;
  if (exec_unlock_parse(text.c_str(), kLimit, &files)) {
    if (files.size() > kLimit || (text.empty() != files.empty())) __builtin_trap();
    if (text.find_first_not_of("0123456789abcdefABCDEF:,") != std::string::npos) __builtin_trap();
    std::vector<ExecUnlockFile> again;
    if (!exec_unlock_parse(exec_unlock_format(files).c_str(), kLimit, &again) || again != files) __builtin_trap();
  } else if (!files.empty()) {
    __builtin_trap();
  }
  // The input's bytes as a list of files: written, it reads back whole.
  std::vector<ExecUnlockFile> made;
  for (size_t at = 0; at + 8 <= size && made.size() < kLimit; at += 8) {
    uint32_t high, low;
    memcpy(&high, data + at, 4);
    memcpy(&low, data + at + 4, 4);
    made.emplace_back(high, low);
  }
  std::vector<ExecUnlockFile> read;
  if (!exec_unlock_parse(exec_unlock_format(made).c_str(), kLimit, &read) || read != made) __builtin_trap();
  return 0;
}
