// The handed-down table variable of the environment: any text is refused
// or gives a table descriptor, a plain table name and at most 256 memory
// descriptors, and writing them gives text that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/sync/sync_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel::sync_table;
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  HandedTable handed;
  if (!parse_handed(text, &handed)) return 0;
  if (handed.table < 0 || handed.memory.size() > 256 || handed.file.find('/') != std::string::npos ||
      handed.file.find('\0') != std::string::npos)
    __builtin_trap();
  for (int fd : handed.memory)
    if (fd < 0) __builtin_trap();
  HandedTable again;
  if (!parse_handed(format_handed(handed), &again) || again.table != handed.table || again.file != handed.file ||
      again.memory != handed.memory)
    __builtin_trap();
  return 0;
}
