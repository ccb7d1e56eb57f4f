// Full path names: any text either fails or gives an absolute Win32 path
// (a drive's root or a share) with no "." or ".." left, the same text again
// when taken once more, and never more than GetFullPathNameA says it needs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/curdir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 4096) return 0;
  std::string path(reinterpret_cast<const char*>(data), size);
  if (path.find('\0') != std::string::npos) return 0;
  std::string full;
  if (!full_path_name(path, &full)) return 0;
  bool drive = full.size() >= 3 && full[1] == ':' && full[2] == '\\' && full[0] >= 'A' && full[0] <= 'Z';
  bool share = full.size() >= 3 && full[0] == '\\' && full[1] == '\\';
  if (!drive && !share) __builtin_trap();
  if (full.find('/') != std::string::npos) __builtin_trap();
  std::string padded = "\\" + full + "\\";
  if (padded.find("\\.\\") != std::string::npos || padded.find("\\..\\") != std::string::npos) __builtin_trap();
  std::string again;
  if (!full_path_name(full, &again) || again != full) __builtin_trap();
  char small[16];
  DWORD n = GetFullPathNameA(path.c_str(), sizeof small, small, nullptr);
  if (full.size() + 1 > sizeof small ? n != full.size() + 1 : (n != full.size() || full != small)) __builtin_trap();
  return 0;
}
