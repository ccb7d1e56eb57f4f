// interfaces.cf and addrmap.cf tables: parsing, installing, reloading and
// the lookups of connection information.
#include "lib/daemon/addrmap.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/interfaces.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {

TR_TABLE tr_interfaces = {};
TR_TABLE tr_addrmap = {};

namespace {

constexpr int LINE_BYTES = 512;
constexpr int MAX_TARGETS = 32;
constexpr time_t CHANGE_INTERVAL = 30;
constexpr time_t HOST_TARGET_LIFETIME = 3600;

std::recursive_mutex table_mutex;
std::mutex host_target_mutex;
long rotation_owner = -1;

// Change state of the watched files.
struct WATCHED {
  const char* path;
  void (*reader)(CFGFILE*);
  time_t mtime;
  long long size;
};
void read_addrmap(CFGFILE* file) { tr_parse_addrmap(file); }
void read_reverse(CFGFILE*) { tr_load_reverse_config(); }
WATCHED watched[2] = {{ADDRMAP_CF_PATH, read_addrmap, 0, -1}, {CONFIG_CF_PATH, read_reverse, 0, -1}};
time_t last_change_test = 0;
bool first_test_done = false;
void (*restart_watch)(const char*) = nullptr;
bool read_once_done = false;
// When the files were last tested (kNotTested: not since the reset), set
// once the test and any read it caused are done: until the interval has
// passed, the look made for every connection takes no lock.
constexpr time_t kNotTested = static_cast<time_t>(-1);
std::atomic<time_t> tested_at{kNotTested};
FILECHANGE interfaces_change = {0, 0, 0};

[[noreturn]] void out_of_memory() {
  log_numbered("610 Internal error: unable to allocate memory for interfaces");
  exit(0);
}

bool add_spec(TR_INTERFACE* entry, const ADDRSPEC& spec) {
  if (entry->count == entry->room) {
    int room = entry->room == 0 ? 16 : entry->room * 2;
    void* grown = realloc(entry->specs, sizeof(ADDRSPEC) * room);
    if (grown == nullptr) out_of_memory();
    entry->specs = static_cast<ADDRSPEC*>(grown);
    entry->room = room;
  }
  entry->specs[entry->count++] = spec;
  return true;
}

TR_INTERFACE* find_or_create(TR_TABLE table, uint32_t key) {
  for (int i = 0; i < TR_TABLE_SLOTS; i++) {
    if (table[i] == nullptr) {
      auto* entry = static_cast<TR_INTERFACE*>(calloc(1, sizeof(TR_INTERFACE)));
      if (entry == nullptr) out_of_memory();
      entry->key = key;
      table[i] = entry;
      return entry;
    }
    if (table[i]->key == key) return table[i];
  }
  return nullptr;
}

void free_entry(TR_INTERFACE* entry) {
  if (entry == nullptr) return;
  for (int i = 0; i < entry->count; i++) tr_free_addrspec(&entry->specs[i]);
  free(entry->specs);
  free(entry);
}

bool same_spec(const ADDRSPEC& a, const ADDRSPEC& b) {
  if (a.address != b.address || a.mask != b.mask || a.target_address != b.target_address ||
      a.port != b.port || a.target_port != b.target_port || a.protocol != b.protocol || a.roles != b.roles) {
    return false;
  }
  if ((a.target_host == nullptr) != (b.target_host == nullptr)) return false;
  return a.target_host == nullptr || strcmp(a.target_host->name, b.target_host->name) == 0;
}

bool same_entry(const TR_INTERFACE* a, const TR_INTERFACE* b) {
  if (a->key != b->key || a->flags != b->flags || a->count != b->count || a->input_filter != b->input_filter ||
      a->output_filter != b->output_filter) {
    return false;
  }
  for (int i = 0; i < a->count; i++) {
    if (!same_spec(a->specs[i], b->specs[i])) return false;
  }
  return true;
}

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; s++) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Splits the next word off *cursor at any of the separators; null at the end.
char* next_word(char** cursor, const char* separators) {
  char* p = *cursor + strspn(*cursor, separators);
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* end = p + strcspn(p, separators);
  if (*end != '\0') *end++ = '\0';
  *cursor = end;
  return p;
}

