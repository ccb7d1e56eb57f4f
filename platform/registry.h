// The registry, as far as the system reads it. The network keys are
// synthesised from the live IPv4 interfaces at each open:
//   HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\Tcpip\Linkage"
//     "Bind": REG_MULTI_SZ, "\Device\<card>" for every interface address
//     except loopback (an alias keeps its "name:n" label);
//   HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\<card>\Parameters\Tcpip"
//     "IPAddress", "SubnetMask", "DefaultGateway": REG_MULTI_SZ.
// Key names compare without regard to case. Other keys do not exist.
#pragma once

#include "platform/types.h"

namespace ostrel {

using HKEY = void*;
using REGSAM = DWORD;

inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001u;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008u;
constexpr REGSAM KEY_READ = 0x20019u;

// Return the Win32 error code (ERROR_SUCCESS on success).
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result);
// With data null only the size is returned; a buffer too small gives
// ERROR_MORE_DATA with *size set to the size needed.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
LONG RegCloseKey(HKEY key);

}  // namespace ostrel
