// Name lookups of the daemon library: the resolver caches, the host-name
// lookups with their name check, the networks file, the endpoint reverse
// check, the tests whether an address, a peer or a name is this host, and
// this host's fully qualified name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace ostrel {

struct TR_ENDPOINT;

// ---- endpoint.cc: reverse checks of a TR_ENDPOINT ----------------------

constexpr int TR_EP_STRICT = 0x01;     // a mismatch refuses
constexpr int TR_EP_CLEAR_IF = 0x02;   // clear the interface name and address
constexpr int TR_EP_REVERSE = 0x04;    // reverse check of the address
constexpr int TR_EP_FILL_IF = 0x08;    // fill an empty interface name
constexpr int TR_EP_EXTRA = 0x10;      // extra check (stub)

int tr_endpoint(TR_ENDPOINT* endpoint, int flags);
int tr_endpoint_extra(TR_ENDPOINT* endpoint, int flags);
// Reads "reverse_lookup" and "reverse_lookup_allow_mismatch" from config.cf.
void tr_load_reverse_config();
// Current switches (both false until the first load).
bool tr_reverse_lookup_on();
bool tr_reverse_mismatch_allowed();

// ---- resolver.cc: forward and reverse caches ----------------------------

// Addresses are IPv4 in network byte order.
int resolver_lookup(const char* name, uint32_t* addresses, int room);
int resolver_reverse(uint32_t address, char* name, size_t size);
int resolver_note_address(const char* name, uint32_t address);

// Entries each cache holds at most; beyond it expired entries are dropped
// and, when none is expired, new answers are not kept.
constexpr size_t RESOLVER_CACHE_MAX = 16384;

// The clock of the resolver caches and the address-map change tests
// (seconds since 1970). Tests install their own; null restores time().
void tr_set_clock(time_t (*clock)());
time_t tr_time();

// While on (per thread, nesting), lookups use the default lifetimes and do
// not read config.cf: used by the this-system test of config.cf's own host
// sections.
void resolver_defer_settings(bool on);

// Test seam: forgets both caches and the settings read from config.cf.
void resolver_reset();

// ---- netdb.cc: host-name lookups through the system resolver ------------

constexpr int NETDB_MAX_ADDRESSES = 64;

struct NETDB_HOST {
  char name[256];                          // official name
  int count;                               // IPv4 addresses
  uint32_t addresses[NETDB_MAX_ADDRESSES];  // network byte order
};

struct NETDB_NET {
  char name[261];
  uint32_t net;  // network byte order
};

// 1 with the host filled, or 0. *error (may be null) gets a Winsock code:
// 11001 not found, 11002 temporary failure, 11003 unrecoverable, 11004 no
// address of the asked family.
int netdb_gethostbyname(const char* name, NETDB_HOST* host, int* error);
int netdb_gethostbyaddr(const void* address, int length, int family, NETDB_HOST* host);
// The first line of the networks file naming the network, or none. The
// entry is the calling thread's own.
NETDB_NET* netdb_getnetbyname(const char* name);

// True when the text is a usable host name: 1 to 255 characters, each a
// letter, a digit, '.', '-', '_' or '/'.
bool netdb_name_ok(const char* name);

// Test seam: replaces the system lookups (null restores them). The byname
// hook returns 1 or 0 and sets *error as netdb_gethostbyname does.
struct NETDB_OPS {
  int (*byname)(const char* name, NETDB_HOST* host, int* error);
  int (*byaddr)(uint32_t address, NETDB_HOST* host);
};
void netdb_set_ops(const NETDB_OPS* ops);

// ---- thissystem.cc: this host ------------------------------------------

// This host is every interface address (aliases included), all of
// 127.0.0.0/8 and 0.0.0.0.
int thissystem_addr(uint32_t address);
int thissystem_local_peer(int socket);
// Whether the local TCP peer of the socket may command this daemon: its
// socket belongs to root or to the daemon's own (effective) user. *uid gets
// the owner, -1 when it cannot be found (the peer has gone already), which
// is not trusted.
bool thissystem_trusted_peer(int socket, long* uid);
int thissystem(const char* name, int refresh);
int getmyFQDN(char* buffer, size_t size);
// The test of host sections of the configuration files (the default of
// config_set_this_system_test): thissystem(name, 0) == 1.
bool thissystem_config_test(const char* name);
// Puts thissystem_config_test back as the test of host sections.
void thissystem_init();

// ---- whitespace helpers --------------------------------------------------

char* skip_white(const char* text);
char* trim_white(char* text);

}  // namespace ostrel
