// The dotted-quad text of an IPv4 address, as inet_ntop writes it, made
// without the printf machinery: a new connection writes several (its rule
// query, its statistics line, the text of its destination).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

// Writes the address (network byte order) into text, which holds at least
// INET_ADDRSTRLEN bytes, with its terminating NUL; returns its length.
size_t dotted_quad(uint32_t address, char* text);

// The same text as a string.
std::string dotted_quad_string(uint32_t address);

}  // namespace ostrel
