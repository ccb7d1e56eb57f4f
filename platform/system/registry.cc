// The registry stand-in: network keys synthesised from the live interfaces.
#include "platform/system/registry.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/system/perfdata.h"
#include "platform/base/procstat.h"
#include "platform/system/regstore.h"

namespace ostrel {

namespace {

constexpr const char* SERVICES = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr const char* LINKAGE = "Tcpip\\Linkage";
constexpr const char* CARD_SUFFIX = "\\Parameters\\Tcpip";
constexpr size_t IF_NAME_MAX = 15;
constexpr const char* TCPIP_PARAMETERS = "Tcpip\\Parameters";
constexpr const char* SOURCE_ROUTE = "ArpAlwaysSourceRoute";
constexpr const char* PERFLIB = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
// The namespace's switches that the source-routing value stands for.
constexpr const char* SOURCE_ROUTE_FILES[] = {"/proc/sys/net/ipv4/conf/all/accept_source_route",
                                              "/proc/sys/net/ipv4/conf/default/accept_source_route"};

struct Card {
  std::string name;
  uint32_t address;
  uint32_t mask;
};

// Every key handle that is open, so that a handle can be told to be a key
// without reading through a pointer that may name something else.
struct LiveKeys {
  std::mutex lock;
  std::unordered_set<const void*> keys;
};

LiveKeys& live_keys() {
  static auto* live = new LiveKeys;  // outlives keys closed at exit
  return *live;
}

// Member of a key: enters the key into the live set for its lifetime.
class LiveMark {
 public:
  explicit LiveMark(const void* key) : key_(key) {
    std::lock_guard<std::mutex> hold(live_keys().lock);
    live_keys().keys.insert(key_);
  }
  ~LiveMark() {
    std::lock_guard<std::mutex> hold(live_keys().lock);
    live_keys().keys.erase(key_);
  }
  LiveMark(const LiveMark&) = delete;
  LiveMark& operator=(const LiveMark&) = delete;

