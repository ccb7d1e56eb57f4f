// The inherited-handles list of the environment, and the list of holds an
// exec leaves: any text is refused or gives entries that are well formed,
// and writing them gives text that reads back to the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/inherit.h"
#include "platform/files/pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;
  ReplacedHolds holds;
  if (handle_replaced_parse(text.c_str(), &holds)) {
    if (holds.pid <= 0 || holds.holds.empty() != (text.find(';') + 1 == text.size())) __builtin_trap();
    std::string written = handle_replaced_variable(holds);
    ReplacedHolds again;
    if (!holds.holds.empty() &&
        (!handle_replaced_parse(written.c_str() + written.find('=') + 1, &again) || again.pid != holds.pid ||
         again.start != holds.start || again.holds.size() != holds.holds.size()))
      __builtin_trap();
    for (size_t i = 0; i < again.holds.size(); ++i)
      if (again.holds[i].kind != holds.holds[i].kind || again.holds[i].object != holds.holds[i].object ||
          again.holds[i].generation != holds.holds[i].generation)
        __builtin_trap();
  }
  std::vector<InheritedHandle> list;
  if (!handle_inherit_parse(text.c_str(), &list)) return 0;
  for (const InheritedHandle& h : list) {
    if (h.value == 0 || (h.value & 3) != 0) __builtin_trap();
    bool with_fd = h.kind == HandleKind::kFile || h.kind == HandleKind::kProcess || h.kind == HandleKind::kCustom;
    if (with_fd ? h.fd < 0
                : (h.fd != -1 && h.fd != kLeftBehindFd && (h.fd != kBrokeredFd || h.kind == HandleKind::kSection)))
      __builtin_trap();
    if (h.kind == HandleKind::kProcess && (h.object == 0 || h.object > 0x7FFFFFFFu)) __builtin_trap();
    if (h.kind == HandleKind::kCustom && h.object != kPipeHandleTag) __builtin_trap();
  }
  std::string written = handle_inherit_variable(list);
  if (list.empty()) return written.empty() ? 0 : (__builtin_trap(), 0);
  std::vector<InheritedHandle> again;
  if (!handle_inherit_parse(written.c_str() + written.find('=') + 1, &again) || again.size() != list.size())
    __builtin_trap();
  for (size_t i = 0; i < list.size(); ++i)
    if (again[i].value != list[i].value || again[i].kind != list[i].kind || again[i].fd != list[i].fd ||
        again[i].object != list[i].object || again[i].generation != list[i].generation ||
        again[i].access != list[i].access)
      __builtin_trap();
  return 0;
}
