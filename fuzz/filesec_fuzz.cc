// The stored form of a file's descriptor: whatever decodes encodes back to
// the same parts, lays out into a descriptor that the access check walks,
// and no input reads outside itself.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/files/filesec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  FileSecurity parts;
  if (!file_security_decode(data, size, &parts)) return 0;
  std::vector<BYTE> again = file_security_encode(parts);
  FileSecurity back;
  if (!file_security_decode(again.data(), again.size(), &back) || back.owner != parts.owner ||
      back.group != parts.group || back.dacl != parts.dacl || back.dacl_null != parts.dacl_null)
    __builtin_trap();
  DWORD need = file_security_layout(parts, 7, nullptr, 0);
  std::vector<uint64_t> buffer((need + 7) / 8);
  file_security_layout(parts, 7, buffer.data(), need);
  static AccessIdentity who = [] {
    AccessIdentity w;
    access_identity_of(1000, {1000, 0}, &w);
    return w;
  }();
  file_rights_granted(buffer.data(), who);
  return 0;
}