void log_cannot_parse(int lineno, const char* field) {
  char safe[160];
  strnsafe(safe, field, sizeof safe, strlen(field));
  log_numbered("404 error in config file (line %d: cannot parse '%s' as an interface)", lineno, safe);
}

bool begins_with_nocase(const char* word, const char* prefix) {
  return strncasecmp(word, prefix, strlen(prefix)) == 0;
}

bool within_mask(const ADDRSPEC& spec, uint32_t address) { return (address & spec.mask) == spec.address; }

bool matches(const ADDRSPEC& spec, const TR_ENDPOINT* ep, int protocol, bool client_test) {
  uint32_t address = ep->address.sin_addr.s_addr;
  if (spec.protocol != 0 && spec.protocol != protocol) return false;
  if (client_test) return (spec.roles & SPEC_CLIENT) && within_mask(spec, address);
  if (!(spec.roles & SPEC_SERVER)) return false;
  if (spec.port != 0 && spec.port != ep->address.sin_port) return false;
  if (within_mask(spec, address)) return true;
  return spec.address == SPEC_LOCAL && spec.mask == 0 && thissystem_addr(address);
}

ADDRSPEC* search_entry(TR_INTERFACE* entry, const TR_ENDPOINT* ep, int protocol, bool client_test) {
  for (int i = 0; i < entry->count; i++) {
    if (matches(entry->specs[i], ep, protocol, client_test)) return &entry->specs[i];
  }
  return nullptr;
}

// Resolves a host-name target when due and picks the next address.
bool next_target_address(HOSTSPEC* host, uint32_t* address) {
  std::lock_guard<std::mutex> lock(host_target_mutex);
  time_t now = tr_time();
  if (host->resolved == 0 || now - host->resolved > HOST_TARGET_LIFETIME) {
    uint32_t found[MAX_TARGETS];
    int n = resolver_lookup(host->name, found, MAX_TARGETS);
    if (n > 0) {
      auto* array = static_cast<uint32_t*>(malloc(sizeof(uint32_t) * n));
      if (array == nullptr) out_of_memory();
      memcpy(array, found, sizeof(uint32_t) * n);
      free(host->addresses);
      host->addresses = array;
      host->count = static_cast<uint16_t>(n);
      host->resolved = now;
      if (host->next >= host->count) host->next = 0;
      rotation_owner = -1;
    } else {
      errno = EHOSTUNREACH;
      char safe[160];
      strnsafe(safe, host->name, sizeof safe, strlen(host->name));
      log_numbered("308 Warning: can't lookup host %s", safe);
    }
  }
  if (host->count == 0) return false;
  long pid = static_cast<long>(getpid());
  if (rotation_owner != pid) {
    host->next = static_cast<uint16_t>(pid % host->count);
    rotation_owner = pid;
  }
  *address = host->addresses[host->next];
  host->next = static_cast<uint16_t>((host->next + 1) % host->count);
  return true;
}

void read_file(const char* path, void (*reader)(CFGFILE*)) {
  CFGFILE* file = cfgfile_open(path, "r");
  if (file == nullptr) return;
  reader(file);
  cfgfile_close(file);
}

}  // namespace

void tr_free_addrspec(ADDRSPEC* spec) {
  if (spec->target_host != nullptr) {
    free(spec->target_host->name);
    free(spec->target_host->addresses);
    free(spec->target_host);
    spec->target_host = nullptr;
  }
}

