// The configuration kept across restarts: every filter rule, address group
// and interface-parameters record the device accepted is written through to
// the registry store, and a starting driver applies what it finds there
// before it passes a frame. Without this a driver that was killed and
// started again would come back with no filter set on any interface, open.
//
// Values of VPN_SAVED_KEY, all REG_BINARY:
//   "Filters"      the 40-byte rules, in the order they were added
//   "Groups"       the 20-byte group entries, in the order they were added
//   "InterfaceN"   the last parameters record of the interface in slot N
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "driver/vpn/VpnDriver.h"
#include "platform/system/registry.h"

namespace ostrel::vpn {

namespace {

constexpr uint32_t kRuleBytes = 40;
constexpr uint32_t kGroupBytes = 20;

// What the store holds, so that each change writes the whole value once.
std::mutex saved_lock;
std::string saved_filters;
std::string saved_groups;

bool store_value(const char* name, const std::string& data) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, VPN_SAVED_KEY, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  LONG rc = RegSetValueExA(key, name, 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size()));
  RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

void keep(const char* name, const std::string& data) {
  // The driver runs on with the change applied; the operator learns that a
  // restart would not bring it back.
  if (!store_value(name, data)) fprintf(stderr, "vpn: cannot keep %s in the registry store\n", name);
}

// The value, or "" when it is absent or not binary.
std::string load_value(const char* name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VPN_SAVED_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "";
  DWORD type = 0, size = 0;
  std::string data;
  if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && type == REG_BINARY) {
    data.resize(size);
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) == ERROR_SUCCESS &&
        type == REG_BINARY) {
      data.resize(size);
    } else {
      data.clear();
    }
  }
  RegCloseKey(key);
  return data;
}

std::string interface_value(uint32_t slot) { return "Interface" + std::to_string(slot); }

bool add_group(const uint8_t* in) {
  uint32_t address, mask;
  uint16_t group;
  memcpy(&address, in + 8, 4);
  memcpy(&mask, in + 12, 4);
  memcpy(&group, in + 16, 2);
  return VpnGroupDbAdd(group, address, mask);
}

}  // namespace

void VpnSavedFilterAdd(const uint8_t* rule) {
  std::lock_guard<std::mutex> hold(saved_lock);
  saved_filters.append(reinterpret_cast<const char*>(rule), kRuleBytes);
  keep("Filters", saved_filters);
}

void VpnSavedFilterClear() {
  std::lock_guard<std::mutex> hold(saved_lock);
  saved_filters.clear();
  keep("Filters", saved_filters);
}

void VpnSavedGroupAdd(const uint8_t* entry) {
  std::lock_guard<std::mutex> hold(saved_lock);
  saved_groups.append(reinterpret_cast<const char*>(entry), kGroupBytes);
  keep("Groups", saved_groups);
}

void VpnSavedGroupClear() {
  std::lock_guard<std::mutex> hold(saved_lock);
  saved_groups.clear();
  keep("Groups", saved_groups);
}

void VpnSavedIfParms(uint32_t slot, const uint8_t* record, uint32_t length) {
  std::lock_guard<std::mutex> hold(saved_lock);
  keep(interface_value(slot).c_str(), std::string(reinterpret_cast<const char*>(record), length));
}

void VpnSavedRestoreFilters() {
  std::lock_guard<std::mutex> hold(saved_lock);
  saved_groups = load_value("Groups");
  saved_filters = load_value("Filters");
  // A value cut short keeps its whole entries only.
  saved_groups.resize(saved_groups.size() - saved_groups.size() % kGroupBytes);
  saved_filters.resize(saved_filters.size() - saved_filters.size() % kRuleBytes);
  for (size_t at = 0; at < saved_groups.size(); at += kGroupBytes) {
    add_group(reinterpret_cast<const uint8_t*>(saved_groups.data() + at));
  }
  for (size_t at = 0; at < saved_filters.size(); at += kRuleBytes) {
    VpnFilterRule rule;
    if (VpnFilterRuleFromBytes(reinterpret_cast<const uint8_t*>(saved_filters.data() + at), &rule)) {
      VpnFilterDbAdd(rule);
    }
  }
}

void VpnSavedRestoreInterface(VpnAdapter* adapter) {
  std::string record = load_value(interface_value(adapter->slot).c_str());
  if (record.empty()) return;
  const auto* in = reinterpret_cast<const uint8_t*>(record.data());
  uint32_t length = static_cast<uint32_t>(record.size());
  if (VpnCheckIfParms(in, length) != STATUS_SUCCESS) {
    fprintf(stderr, "vpn: the kept parameters of interface %u are damaged; not applied\n", adapter->slot);
    return;
  }
  VpnApplyIfParms(adapter, in, length);
}

}  // namespace ostrel::vpn
