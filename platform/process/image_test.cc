#include "platform/process/image.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ostrel {
namespace {

std::vector<char> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool needs(const std::vector<char>& bytes, const char* library) {
  return image_needs_library(
      [&bytes](uint64_t offset, void* buffer, size_t size) {
        if (offset > bytes.size() || bytes.size() - offset < size) return false;
        memcpy(buffer, bytes.data() + offset, size);
        return true;
      },
      library);
}

// The host's shell needs the C library and nothing of the runtime; a name
// that only begins like a needed one is not it.
TEST(Image, NeededLibrariesOfAProgram) {
  EXPECT_TRUE(program_needs_library("/bin/sh", "libc.so.6"));
  EXPECT_FALSE(program_needs_library("/bin/sh", "libzanc.so"));
  EXPECT_FALSE(program_needs_library("/bin/sh", "libc.so"));
  EXPECT_FALSE(program_needs_library("/no/such/program", "libc.so.6"));
}

// A needed library named by its path counts by its last part, whole.
TEST(Image, ANeededPathNamesItsLastPart) {
  std::vector<char> sh = file_bytes("/bin/sh");
  EXPECT_FALSE(needs(sh, "c.so.6"));
  // "libc.so.6" becomes the path "li/c.so.6".
  const std::string name("libc.so.6", 10);
  std::vector<char> path = sh;
  size_t changed = 0;
  for (auto at = std::search(path.begin(), path.end(), name.begin(), name.end()); at != path.end();
       at = std::search(at + 1, path.end(), name.begin(), name.end())) {
    at[2] = '/';
    ++changed;
  }
  ASSERT_GT(changed, 0u);
  EXPECT_TRUE(needs(path, "c.so.6"));
  EXPECT_FALSE(needs(path, "libc.so.6"));
  EXPECT_FALSE(needs(path, "so.6"));
}

// What is no whole ELF program names nothing: a script, the first bytes of
// a program, a program whose string table offset points past its end.
TEST(Image, DamagedImagesNameNothing) {
  std::vector<char> sh = file_bytes("/bin/sh");
  ASSERT_GT(sh.size(), 4096u);
  EXPECT_TRUE(needs(sh, "libc.so.6"));
  EXPECT_FALSE(needs(std::vector<char>{'#', '!', '/', 'b', 'i', 'n'}, "libc.so.6"));
  EXPECT_FALSE(needs(std::vector<char>(sh.begin(), sh.begin() + 64), "libc.so.6"));
  // The string table moved far beyond the loaded segments.
  std::vector<char> broken = sh;
  Elf64_Ehdr header;
  memcpy(&header, broken.data(), sizeof header);
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr p;
    memcpy(&p, broken.data() + header.e_phoff + i * sizeof p, sizeof p);
    if (p.p_type != PT_DYNAMIC) continue;
    for (uint64_t at = p.p_offset; at + sizeof(Elf64_Dyn) <= p.p_offset + p.p_filesz; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d;
      memcpy(&d, broken.data() + at, sizeof d);
      if (d.d_tag == DT_STRTAB) d.d_un.d_ptr = 0x7FFFFFFFFFFF0000ull;
      memcpy(broken.data() + at, &d, sizeof d);
    }
  }
  EXPECT_FALSE(needs(broken, "libc.so.6"));
}

}  // namespace
}  // namespace ostrel