int tr_parse_addrspec(const char* text, ADDRSPEC* spec, bool target) {
  memset(spec, 0, sizeof *spec);
  char buffer[LINE_BYTES + 1];
  snprintf(buffer, sizeof buffer, "%s", text);
  char* host = buffer;
  char* service = nullptr;
  char* protocol = nullptr;
  char* bits = nullptr;
  char* slash = strchr(host, '/');
  if (slash != nullptr) {
    *slash = '\0';
    service = slash + 1;
    slash = strchr(service, '/');
    if (slash != nullptr) {
      *slash = '\0';
      protocol = slash + 1;
    }
  }
  char* amp = strchr(host, '&');
  if (amp != nullptr) {
    *amp = '\0';
    bits = amp + 1;
  }
  if (host[0] == '\0') return -1;

  if (protocol != nullptr) {
    if (strcasecmp(protocol, "tcp") == 0) {
      spec->protocol = IPPROTO_TCP;
    } else if (strcasecmp(protocol, "udp") == 0) {
      spec->protocol = IPPROTO_UDP;
    } else {
      return -1;
    }
  }

  uint16_t port = 0;
  if (service != nullptr) {
    if (service[0] >= '0' && service[0] <= '9') {
      if (!all_digits(service)) return -1;
      long value = strtol(service, nullptr, 10);
      if (value > 65535) return -1;
      port = htons(static_cast<uint16_t>(value));
    } else {
      servent entry, *result = nullptr;
      char scratch[1024];
      const char* proto_name = spec->protocol == IPPROTO_TCP ? "tcp" : spec->protocol == IPPROTO_UDP ? "udp" : nullptr;
      if (getservbyname_r(service, proto_name, &entry, scratch, sizeof scratch, &result) != 0 || result == nullptr) {
        return -1;
      }
      port = static_cast<uint16_t>(result->s_port);
      if (spec->protocol == 0 && result->s_proto != nullptr) {
        if (strcasecmp(result->s_proto, "tcp") == 0) spec->protocol = IPPROTO_TCP;
        if (strcasecmp(result->s_proto, "udp") == 0) spec->protocol = IPPROTO_UDP;
      }
    }
  }

  uint32_t mask = 0xFFFFFFFFu;
  if (bits != nullptr) {
    if (target || !all_digits(bits)) return -1;
    long n = strtol(bits, nullptr, 10);
    if (strlen(bits) > 3) n = 32;
    mask = n >= 32 ? 0 : htonl(0xFFFFFFFFu << n);
  }

  in_addr a;
  if (strcmp(host, ".local.") == 0) {
    if (target) return -1;
    spec->address = SPEC_LOCAL;
    spec->mask = 0;
  } else if (inet_aton(host, &a) != 0) {
    if (target) {
      spec->target_address = a.s_addr;
    } else {
      spec->address = a.s_addr;
      spec->mask = mask;
    }
  } else if (target) {
    auto* hs = static_cast<HOSTSPEC*>(calloc(1, sizeof(HOSTSPEC)));
    if (hs == nullptr) out_of_memory();
    hs->name = strdup(host);
    if (hs->name == nullptr) out_of_memory();
    spec->target_address = SPEC_LOCAL;
    spec->target_host = hs;
  } else {
    uint32_t found[MAX_TARGETS];
    if (resolver_lookup(host, found, MAX_TARGETS) == 0) return -1;
    spec->address = found[0];
    spec->mask = mask;
  }
  if (target) {
    spec->target_port = port;
  } else {
    spec->port = port;
  }
  return 0;
}

uint32_t tr_interface_key(const char* field, bool* ok) {
  *ok = true;
  in_addr a;
  if (inet_aton(field, &a) != 0) return a.s_addr;
  uint32_t key = ifaddr(field);
  if (key == 0xFFFFFFFFu) *ok = false;
  return key;
}

