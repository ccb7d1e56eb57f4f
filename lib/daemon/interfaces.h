// The host's network interfaces as the daemon library lists them: the
// registry's interface bindings, one entry per card, ending with the
// loopback entry "lo0"; cached for 2 seconds.
#pragma once

#include <netinet/in.h>

#include <cstdint>

namespace ostrel {

struct TR_ENDPOINT;

// One interface (BSD layout, 32 bytes): the name (an alias is "name:n")
// and an IPv4 socket address whose address lies at byte 20.
struct ifreq {
  char name[16];
  sockaddr_in addr;
};
static_assert(sizeof(ifreq) == 32, "ifreq is 32 bytes");

// Length in bytes (in: room, out: bytes used) and the entries.
struct ifconf {
  int length;
  ifreq* req;
};

// Room callers pass: 64 entries.
constexpr int IFCONF_BYTES = 2048;

// Codes of GetCardIfreq.
constexpr int CARD_ADDRESS = 1;
constexpr int CARD_MASK = 2;
constexpr int CARD_GATEWAY = 3;

int NTGetInterfaceList(ifconf* conf);
int GetCardIfreq(int code, const char* card, ifreq* req);
int getinterfacelist(ifconf* conf);
// For a reader that keeps its own copy of the list (conf, room bytes at
// conf->req) with the version it copied (*version, 0 at first): the list
// is copied into conf, and *version set, only when it is not the one the
// copy holds. -1 (and *version 0) when the list cannot be read.
int getinterfacelist_since(ifconf* conf, int room, uint64_t* version);
// Address of the named interface (network byte order), or 0xFFFFFFFF with
// EINVAL.
uint32_t ifaddr(const char* name);
// An allocated array (free with free) of the non-zero interface addresses.
int ifaddrlist(uint32_t** addresses);
int tr_endpoint_ifname(TR_ENDPOINT* endpoint);

// The interface requests of the UNIX ioctl interface.
constexpr unsigned long UNIX_SIOCGIFCONF = 0xC0086924ul;
constexpr unsigned long UNIX_SIOCGIFADDR = 0xC0206921ul;
constexpr unsigned long UNIX_SIOCGIFNETMASK = 0xC0206925ul;
int UnixNetworkIoctl(unsigned long command, void* argument);

// Test seam: forget the cached list and the held one.
void interfaces_reset();
// Test and fuzzing seam: reads the list once, now, and from then on every
// reader (ifaddr, getinterfacelist, NTGetInterfaceList) is answered from
// that copy instead of the registry. -1 when the list cannot be read (the
// readers then keep reading the registry).
int interfaces_hold_list();
// Number of times the list was read from the registry (for the cache test).
unsigned long interfaces_refresh_count();

}  // namespace ostrel