 private:
  const void* key_;
};

struct RegKey {
  uint32_t magic;
  std::map<std::string, std::pair<DWORD, std::string>> values;  // name -> (type, data)
  std::string stored;  // a key of the registry store: its path (values read live)
  bool tcpip = false;  // the TCP/IP parameters (values read and written live)
  LiveMark mark{this};
};

std::string dword_bytes(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

// 1 when either switch accepts source routing, 0 when neither does; -1 when
// they cannot be read.
int read_source_route() {
  int result = -1;
  for (const char* path : SOURCE_ROUTE_FILES) {
    FILE* fp = fopen(path, "re");
    if (fp == nullptr) continue;
    // Read whole and scanned from memory: the runtime binds sscanf already.
    char text[32];
    size_t n = fread(text, 1, sizeof text - 1, fp);
    text[n] = '\0';
    int v = 0;
    if (sscanf(text, "%d", &v) == 1) result = std::max(result, v != 0 ? 1 : 0);
    fclose(fp);
  }
  return result;
}

// Under a drive root other than "/" (a test tree, the demo) only a network
// namespace of its own may be changed, never the machine's.
LONG write_source_route(DWORD value) {
  if (!drive_root().empty() && !network_namespace_private()) return ERROR_ACCESS_DENIED;
  for (const char* path : SOURCE_ROUTE_FILES) {
    FILE* fp = fopen(path, "we");
    if (fp == nullptr) return static_cast<LONG>(set_last_error_from_errno(errno));
    bool ok = fprintf(fp, "%d\n", value != 0 ? 1 : 0) > 0;
    if (fclose(fp) != 0 || !ok) return static_cast<LONG>(set_last_error_from_errno(errno));
  }
  return ERROR_SUCCESS;
}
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

LONG open_synthesised(const std::string& subkey, HKEY* result) {
  // Only keys below these two are made here; any other path is answered
  // before anything is copied.
  if (strncasecmp(subkey.c_str(), PERFLIB, strlen(PERFLIB)) != 0 &&
      strncasecmp(subkey.c_str(), SERVICES, strlen(SERVICES)) != 0)
    return ERROR_FILE_NOT_FOUND;
  std::string path = lower(subkey);
  if (path == lower(PERFLIB)) {
    *result = new RegKey{KEY_MAGIC, {{"last counter", {REG_DWORD, dword_bytes(PERF_LAST_COUNTER)}}}, {}};
    return ERROR_SUCCESS;
  }
  if (path == lower(PERFLIB) + "\\009") {
    *result = new RegKey{KEY_MAGIC, {{"counters", {REG_MULTI_SZ, perfdata_counter_names()}}}, {}};
    return ERROR_SUCCESS;
  }
  std::string services = lower(SERVICES);
  if (path.compare(0, services.size(), services) != 0) return ERROR_FILE_NOT_FOUND;
  std::string rest = path.substr(services.size());
  if (rest == lower(TCPIP_PARAMETERS)) {
    auto* k = new RegKey{KEY_MAGIC, {}, {}};
    k->tcpip = true;
    *result = k;
    return ERROR_SUCCESS;
  }
  auto* k = new RegKey{KEY_MAGIC, {}, {}};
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

// The full store path of subkey below key (HKEY_LOCAL_MACHINE or a key
// of the store); false for any other key or a bad path.
bool store_path(HKEY key, const char* subkey, std::string* out) {
  std::string base;
  if (key != HKEY_LOCAL_MACHINE) {
    auto* k = static_cast<RegKey*>(key);
    if (k == nullptr || k->magic != KEY_MAGIC || k->stored.empty()) return false;
    base = k->stored;
  }
  std::string joined = base + "\\" + (subkey ? subkey : "");
  return regstore_normalise(joined, out);
}

// Copies a value out as RegQueryValueExA does.
LONG copy_value(DWORD value_type, const std::string& value, DWORD* type, BYTE* data, DWORD* size) {
  if (type != nullptr) *type = value_type;
  if (size == nullptr) return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  DWORD room = *size;
  *size = static_cast<DWORD>(value.size());
  if (data == nullptr) return ERROR_SUCCESS;
  if (room < value.size()) return ERROR_MORE_DATA;
  memcpy(data, value.data(), value.size());
  return ERROR_SUCCESS;
}

RegKey* stored_key(HKEY key) {
  auto* k = static_cast<RegKey*>(key);
  if (k == nullptr || k->magic != KEY_MAGIC || k->stored.empty()) return nullptr;
  return k;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result) {
  if (platform_should_fail("RegOpenKeyExA")) return static_cast<LONG>(GetLastError());
  if (result == nullptr || subkey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string full;
  if (key != HKEY_LOCAL_MACHINE && stored_key(key) == nullptr) return ERROR_INVALID_HANDLE;
  if (!store_path(key, subkey, &full)) return ERROR_FILE_NOT_FOUND;
  LONG rc = open_synthesised(full, result);
  if (rc != ERROR_FILE_NOT_FOUND) return rc;
  rc = regstore_key_exists(full);
  if (rc != ERROR_SUCCESS) return rc;
  *result = new RegKey{KEY_MAGIC, {}, full};
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size) {
  if (platform_should_fail("RegQueryValueExA")) return static_cast<LONG>(GetLastError());
  if (key == HKEY_PERFORMANCE_DATA) return perfdata_query(name, type, data, size);
  auto* k = static_cast<RegKey*>(key);
  if (k == nullptr || k->magic != KEY_MAGIC) return ERROR_INVALID_HANDLE;
  if (k->tcpip) {
    int on = name != nullptr && strcasecmp(name, SOURCE_ROUTE) == 0 ? read_source_route() : -1;
    if (on < 0) return ERROR_FILE_NOT_FOUND;
    return copy_value(REG_DWORD, dword_bytes(static_cast<DWORD>(on)), type, data, size);
  }
  if (!k->stored.empty()) {
    RegStoreValue v;
    LONG rc = regstore_get_value(k->stored, name ? name : "", &v);
    if (rc != ERROR_SUCCESS) return rc;
    return copy_value(v.type, v.data, type, data, size);
  }
  auto it = k->values.find(lower(name ? name : ""));
  if (it == k->values.end()) return ERROR_FILE_NOT_FOUND;
  return copy_value(it->second.first, it->second.second, type, data, size);
}

bool RegIsKeyHandle(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_PERFORMANCE_DATA) return true;
  std::lock_guard<std::mutex> hold(live_keys().lock);
  return live_keys().keys.count(key) != 0;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_PERFORMANCE_DATA) return ERROR_SUCCESS;
  auto* k = static_cast<RegKey*>(key);
  if (k == nullptr || k->magic != KEY_MAGIC) return ERROR_INVALID_HANDLE;
  k->magic = 0;
  delete k;
  return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* key_class, DWORD options, REGSAM access,
                     SECURITY_ATTRIBUTES* sa, HKEY* result, DWORD* disposition) {
  if (platform_should_fail("RegCreateKeyExA")) return static_cast<LONG>(GetLastError());
  if (result == nullptr || subkey == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (key != HKEY_LOCAL_MACHINE && stored_key(key) == nullptr) return ERROR_INVALID_HANDLE;
  std::string full;
  if (!store_path(key, subkey, &full)) return ERROR_INVALID_PARAMETER;
  bool created = false;
  LONG rc = regstore_create_key(full, &created);
  if (rc != ERROR_SUCCESS) return rc;
  if (disposition != nullptr) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = new RegKey{KEY_MAGIC, {}, full};
  return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (platform_should_fail("RegSetValueExA")) return static_cast<LONG>(GetLastError());
  auto* live = static_cast<RegKey*>(key);
  if (key != HKEY_LOCAL_MACHINE && live != nullptr && live->magic == KEY_MAGIC && live->tcpip) {
    if (name == nullptr || strcasecmp(name, SOURCE_ROUTE) != 0) return ERROR_ACCESS_DENIED;
    if (type != REG_DWORD || size != sizeof(DWORD) || data == nullptr) return ERROR_INVALID_PARAMETER;
    DWORD value;
    memcpy(&value, data, sizeof value);
    return write_source_route(value);
  }
  RegKey* k = stored_key(key);
  if (k == nullptr) return key == HKEY_LOCAL_MACHINE ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
  if (data == nullptr && size != 0) return ERROR_INVALID_PARAMETER;
  std::string value(reinterpret_cast<const char*>(data), data ? size : 0);
  return regstore_set_value(k->stored, name ? name : "", type, value);
}

LONG RegDeleteValueA(HKEY key, const char* name) {
  if (platform_should_fail("RegDeleteValueA")) return static_cast<LONG>(GetLastError());
  RegKey* k = stored_key(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  return regstore_delete_value(k->stored, name ? name : "");
}

LONG RegDeleteKeyA(HKEY key, const char* subkey) {
  if (platform_should_fail("RegDeleteKeyA")) return static_cast<LONG>(GetLastError());
  if (key != HKEY_LOCAL_MACHINE && stored_key(key) == nullptr) return ERROR_INVALID_HANDLE;
  std::string full;
  if (subkey == nullptr || !*subkey || !store_path(key, subkey, &full)) return ERROR_INVALID_PARAMETER;
  return regstore_delete_key(full, false);
}

}  // namespace ostrel
