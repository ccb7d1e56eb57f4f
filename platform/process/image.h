// What a program file says about itself before it runs: the shared
// libraries its ELF dynamic section names as needed. Read through a reader
// of the file's bytes, so the parser runs over a buffer as well as a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace ostrel {

// Gives size bytes of the file at offset; false when they are not all
// there.
using ImageReader = std::function<bool(uint64_t offset, void* buffer, size_t size)>;

// Whether a 64-bit little-endian ELF program names library (a file name
// such as "libzanc.so") in a NEEDED entry of its dynamic section, by itself
// or as the last part of a whole path. A file that is no such program, or
// whose tables point outside it, names none.
bool image_needs_library(const ImageReader& read, const char* library);

// The same for the program file at a host path (false when it cannot be
// read).
bool program_needs_library(const char* host_path, const char* library);

}  // namespace ostrel
