// The registry stand-in: network keys synthesised from the live interfaces.
#include "platform/registry.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/registry_store.h"

namespace ostrel {

namespace {

constexpr const char* SERVICES = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* LINKAGE = "Tcpip\\Linkage";
constexpr const char* CARD_SUFFIX = "\\Parameters\\Tcpip";
constexpr size_t IF_NAME_MAX = 15;

struct Card {
  std::string name;
  uint32_t address;
  uint32_t mask;
};

struct RegKey {
  uint32_t magic;
  std::map<std::string, std::pair<DWORD, std::string>> values;  // name -> (type, data)
};
constexpr uint32_t KEY_MAGIC = 0x52454B59u;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string dotted(uint32_t a) {
  char text[INET_ADDRSTRLEN];
  in_addr in{a};
  inet_ntop(AF_INET, &in, text, sizeof text);
  return text;
}

std::string multi_sz(const std::vector<std::string>& strings) {
  std::string out;
  for (const auto& s : strings) {
    out += s;
    out.push_back('\0');
  }
  out.push_back('\0');
  return out;
}

// Every IPv4 address of every interface but loopback, in the kernel's
// order. A secondary address without a label of its own is given the next
// free "name:n" label so that each address has its own card.
std::vector<Card> live_cards() {
  std::vector<Card> cards;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return cards;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    std::string name = ifa->ifa_name;
    std::string base = name.substr(0, name.find(':'));
    if (base == "lo") continue;
    auto taken = [&](const std::string& n) {
      for (const auto& c : cards) {
        if (c.name == n) return true;
      }
      return false;
    };
    if (taken(name)) {
      std::string label;
      for (int i = 1; i < 100; i++) {
        std::string candidate = base + ":" + std::to_string(i);
        if (!taken(candidate)) {
          label = candidate;
          break;
        }
      }
      if (label.empty() || label.size() > IF_NAME_MAX) continue;
      name = label;
    }
    Card card;
    card.name = name;
    card.address = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr;
    card.mask = ifa->ifa_netmask ? reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr
                                 : 0xFFFFFFFFu;
    cards.push_back(card);
  }
  freeifaddrs(list);
  return cards;
}

// The default gateway of an interface, from the kernel's routing table.
std::string gateway_of(const std::string& card) {
  std::string base = card.substr(0, card.find(':'));
  FILE* fp = fopen("/proc/net/route", "r");
  if (fp == nullptr) return "";
  char line[512];
  std::string result;
  while (fgets(line, sizeof line, fp) != nullptr) {
    char ifname[64];
    unsigned dest = 0, gw = 0;
    if (sscanf(line, "%63s %x %x", ifname, &dest, &gw) != 3) continue;
    if (base == ifname && dest == 0 && gw != 0) {
      result = dotted(gw);  // /proc gives network order as a host integer
      break;
    }
  }
  fclose(fp);
  return result;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result) {
  if (platform_should_fail("RegOpenKeyExA")) return static_cast<LONG>(GetLastError());
  if (result == nullptr || subkey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (key != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
  std::string path = lower(subkey);
  RegistryValues stored;
  if (registry_stored_key(path, &stored)) {
    *result = new RegKey{KEY_MAGIC, std::move(stored)};
    return ERROR_SUCCESS;
  }
  std::string services = lower(SERVICES);
  if (path.compare(0, services.size(), services) != 0) return ERROR_FILE_NOT_FOUND;
  std::string rest = path.substr(services.size());
  auto* k = new RegKey{KEY_MAGIC, {}};
  std::vector<Card> cards = live_cards();
  if (rest == lower(LINKAGE)) {
    std::vector<std::string> bind;
    for (const auto& c : cards) bind.push_back("\\Device\\" + c.name);
    k->values["bind"] = {REG_MULTI_SZ, multi_sz(bind)};
  } else {
    std::string suffix = lower(CARD_SUFFIX);
    bool found = false;
    if (rest.size() > suffix.size() && rest.compare(rest.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::string card = rest.substr(0, rest.size() - suffix.size());
      for (const auto& c : cards) {
        if (lower(c.name) != card) continue;
        std::string gw = gateway_of(c.name);
        k->values["ipaddress"] = {REG_MULTI_SZ, multi_sz({dotted(c.address)})};
        k->values["subnetmask"] = {REG_MULTI_SZ, multi_sz({dotted(c.mask)})};
        k->values["defaultgateway"] = {REG_MULTI_SZ, gw.empty() ? multi_sz({}) : multi_sz({gw})};
        found = true;
        break;
      }
    }
    if (!found) {
      delete k;
      return ERROR_FILE_NOT_FOUND;
    }
  }
  *result = k;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size) {
  if (platform_should_fail("RegQueryValueExA")) return static_cast<LONG>(GetLastError());
  auto* k = static_cast<RegKey*>(key);
  if (k == nullptr || k->magic != KEY_MAGIC) return ERROR_INVALID_HANDLE;
  auto it = k->values.find(lower(name ? name : ""));
  if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
  const std::string& value = it->second.second;
  if (type != nullptr) *type = it->second.first;
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  DWORD room = *size;
  *size = static_cast<DWORD>(value.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < value.size()) return ERROR_MORE_DATA;
  memcpy(data, value.data(), value.size());
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  auto* k = static_cast<RegKey*>(key);
  if (k == nullptr || k->magic != KEY_MAGIC) return ERROR_INVALID_HANDLE;
  k->magic = 0;
  delete k;
  return ERROR_SUCCESS;
}

}  // namespace ostrel