void tr_parse_interfaces_line(TR_TABLE table, const char* text, int lineno) {
  char line[LINE_BYTES + 1];
  snprintf(line, sizeof line, "%s", skip_white(text));
  line[strcspn(line, "\n")] = '\0';
  if (line[0] == '#') return;

  char* colon = strchr(line, ':');
  char* rest = nullptr;
  if (colon != nullptr) {
    *colon = '\0';
    rest = colon + 1;
  }
  char field[LINE_BYTES + 1];
  snprintf(field, sizeof field, "%s", skip_white(line));
  trim_white(field);
  bool ok = field[0] != '\0';
  uint32_t key = ok ? tr_interface_key(field, &ok) : 0;
  TR_INTERFACE* entry = ok ? find_or_create(table, key) : nullptr;
  if (entry == nullptr) {
    log_cannot_parse(lineno, field);
    return;
  }

  if (rest == nullptr) {
    entry->flags = (entry->flags | IF_IAS | IF_INTERNAL | IF_PROTECT) & ~(IF_SYNPROTECT | IF_PORTSCAN);
    entry->input_filter = 0;
    entry->output_filter = 0;
    ADDRSPEC all{};
    all.roles = SPEC_SERVER;
    add_spec(entry, all);
    return;
  }

  ADDRSPEC current{};
  bool started = false;
  char* cursor = rest;
  while (char* word = next_word(&cursor, ", \t\r")) {
    if (started) {
      if (strcasecmp(word, "client") == 0) { current.roles |= SPEC_CLIENT; continue; }
      if (strcasecmp(word, "server") == 0) { current.roles |= SPEC_SERVER; continue; }
      if (strcasecmp(word, "trust") == 0) { current.roles |= SPEC_TRUST; continue; }
      if (strcasecmp(word, "protect") == 0) { current.roles |= SPEC_PROTECT; continue; }
    }
    if (strcasecmp(word, "ias") == 0) { entry->flags |= IF_IAS; continue; }
    if (strcasecmp(word, "internal") == 0) { entry->flags |= IF_INTERNAL; continue; }
    if (!started) {
      if (strcasecmp(word, "multicast") == 0) { entry->flags |= IF_MULTICAST; continue; }
      if (strcasecmp(word, "vpnxparent") == 0) { entry->flags |= IF_VPNXPARENT; continue; }
      if (strcasecmp(word, "protect") == 0) { entry->flags |= IF_PROTECT; continue; }
      if (strcasecmp(word, "synprotect") == 0) { entry->flags |= IF_SYNPROTECT; continue; }
      if (strcasecmp(word, "portscan") == 0) { entry->flags |= IF_PORTSCAN; continue; }
      if (begins_with_nocase(word, "inputfilter")) {
        entry->input_filter = strlen(word) > 12 ? static_cast<uint16_t>(atoi(word + 12)) : 0;
        continue;
      }
      if (begins_with_nocase(word, "outputfilter")) {
        entry->output_filter = strlen(word) > 13 ? static_cast<uint16_t>(atoi(word + 13)) : 0;
        continue;
      }
    }
    if (started) add_spec(entry, current);
    started = false;
    if (tr_parse_addrspec(word, &current, false) != 0) {
      char safe[160];
      strnsafe(safe, word, sizeof safe, strlen(word));
      log_numbered("404 error in config file (line %d: invalid interface address information: %.64s)", lineno,
                   safe);
      return;
    }
    started = true;
  }
  if (started) add_spec(entry, current);
}

void tr_parse_addrmap_line(TR_TABLE table, const char* text, int lineno) {
  char line[LINE_BYTES + 1];
  snprintf(line, sizeof line, "%s", skip_white(text));
  line[strcspn(line, "\n")] = '\0';
  trim_white(line);
  if (line[0] == '#' || line[0] == '\0') return;

  auto invalid = [lineno](const char* part) {
    char safe[160];
    strnsafe(safe, part, sizeof safe, strlen(part));
    log_numbered("404 error in config file (line %d: invalid address mapping information: %.64s)", lineno, safe);
  };

  char* cursor = line;
  uint32_t key = 0;
  char* colon = strchr(line, ':');
  if (colon != nullptr) {
    *colon = '\0';
    char field[LINE_BYTES + 1];
    snprintf(field, sizeof field, "%s", skip_white(line));
    trim_white(field);
    bool ok = field[0] != '\0';
    if (ok) key = tr_interface_key(field, &ok);
    if (!ok) {
      invalid(field);
      return;
    }
    cursor = colon + 1;
  }
  char* from = next_word(&cursor, " \t\r");
  char* to = from ? next_word(&cursor, " \t\r") : nullptr;
  if (from == nullptr || to == nullptr) {
    invalid(from ? from : "");
    return;
  }
  ADDRSPEC spec, target;
  if (tr_parse_addrspec(from, &spec, false) != 0) {
    invalid(from);
    return;
  }
  if (tr_parse_addrspec(to, &target, true) != 0) {
    invalid(to);
    return;
  }
  spec.roles = SPEC_SERVER;
  spec.target_address = target.target_address;
  spec.target_host = target.target_host;
  spec.target_port = target.target_port != 0 ? target.target_port : spec.port;
  TR_INTERFACE* entry = find_or_create(table, key);
  if (entry == nullptr) {
    tr_free_addrspec(&spec);
    invalid(from);
    return;
  }
  add_spec(entry, spec);
}

