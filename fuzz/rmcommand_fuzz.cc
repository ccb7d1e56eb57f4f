// Fuzzes the payload parser of the remote-management commands: the first
// byte is the letter, the rest its payload. Lengths the parser accepts must
// stay inside the payload and the limits of each letter.
#include <cstddef>
#include <cstdint>

#include "remote/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size < 1) return 0;
  const uint8_t* payload = data + 1;
  size_t length = size - 1;
  RM_COMMAND c;
  RM_PARSE r = rm_parse_command(static_cast<char>(data[0]), payload, length, &c);
  if (r != RM_PARSE_OK) return 0;
  if (c.data != nullptr && (c.data < payload || c.data + c.data_length > payload + length)) __builtin_trap();
  switch (c.letter) {
    case 'C':
    case 'G':
      if (c.data_length >= RM_NAME_MAX || !rm_check_name(c.data, c.data_length)) __builtin_trap();
      break;
    case 'E':
      if (c.count < 0 || c.count > RM_COUNT_MAX || length != RM_NUMBER) __builtin_trap();
      break;
    case 'F':
      if (c.count < 0 || static_cast<size_t>(c.count) > c.data_length) __builtin_trap();
      break;
    case 'H':
      if (length < 2 * RM_NUMBER) __builtin_trap();
      break;
    default:
      break;
  }
  if (c.data_length > 0) {
    volatile uint8_t sink = c.data[c.data_length - 1];
    (void)sink;
  }
  return 0;
}
