// Reads of the packet socket (virtio header, then a frame) as the Linux
// binding turns them into wire-size frames: no segment is larger than its
// IPv4 header says, every segment's IPv4 header checksum verifies, and a
// read finished in place equals the copying path's frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/ndis/ndis_linux.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return 0;
  std::vector<std::vector<uint8_t>> frames;
  ostrel::ndis_linux_finish_frame(data, size, &frames);
  if (frames.size() > 1) {
    // Segments: IPv4 with a header checksum that verifies and a total length
    // that is the segment's.
    for (const auto& f : frames) {
      if (f.size() < 34) abort();
      size_t total = static_cast<size_t>(f[16] << 8 | f[17]);
      if (total != f.size() - 14) abort();
      size_t ihl = (f[14] & 0x0F) * 4u;
      uint32_t sum = 0;
      for (size_t i = 0; i < ihl; i += 2) sum += static_cast<uint32_t>(f[14 + i] << 8 | f[15 + i]);
      while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
      if (sum != 0xFFFF) abort();
    }
  }
  // A read finished in place is the one frame the copying path makes.
  std::vector<uint8_t> copy(data, data + size);
  size_t len = ostrel::ndis_linux_finish_in_place(copy.data(), copy.size());
  if (len != 0) {
    if (frames.size() != 1 || len != size - 10) abort();
    if (std::vector<uint8_t>(copy.begin() + 10, copy.end()) != frames[0]) abort();
  }
  return 0;
}
