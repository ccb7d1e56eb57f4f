// The output interpreter of the console server: turns the byte stream of a
// character terminal (control characters, ANSI escape sequences and the
// server's private "ESC [ =" sequences) into console calls: text runs,
// cursor moves, clears, scrolling and colour attributes.
//
// The state (parser, parameters, the tracked cursor, attributes, the saved
// cursor, the output mode) is kept across calls, so a sequence may be split
// between two writes. The caller serialises the calls (the console-output
// lock of zt_output.h); the interpreter itself takes no lock.
//
// Text is in the terminal's character set (Latin-1 or UTF-8, as the
// console says). As on a terminal, a character in the last column leaves
// the cursor there until the next character, which goes to the next row.
// Sequences that are not the server's own (other terminals' private
// sequences such as "ESC [ ? 25 l", sequences with intermediate bytes, and
// escape sequences other than CSI) are taken to their final byte without
// effect and never shown.
//
// Parameters: digits build the current one; ';' ends it, also when it is
// empty (an empty parameter counts as 0, as on every terminal: "ESC [ ; 5 H"
// goes to row 1, column 5); the final byte ends one that has digits or
// follows a ';'. At most two parameters are counted; digits after the
// second ';' build a third that no command reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "emulation/console/zt_screen.h"

namespace ostrel::zantty {

class OutputInterpreter {
 public:
  // The interpreter draws on `screen`, which must outlive it. Verbose mode
  // prints the non-zero results of commands on `verbose_out` and shows the
  // ignored clear and private sequences literally; zantty turns it on when
  // the environment holds ZRDEBUG (verbose_from_environment()).
  explicit OutputInterpreter(ConsoleScreen* screen, bool verbose = false, FILE* verbose_out = stdout);

  // Takes the console's state at start-up: the cursor position, the buffer
  // size and the attribute (the start attribute; 7 when the console cannot
  // be read), the cursor shape; sets the output mode to processed output
  // and wrap. The saved cursor position starts at the start position.
  void start();

  // Interprets `length` bytes. Result: length, or -1 when writing a text
  // run failed (the last Win32 error tells why).
  long interpret(const char* data, size_t length);

  static bool verbose_from_environment();

  // The tracked state, for tests: column and row are 1-based.
  int column() const { return column_; }
  int row() const { return row_; }
  WORD attribute() const { return shown_attribute_; }
  WORD start_attribute() const { return start_attribute_; }
  DWORD mode() const { return mode_; }

 private:
  enum class State { kText, kEscape, kSequence, kPrivate };
  long interpret_held(const char* data, size_t length);
  bool write_run(const char* data, size_t length);
  int decode(unsigned char b, WCHAR out[2]);
  bool flush_run(const char* data, size_t end);
  bool place_cursor();
  void text_byte(unsigned char b, const char* data, size_t at, bool* ok);
  void clear_parameters();
  void end_sequence();
  void close_parameter(bool separator);
  int standard_command(char final);
  int private_command(char final);
  void rendition(unsigned value);
  void show_literal(char final, bool private_sequence);

  ConsoleScreen* screen_;
  bool verbose_;
  FILE* verbose_out_;

  State state_ = State::kText;
  uint16_t params_[3] = {0, 0, 0};
  int count_ = 0;
  bool digit_seen_ = false;
  bool after_separator_ = false;
  bool private_ = false;
  bool foreign_ = false;  // a sequence that is not ours: taken without effect
  int sequence_column_ = 1;  // the tracked position where the sequence began
  int sequence_row_ = 1;

  int column_ = 1;
  int row_ = 1;
  int columns_ = 80;
  int rows_ = 24;
  size_t run_start_ = 0;
  bool place_cursor_ = false;
  bool wrap_pending_ = false;  // the cursor waits in the last column

  // The attribute the renditions built, and the one set on the console
  // (the same, with its halves exchanged while reverse video is on).
  WORD attribute_ = 7;
  WORD shown_attribute_ = 7;
  WORD start_attribute_ = 7;
  bool reverse_ = false;
  int saved_column_ = 1;
  int saved_row_ = 1;
  CONSOLE_CURSOR_INFO start_cursor_ = {25, TRUE};
  DWORD mode_ = 0x3;

  // The terminal's character set is UTF-8: a character's bytes are decoded
  // together (also when a write or a run ends inside one), its continuation
  // bytes take no column, and 0x9B is such a byte, not CSI.
  bool utf8_ = false;
  uint32_t code_ = 0;
  int need_ = 0;     // continuation bytes still to come
  int length_ = 0;   // bytes of the character being decoded
};

}  // namespace ostrel::zantty