namespace {

// Both files report a line too long for the buffer with their 404 line;
// the line is skipped whole.
void report_overlong(CFGFILE* file, const char* start, void*) {
  char safe[160];
  strnsafe(safe, start, sizeof safe, strlen(start));
  log_numbered("404 error in config file (line %d: line too long: %.64s)", cfgfile_lineno(file), safe);
}

void parse_file(CFGFILE* file, void (*line_parser)(TR_TABLE, const char*, int), TR_TABLE current) {
  TR_TABLE fresh = {};
  char line[LINE_BYTES + 2];
  cfgfile_on_overlong(file, report_overlong, nullptr);
  while (cfgfile_gets(line, sizeof line, file) != nullptr) {
    line_parser(fresh, line, cfgfile_lineno(file));
  }
  std::lock_guard<std::recursive_mutex> lock(table_mutex);
  tr_install_table(current, fresh);
}

}  // namespace

void tr_parse_interfaces(CFGFILE* file) { parse_file(file, tr_parse_interfaces_line, tr_interfaces); }
void tr_parse_addrmap(CFGFILE* file) { parse_file(file, tr_parse_addrmap_line, tr_addrmap); }

void tr_install_table(TR_TABLE current, TR_TABLE fresh) {
  TR_TABLE result = {};
  for (int i = 0; i < TR_TABLE_SLOTS && fresh[i] != nullptr; i++) {
    result[i] = fresh[i];
    for (int j = 0; j < TR_TABLE_SLOTS && current[j] != nullptr; j++) {
      if (same_entry(current[j], fresh[i])) {
        result[i] = current[j];
        free_entry(fresh[i]);
        break;
      }
    }
  }
  for (int i = 0; i < TR_TABLE_SLOTS; i++) current[i] = result[i];
}

void tr_free_table(TR_TABLE table) {
  for (int i = 0; i < TR_TABLE_SLOTS; i++) {
    free_entry(table[i]);
    table[i] = nullptr;
  }
}

TR_INTERFACE* tr_find_interface(TR_TABLE table, uint32_t address) {
  for (int i = 0; i < TR_TABLE_SLOTS && table[i] != nullptr; i++) {
    if (table[i]->key == address) return table[i];
  }
  return nullptr;
}

void tr_set_restartable(void (*watch_file)(const char* path)) {
  std::lock_guard<std::recursive_mutex> lock(table_mutex);
  restart_watch = watch_file;
  tested_at.store(kNotTested, std::memory_order_release);
}

int tr_reload_maps() {
  time_t tested = tested_at.load(std::memory_order_acquire);
  if (tested != kNotTested && tr_time() - tested < CHANGE_INTERVAL) return 0;
  std::lock_guard<std::recursive_mutex> lock(table_mutex);
  if (restart_watch != nullptr) {
    if (read_once_done) return 0;
    read_once_done = true;
    for (auto& w : watched) {
      restart_watch(w.path);
      read_file(w.path, w.reader);
    }
    return 1;
  }
  time_t now = tr_time();
  if (first_test_done && now - last_change_test < CHANGE_INTERVAL) return 0;
  first_test_done = true;
  last_change_test = now;
  int reread = 0;
  for (auto& w : watched) {
    struct stat st;
    if (stat(sys_path(w.path).c_str(), &st) != 0) continue;
    if (st.st_mtime == w.mtime && static_cast<long long>(st.st_size) == w.size) continue;
    w.mtime = st.st_mtime;
    w.size = st.st_size;
    read_file(w.path, w.reader);
    reread = 1;
  }
  tested_at.store(now, std::memory_order_release);
  return reread;
}

