// The console server's output interpreter over arbitrary bytes, on a
// screen-buffer fake whose size the first two bytes choose. The input is
// fed in two writes split where the third byte says, so sequences cut
// between writes are reached too; its top bit turns verbose mode on
// (printing to the null device). Every write is taken whole, and the
// tracked and the console cursor stay inside the screen.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "emulation/console/zt_interp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  using namespace ostrel::zantty;
  if (size < 3 || size > 4096) return 0;
  const SHORT columns = static_cast<SHORT>(1 + data[0] % 100);
  const SHORT rows = static_cast<SHORT>(1 + data[1] % 40);
  const char* text = reinterpret_cast<const char*>(data + 3);
  const size_t length = size - 3;
  const size_t split = length == 0 ? 0 : (data[2] & 0x7F) % (length + 1);
  static FILE* null_device = fopen("/dev/null", "w");
  const bool verbose = (data[2] & 0x80) != 0 && null_device != nullptr;

  FakeConsoleScreen screen(columns, rows);
  OutputInterpreter interpreter(&screen, verbose, null_device);
  interpreter.start();
  if (interpreter.interpret(text, split) != static_cast<long>(split)) __builtin_trap();
  if (interpreter.interpret(text + split, length - split) != static_cast<long>(length - split)) __builtin_trap();
  if (interpreter.column() < 1 || interpreter.column() > columns) __builtin_trap();
  if (interpreter.row() < 1 || interpreter.row() > rows) __builtin_trap();
  COORD c = screen.buffer().cursor();
  if (c.X < 0 || c.X >= columns || c.Y < 0 || c.Y >= rows) __builtin_trap();
  return 0;
}
