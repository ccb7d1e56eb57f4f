// Fuzzes the readers of rulekeeper's own files through the same routines
// the program uses: fledgels (unit names), ostrel.brool (the managing
// unit's name), gateway.sig (the signature line) and the signature digest
// of gateway.cf over the line reader.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "remote/rulekeeper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size == 0 || size > 16384) return 0;
  void* text = const_cast<uint8_t*>(data);
  FILE* f = fmemopen(text, size, "r");
  if (f == nullptr) return 0;
  char name[257];
  int units = 0;
  while (fledgels_next_unit(f, name)) {
    size_t n = strlen(name);
    if (n == 0 || n > 256 || name[0] == '#' || strpbrk(name, " \t\n:") != nullptr) __builtin_trap();
    if (++units > 100000) __builtin_trap();
  }
  fclose(f);

  f = fmemopen(text, size, "r");
  char word[66];
  if (f != nullptr) {
    if (brool_first_word(f, word) && (strlen(word) == 0 || strlen(word) > 65)) __builtin_trap();
    fclose(f);
  }

  char digest[33];
  f = fmemopen(text, size, "r");
  if (f == nullptr) return 0;
  if (!config_signature_stream(f, digest) || strlen(digest) != 32) __builtin_trap();
  fclose(f);
  f = fmemopen(text, size, "r");
  if (f == nullptr) return 0;
  bool match = signature_stream_matches(f, digest);
  fclose(f);
  // Only a first line of exactly the 32 digits matches.
  if (match && (size < 32 || memcmp(data, digest, 32) != 0)) __builtin_trap();
  return 0;
}