int tr_reload_interfaces() {
  if (!file_changed(INTERFACES_CF_PATH, &interfaces_change, 30)) return 0;
  read_file(INTERFACES_CF_PATH, tr_parse_interfaces);
  return 1;
}

void tr_maps_reset() {
  std::lock_guard<std::recursive_mutex> lock(table_mutex);
  for (int i = 0; i < TR_TABLE_SLOTS; i++) {
    tr_interfaces[i] = nullptr;
    tr_addrmap[i] = nullptr;
  }
  for (auto& w : watched) {
    w.mtime = 0;
    w.size = -1;
  }
  first_test_done = false;
  last_change_test = 0;
  restart_watch = nullptr;
  read_once_done = false;
  tested_at.store(kNotTested, std::memory_order_release);
  interfaces_change = {0, 0, 0};
  std::lock_guard<std::mutex> host_lock(host_target_mutex);
  rotation_owner = -1;
}

ADDRSPEC* tr_lookup_spec(TR_ENDPOINT* endpoint, int protocol, bool client_test, TR_TABLE table) {
  std::lock_guard<std::recursive_mutex> lock(table_mutex);
  endpoint->interface = nullptr;
  ADDRSPEC* found = nullptr;
  TR_INTERFACE* entry = nullptr;
  for (int i = 0; i < TR_TABLE_SLOTS && table[i] != nullptr; i++) {
    if (table[i]->key == endpoint->ifaddr) {
      entry = table[i];
      break;
    }
  }
  if (entry != nullptr) {
    endpoint->interface = entry;
    found = search_entry(entry, endpoint, protocol, client_test);
  }
  if (found == nullptr) {
    TR_INTERFACE* any = tr_find_interface(table, 0);
    if (any != nullptr && any != entry) {
      found = search_entry(any, endpoint, protocol, client_test);
      if (endpoint->interface == nullptr || found != nullptr) endpoint->interface = any;
    }
  }
  return found;
}

int tr_map_address(const sockaddr_in* address, const char* name, int protocol, TR_ENDPOINT* endpoint) {
  endpoint->address = *address;
  ADDRSPEC* spec = tr_lookup_spec(endpoint, protocol, false, tr_addrmap);
  if (spec != nullptr) {
    if (spec->target_host != nullptr) {
      uint32_t target;
      if (!next_target_address(spec->target_host, &target)) return -1;
      endpoint->address.sin_addr.s_addr = target;
    } else if (spec->target_address != 0) {
      uint32_t target = spec->target_address;
      uint32_t original = endpoint->address.sin_addr.s_addr;
      endpoint->address.sin_addr.s_addr = (target & ~spec->mask) != 0 ? target : (target | (original & ~spec->mask));
    }
    if (spec->target_port != 0) endpoint->address.sin_port = spec->target_port;
  }
  endpoint->spec = spec;
  bool unchanged = endpoint->address.sin_addr.s_addr == address->sin_addr.s_addr;
  if (unchanged && name != nullptr && name[0] != '\0') {
    char* copy = strdup(name);
    if (copy == nullptr) return -1;
    tr_endpoint_free_name(endpoint);
    endpoint->hostname = copy;
    return tr_endpoint(endpoint, TR_EP_CLEAR_IF) == 0 ? 0 : -1;
  }
  return tr_endpoint(endpoint, TR_EP_CLEAR_IF | TR_EP_REVERSE) == 0 ? 0 : -1;
}

int tr_map_udp_address(const sockaddr_in* address, TR_ENDPOINT* endpoint) {
  return tr_map_address(address, nullptr, IPPROTO_UDP, endpoint);
}

}  // namespace ostrel
