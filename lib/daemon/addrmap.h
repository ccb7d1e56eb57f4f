// interfaces.cf and addrmap.cf: address specifications, the two tables of
// interface entries, their reloading, and the lookups that connection
// information makes in them (find the address entry matching an endpoint;
// map a destination).
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <ctime>

namespace ostrel {

struct TR_ENDPOINT;
struct CFGFILE;

constexpr const char* INTERFACES_CF_PATH = "/Velmor/Ostrel/sg/interfaces.cf";
constexpr const char* ADDRMAP_CF_PATH = "/Velmor/Ostrel/sg/addrmap.cf";

// Host-name target of a mapping, resolved when used.
struct HOSTSPEC {
  char* name;               // owned
  time_t resolved;          // last resolution, 0 at first
  uint16_t next;            // next position in the address array
  uint16_t count;
  uint32_t* addresses;      // owned, network byte order
};

// Roles of a specification.
constexpr uint8_t SPEC_SERVER = 1;
constexpr uint8_t SPEC_CLIENT = 2;
constexpr uint8_t SPEC_TRUST = 4;
constexpr uint8_t SPEC_PROTECT = 8;

constexpr uint32_t SPEC_LOCAL = 0xFFFFFFFFu;  // ".local." (with mask 0)

struct ADDRSPEC {
  uint32_t address;         // network byte order
  uint32_t mask;            // network byte order
  uint32_t target_address;  // mappings: 0 keeps, SPEC_LOCAL for a host-name target
  HOSTSPEC* target_host;    // owned
  uint16_t port;            // network byte order, 0 any
  uint16_t target_port;     // network byte order, 0 keeps
  uint16_t protocol;        // 0 any, 6 TCP, 17 UDP
  uint8_t roles;
};

// Interface flags.
constexpr uint32_t IF_IAS = 0x01;
constexpr uint32_t IF_INTERNAL = 0x02;
constexpr uint32_t IF_PROTECT = 0x04;
constexpr uint32_t IF_MULTICAST = 0x08;
constexpr uint32_t IF_VPNXPARENT = 0x10;
constexpr uint32_t IF_SYNPROTECT = 0x20;
constexpr uint32_t IF_PORTSCAN = 0x40;

struct TR_INTERFACE {
  uint32_t key;  // interface address, 0 for the lines without an interface
  uint32_t flags;
  int count;
  uint16_t input_filter;
  uint16_t output_filter;
  ADDRSPEC* specs;  // in file order
  int room;
};

constexpr int TR_TABLE_SLOTS = 64;
// A table: filled from slot 0; the first empty slot ends it.
using TR_TABLE = TR_INTERFACE* [TR_TABLE_SLOTS];

// The installed tables.
extern TR_TABLE tr_interfaces;
extern TR_TABLE tr_addrmap;

// Parses one address specification. target: the to-spec of a mapping.
// 0, or -1 when invalid.
int tr_parse_addrspec(const char* text, ADDRSPEC* spec, bool target);
void tr_free_addrspec(ADDRSPEC* spec);

// Line parsers over a text; lineno is for the messages. They add to table.
void tr_parse_interfaces_line(TR_TABLE table, const char* line, int lineno);
void tr_parse_addrmap_line(TR_TABLE table, const char* line, int lineno);
// Readers of a whole file into a new table, installed over the current one.
void tr_parse_interfaces(CFGFILE* file);
void tr_parse_addrmap(CFGFILE* file);
// Installs a new table over the current one: identical entries are kept,
// others replaced (never freed: endpoints may still point at them).
void tr_install_table(TR_TABLE current, TR_TABLE fresh);
void tr_free_table(TR_TABLE table);

uint32_t tr_interface_key(const char* field, bool* ok);
TR_INTERFACE* tr_find_interface(TR_TABLE table, uint32_t address);

int tr_reload_maps();
int tr_reload_interfaces();

ADDRSPEC* tr_lookup_spec(TR_ENDPOINT* endpoint, int protocol, bool client_test, TR_TABLE table);
int tr_map_address(const sockaddr_in* address, const char* name, int protocol, TR_ENDPOINT* endpoint);
int tr_map_udp_address(const sockaddr_in* address, TR_ENDPOINT* endpoint);

// Called by the restart layer in a restartable daemon: the files are then
// read once and registered with the restart watch.
void tr_set_restartable(void (*watch_file)(const char* path));

// Test seam: empties both tables (entries are leaked, as on a re-read) and
// forgets the change state.
void tr_maps_reset();

}  // namespace ostrel
