// Connection information: the record that describes one proxied
// connection (client, the firewall address it reached, the real
// destination), its destination chosen by a proxy, the transparency lookup
// at the driver and the outbound connect that never reaches this host.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace ostrel {

struct TR_INTERFACE;
struct ADDRSPEC;

struct TR_ENDPOINT {
  sockaddr_in address;        // family, port and address in network byte order
  char* hostname;             // owned, or dotted below, or none
  char ifname[16];            // interface name, NUL-terminated
  uint32_t ifaddr;            // interface address, network byte order; 0 unknown
  TR_INTERFACE* interface;    // interfaces.cf entry consulted; borrowed
  ADDRSPEC* spec;             // address specification that matched; borrowed
  // The address as text where it serves as the name (no name found for
  // it): hostname then points here and nothing is allocated for it.
  char dotted[16];
};

// Frees an endpoint's name (none when it is the endpoint's dotted text)
// and leaves it without one.
void tr_endpoint_free_name(TR_ENDPOINT* endpoint);

constexpr uint32_t CI_FORWARDED = 0x1;   // destination differs from the address reached
constexpr uint32_t CI_DEST_LOCAL = 0x2;  // destination is an address of this host
constexpr uint32_t CI_ANY_DEST = 0x4;    // queries send a registration
constexpr uint32_t CI_COUNTING = 0x8;    // queries are sent as "Q"

struct CONN_INFO {
  uint32_t flags;
  TR_ENDPOINT source;
  unsigned char reserved[16];  // socket-address layout; the library never fills it
  sockaddr_in local;           // accepted socket's address, then the real destination
  TR_ENDPOINT destination;
};

int tr_get_conn_info(int socket, CONN_INFO* info);
// The same for a socket accepted from a listener that gave it SO_KEEPALIVE
// (LISTENER_KEEPALIVE), which tr_get_conn_info otherwise sets.
int tr_get_conn_info_kept_alive(int socket, CONN_INFO* info);
// The same with the client's address that the accept gave (peer, an IPv4
// address; otherwise, or none, the socket is asked for it), for a socket
// that has SO_KEEPALIVE already.
int tr_get_conn_info_accepted(int socket, const sockaddr_in* peer, CONN_INFO* info);
int tr_set_dest(CONN_INFO* info, const char* host, const char* port);
void tr_free_conn_info(CONN_INFO* info);
void tr_copy_conn_info(CONN_INFO* target, const CONN_INFO* source);
int tr_connect(int socket, const TR_ENDPOINT* destination, const void* reserved);
int connect_nonlocal(int socket, const sockaddr* address, socklen_t length);

// The query record of the transparency lookup; addresses and ports in
// network byte order.
struct REALDEST_QUERY {
  uint8_t protocol;
  uint32_t answer;        // out: the real destination address
  uint16_t local_port;
  uint32_t client_address;
  uint16_t client_port;
  uint32_t local_address;
};

// The device that answers transparency lookups, and its control code.
constexpr const char* VPN_DEVICE_NAME = "\\\\.\\Vpn";
constexpr uint32_t VPN_IOCTL_TRANSPARENCY_LOOKUP = 0xCD142C14u;

int getrealdest(REALDEST_QUERY* query);

// The packet driver's service key: the driver keeps its settings below it,
// so it is there on a unit where the driver was installed and set up.
constexpr const char* VPN_SERVICE_KEY = "SYSTEM\\CurrentControlSet\\Services\\Vpn";

// Whether the unit has the packet driver: its device is served, or its
// service key is in the registry. Without it the proxies work
// non-transparently by design, and its absence is no fault to report.
bool vpn_driver_installed();
// Once at a proxy's start: says at the informational level that no driver
// is installed, when none is. A lookup then falls back quietly; one on a
// unit with the driver (or after this process has reached the device)
// reports the device's absence with message 301.
void tr_note_driver();

// On a unit without the driver, a look that found no device serves the
// lookups of this long (ms) without another look.
constexpr int64_t DEVICE_ABSENT_HOLD_MS = 100;
// Whether a lookup looks at the device's name again: always where the
// driver is known (installed at the start, or reached by this process) or
// no look found it absent (absent_since_ms 0), else once that look is
// DEVICE_ABSENT_HOLD_MS old.
bool conninfo_device_look_due(bool driver_known, int64_t absent_since_ms, int64_t now_ms);

// Switch "report_getsockname_failures" is read once per process, and the
// driver's absence is logged once until the device opens again; tests
// reset them, and what the lookups know of the device.
void conninfo_reset();

}  // namespace ostrel
