// The registry, as far as the system reads it. The network keys are
// synthesised from the live IPv4 interfaces at each open:
//   HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\Tcpip\Linkage"
//     "Bind": REG_MULTI_SZ, "\Device\<card>" for every interface address
//     except loopback (an alias keeps its "name:n" label);
//   HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\<card>\Parameters\Tcpip"
//     "IPAddress", "SubnetMask", "DefaultGateway": REG_MULTI_SZ.
//   HKEY_LOCAL_MACHINE "SYSTEM\CurrentControlSet\Services\Tcpip\Parameters"
//     "ArpAlwaysSourceRoute": REG_DWORD, 1 when the network namespace
//     accepts source-routed IPv4 packets (net.ipv4.conf.all or .default
//     accept_source_route on); writing it sets both (0 clears both). Under
//     a drive root other than "/" only a network namespace that is not the
//     machine's may be written (ERROR_ACCESS_DENIED otherwise).
//   The performance counter names of the Perflib key, and the performance
//     data of HKEY_PERFORMANCE_DATA (perfdata.h).
// Other keys of HKEY_LOCAL_MACHINE are kept in the registry store
// (regstore.h), where they are created, written and deleted. Key and value
// names compare without regard to case.
#pragma once

#include "platform/base/types.h"

namespace ostrel {

using HKEY = void*;
using REGSAM = DWORD;

inline const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002u));
// Queried directly (no key is opened below it); closing it succeeds.
inline const HKEY HKEY_PERFORMANCE_DATA = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000004u));

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001u;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008u;
constexpr REGSAM KEY_READ = 0x20019u;
constexpr REGSAM KEY_SET_VALUE = 0x0002u;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004u;
constexpr REGSAM KEY_WRITE = 0x20006u;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003Fu;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// The store file is damaged.
constexpr DWORD ERROR_BADDB = 1009;

// Return the Win32 error code (ERROR_SUCCESS on success).
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result);
// With data null only the size is returned; a buffer too small gives
// ERROR_MORE_DATA with *size set to the size needed.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size);
LONG RegCloseKey(HKEY key);
// Whether key is a predefined key or a key handle that is open now.
bool RegIsKeyHandle(HKEY key);

// Writable keys (the registry store). key is HKEY_LOCAL_MACHINE or a key of
// the store; intermediate keys need not exist.
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* key_class, DWORD options, REGSAM access,
                     SECURITY_ATTRIBUTES* sa, HKEY* result, DWORD* disposition);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
// Refuses a key with keys below it (ERROR_ACCESS_DENIED).
LONG RegDeleteKeyA(HKEY key, const char* subkey);

}  // namespace ostrel
