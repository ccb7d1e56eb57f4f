// The NEEDED entries of an ELF program: the program headers give the
// dynamic segment and the loaded segments; the dynamic entries give the
// string table's address (mapped back to a file offset through the loaded
// segment that holds it) and each needed name's offset in it. Every count
// and offset is checked before it is used: the file is any file.
#include "platform/process/image.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace ostrel {
namespace {

constexpr uint16_t kMaxProgramHeaders = 256;
constexpr uint64_t kMaxDynamicEntries = 4096;
constexpr size_t kMaxName = 256;

// The file offset of a virtual address inside a loaded segment.
bool file_offset(const std::vector<Elf64_Phdr>& loads, uint64_t address, uint64_t* offset) {
  for (const Elf64_Phdr& p : loads) {
    if (address >= p.p_vaddr && address - p.p_vaddr < p.p_filesz) {
      *offset = p.p_offset + (address - p.p_vaddr);
      return true;
    }
  }
  return false;
}

}  // namespace

bool image_needs_library(const ImageReader& read, const char* library) {
  if (!library || !*library) return false;
  Elf64_Ehdr header;
  if (!read(0, &header, sizeof header)) return false;
  if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
      header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr) ||
      header.e_phnum == 0 || header.e_phnum > kMaxProgramHeaders)
    return false;
  std::vector<Elf64_Phdr> loads;
  Elf64_Phdr dynamic = {};
  bool has_dynamic = false;
  for (uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr p;
    if (!read(header.e_phoff + static_cast<uint64_t>(i) * sizeof p, &p, sizeof p)) return false;
    if (p.p_type == PT_LOAD) loads.push_back(p);
    if (p.p_type == PT_DYNAMIC && !has_dynamic) {
      dynamic = p;
      has_dynamic = true;
    }
  }
  if (!has_dynamic) return false;
  uint64_t entries = dynamic.p_filesz / sizeof(Elf64_Dyn);
  if (entries > kMaxDynamicEntries) entries = kMaxDynamicEntries;
  std::vector<uint64_t> needed;
  uint64_t strtab = 0, strsz = 0;
  bool has_strtab = false;
  for (uint64_t i = 0; i < entries; ++i) {
    Elf64_Dyn d;
    if (!read(dynamic.p_offset + i * sizeof d, &d, sizeof d)) return false;
    if (d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_NEEDED) needed.push_back(d.d_un.d_val);
    if (d.d_tag == DT_STRTAB) {
      strtab = d.d_un.d_ptr;
      has_strtab = true;
    }
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
  }
  uint64_t table = 0;
  if (!has_strtab || needed.empty() || !file_offset(loads, strtab, &table)) return false;
  size_t length = strlen(library);
  if (length >= kMaxName) return false;
  char name[kMaxName + 1];
  for (uint64_t at : needed) {
    // The name and its ending zero inside the table: the library's name,
    // or a whole path whose last part it is.
    if (at >= strsz) continue;
    size_t room = strsz - at < kMaxName + 1 ? static_cast<size_t>(strsz - at) : kMaxName + 1;
    if (!read(table + at, name, room)) continue;
    const char* end = static_cast<const char*>(memchr(name, '\0', room));
    if (!end) continue;
    size_t size = static_cast<size_t>(end - name);
    if (size < length || memcmp(end - length, library, length) != 0) continue;
    if (size == length || end[-static_cast<ptrdiff_t>(length) - 1] == '/') return true;
  }
  return false;
}

bool program_needs_library(const char* host_path, const char* library) {
  int fd = open(host_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool needs = image_needs_library(
      [fd](uint64_t offset, void* buffer, size_t size) {
        if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
        return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
      },
      library);
  close(fd);
  return needs;
}

}  // namespace ostrel
