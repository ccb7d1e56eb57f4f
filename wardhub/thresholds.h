// Rule thresholds and their alarm, the Ethernet-address check of rule
// locations, and the traceroute starts that an alarm triggers.
#pragma once

#include <cstdint>

#include "wardhub/rules.h"

namespace ostrel {

// Counts one access of a rule with thresholds; source_address (host byte
// order, 0 when unknown) is the address a traceroute goes to.
void count_access(gwthr* list, const char* source, const char* destination, const char* rule_tag,
                  uint32_t source_address);
// Frees the events a threshold list holds.
void free_threshold_events(gwthr* list);
// " 1 minute, 30 seconds" style period text (without the leading blank).
const char* period_text(int seconds, char* out, size_t size);

// Starts "/Velmor/Ostrel/bin/traceroute.exe" with the dotted address unless
// too many run or the address was traced within the interval.
void start_traceroute(uint32_t address);
// Traceroutes running now.
int traceroutes_running();
// Forgets the traced hosts and the settings read (tests).
void traceroute_reset();

// 1 when the Ethernet address of a rule location does not match the ARP
// table (or cannot be checked), 0 when it matches or needs no check.
int check_macaddr(const uint8_t ether[6], const gwloc* location);
int check_macaddr_at(const uint8_t ether[6], uint32_t address, const char* name);
// The Ethernet address of an ARP listing line; false when it has none.
bool parse_arp_line(const char* line, uint8_t out[6]);

}  // namespace ostrel
