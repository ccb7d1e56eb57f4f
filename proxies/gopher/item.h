// Gopher menu items, menu lines and the selector encoding that makes every
// item the proxy hands out point back at the proxy.
//
// An encoded selector carries "Hushburrow{" + type + selector + "}" + host +
// ":" + port, run through a chained byte substitution keyed by a byte of the
// client's IPv4 address and packed two bytes to three characters of a
// 41-character alphabet. It is not a secret (the client can compute it):
// every decoded destination is still checked by the control daemon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

constexpr size_t ITEM_DISPLAY_MAX = 80;
constexpr size_t ITEM_SELECTOR_MAX = 2048;
constexpr size_t ITEM_HOST_MAX = 256;
constexpr size_t ITEM_PLUS_MAX = 128;

struct GOPHER_ITEM {
  char type;
  int port;
  char host[ITEM_HOST_MAX + 1];
  unsigned char host_flag;  // cleared whenever the host is set
  char display[ITEM_DISPLAY_MAX + 1];
  char selector[ITEM_SELECTOR_MAX + 1];
  char plus[ITEM_PLUS_MAX + 1];
};

constexpr const char* SELECTOR_PREFIX = "Hushburrow{";
constexpr size_t SELECTOR_PREFIX_LENGTH = 11;
// Buffer of the encoding: a plain text of half of it less one or more does
// not pack.
constexpr int SELECTOR_BUFFER = 2048;

void item_init(GOPHER_ITEM* item);
void item_set_host(GOPHER_ITEM* item, const char* host);
// 1, or 0 when the line has fewer than three tabs.
int item_parse(const char* line, GOPHER_ITEM* item);
// "%c%s\t%s\t%s\t%d%s%s\r\n"; the Gopher+ field only when asked and present.
std::string item_format(const GOPHER_ITEM* item, bool with_plus);
void item_log(const GOPHER_ITEM* item);

// The key byte's chain start for a key word (IPv4 address, network order).
int selector_chain_start(uint32_t key);
// In place over text (a NUL-terminated string in a buffer of size bytes).
int selector_transform(char* text, int size, uint32_t key, int encode);
int selector_pack(char* text, int size);
int selector_unpack(char* text);

// 1 when the item was rewritten to point at proxy_host:proxy_port.
int item_encode_selector(GOPHER_ITEM* item, const char* proxy_host, int proxy_port, uint32_t key);
// 1 with the request's type, selector (and search words), host and port
// filled from its encoded selector; 0 when it is not one made for this key.
int request_decode_selector(GOPHER_ITEM* request, uint32_t key);

// In place: 7 "G", 9 "T", 10 "N", 13 "R", anything else outside 32-126 "@".
void printable_for_log(char* text);

// Types of a server's menu items that the proxy passes on (rewritten).
bool item_type_relayed(char type);

}  // namespace ostrel
