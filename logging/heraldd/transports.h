// The transports of the schedule (see dispatch.h for their signature) and
// their settings.
#pragma once

#include <cstdint>
#include <string>

#include "logging/heraldd/notify.h"

namespace ostrel {

bool herald_snmp1(const NOTIFY_LINE& line, const char* priority_name, const char* message);
bool herald_mail(const NOTIFY_LINE& line, const char* priority_name, const char* message);
bool herald_page(const NOTIFY_LINE& line, const char* priority_name, const char* message);
bool herald_audio(const NOTIFY_LINE& line, const char* priority_name, const char* message);
bool herald_client(const NOTIFY_LINE& line, const char* priority_name, const char* message);
// "snmp2" and "fax": always fail.
bool herald_fail(const NOTIFY_LINE& line, const char* priority_name, const char* message);

// The encoded SNMPv1 trap message (without the UDP header).
std::string snmp1_trap_packet(const std::string& community, uint32_t agent_address, uint32_t timeticks,
                              const std::string& message);

// The pager block: STX id CR message CR ETX checksum CR, with id and message
// cut to 248 characters together and control characters made blanks.
std::string pager_block(const std::string& id, const std::string& message);

// Modem settings, read once at start (heraldd.modem_device,
// heraldd.modem_baud; an unknown speed logs 343 and is taken as 9600).
void pager_read_settings();
int pager_baud();

// Forgets the cached interface list and socket of "snmp1" and the first
// failure of "audio" (for tests).
void herald_transports_reset();
void herald_audio_reset();

}  // namespace ostrel
