// The output interpreter.
//
// Text is handed to the console in runs: the bytes between two control
// sequences (or tabs) are written with one pass over the console calls,
// and the console cursor is placed only when a sequence or a tab has moved
// the tracked position. The tracked position follows every byte by the
// rules of a character terminal, so that the cursor commands (which move
// relative to it) land where the user sees the cursor.
#include "emulation/console/zt_interp.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/base/error.h"
#include "platform/console/console.h"

namespace ostrel::zantty {
namespace {

// ANSI colour c (red 1, green 2, blue 4) to the console's colour bits
// (blue 1, green 2, red 4).
constexpr WORD kColour[8] = {0x0, 0x4, 0x2, 0x6, 0x1, 0x5, 0x3, 0x7};

constexpr size_t kWideChunk = 4096;
constexpr WCHAR kReplacement = 0xFFFD;

int clamp_parameter(unsigned v, int high) { return v == 0 ? 1 : std::min<int>(static_cast<int>(v), high); }

WORD exchange_halves(WORD a) { return static_cast<WORD>((a & 0xFF00u) | ((a & 0x0Fu) << 4) | ((a & 0xF0u) >> 4)); }

}  // namespace

OutputInterpreter::OutputInterpreter(ConsoleScreen* screen, bool verbose, FILE* verbose_out)
    : screen_(screen), verbose_(verbose), verbose_out_(verbose_out ? verbose_out : stdout) {}

bool OutputInterpreter::verbose_from_environment() { return getenv("ZRDEBUG") != nullptr; }

void OutputInterpreter::start() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (screen_->GetConsoleScreenBufferInfo(&info)) {
    column_ = info.dwCursorPosition.X + 1;
    row_ = info.dwCursorPosition.Y + 1;
    columns_ = std::max<int>(info.dwSize.X, 1);
    rows_ = std::max<int>(info.dwSize.Y, 1);
    start_attribute_ = info.wAttributes;
  } else {
    start_attribute_ = 7;
  }
  attribute_ = shown_attribute_ = start_attribute_;
  reverse_ = false;
  saved_column_ = column_;
  saved_row_ = row_;
  CONSOLE_CURSOR_INFO cursor;
  if (screen_->GetConsoleCursorInfo(&cursor)) start_cursor_ = cursor;
  mode_ = 0x3;
  screen_->SetConsoleMode(mode_);
  utf8_ = screen_->GetConsoleOutputCP() == CP_UTF8;
  need_ = 0;
  state_ = State::kText;
  clear_parameters();
  private_ = false;
  place_cursor_ = false;
}

// What the interpretation draws reaches the terminal in one write at its
// end.
long OutputInterpreter::interpret(const char* data, size_t length) {
  bool held = screen_->HoldDrawing(TRUE) != FALSE;
  long result = interpret_held(data, length);
  if (held && !screen_->HoldDrawing(FALSE)) result = -1;
  return result;
}

long OutputInterpreter::interpret_held(const char* data, size_t length) {
  bool ok = true;
  run_start_ = 0;
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    switch (state_) {
      case State::kText:
        if (b == 0x1B || (b == 0x9B && !utf8_)) {
          if (!flush_run(data, i)) ok = false;
          place_cursor_ = true;
          sequence_column_ = column_;
          sequence_row_ = row_;
          run_start_ = i + 1;
          clear_parameters();
          state_ = b == 0x1B ? State::kEscape : State::kSequence;
        } else {
          text_byte(b, data, i, &ok);
        }
        break;
      case State::kEscape:
        if (b == '[') {
          state_ = State::kSequence;
          clear_parameters();
          run_start_ = i + 1;
          break;
        }
        if (b >= 0x20 && b <= 0x7E) {
          // An escape sequence of another kind (a character set, keypad
          // mode, saved cursor): its intermediate bytes (0x20..0x2F) and
          // its final byte are taken without effect, never shown.
          if (b >= 0x30) end_sequence();
          run_start_ = i + 1;
          break;
        }
        // Not a sequence: the ESC and this byte are text. The ESC joins
        // the run when it came in this data, else it is written alone.
        state_ = State::kText;
        if (place_cursor_ && !place_cursor()) ok = false;
        place_cursor_ = false;
        if (i > 0) {
          run_start_ = i - 1;
        } else if (!write_run("\x1b", 1)) {
          ok = false;
        }
        text_byte(0x1B, data, i, &ok);
        text_byte(b == 0x1B || b == 0x9B ? 0x20 : b, data, i, &ok);
        break;
      case State::kSequence:
        if (b == '=') {
          clear_parameters();
          private_ = true;
          state_ = State::kPrivate;
          run_start_ = i + 1;
          break;
        }
        [[fallthrough]];
      case State::kPrivate:
        if (b >= '0' && b <= '9') {
          params_[count_] = static_cast<uint16_t>(params_[count_] * 10 + (b - '0'));
          digit_seen_ = true;
        } else if ((b >= 0x20 && b <= 0x2F) || b == ':' || (b >= '<' && b <= '?')) {
          // Intermediate bytes and the markers of other terminals' private
          // sequences ("ESC [ ? 25 l"): the sequence is not one of ours and
          // is taken to its final byte without effect.
          foreign_ = true;
        } else {
          close_parameter(b == ';');
          if (b != ';') {
            state_ = State::kText;
            if (foreign_) {
              private_ = false;
            } else if (private_) {
              private_ = false;
              int r = private_command(static_cast<char>(b));
              if (verbose_ && r != 0) fprintf(verbose_out_, "mod_cmd() returned %d.\n", r);
            } else {
              int r = standard_command(static_cast<char>(b));
              if (verbose_ && r != 0) fprintf(verbose_out_, "iso_cmd() returned %d\n", r);
            }
            end_sequence();
          }
        }
        run_start_ = i + 1;
        break;
    }
  }
  if (state_ == State::kText && !flush_run(data, length)) ok = false;
  return ok ? static_cast<long>(length) : -1;
}

// Back to text after a sequence: the console cursor is placed before the
// next text only when the sequence moved the tracked position (so that a
// colour change keeps the cursor waiting in the last column).
void OutputInterpreter::end_sequence() {
  state_ = State::kText;
  if (column_ == sequence_column_ && row_ == sequence_row_) place_cursor_ = false;
}

// A byte of text at data[at] (which the pending run holds): the tracked
// position follows it. A tab ends the run without being written.
void OutputInterpreter::text_byte(unsigned char b, const char* data, size_t at, bool* ok) {
  if (place_cursor_) {
    if (!place_cursor()) *ok = false;
    place_cursor_ = false;
  }
  switch (b) {
    case 7:
      break;
    case 8:
      wrap_pending_ = false;
      if (column_ > 1) --column_;
      break;
    case 9:
      if (!flush_run(data, at)) *ok = false;
      // Tab stops at columns 1, 9, 17, ...; none beyond the last column.
      wrap_pending_ = false;
      column_ = std::min(column_ + 8 - ((column_ - 1) % 8), columns_);
      place_cursor_ = true;
      run_start_ = at + 1;
      break;
    case 10:
      wrap_pending_ = false;
      if (row_ < rows_) ++row_;
      break;
    case 13:
      wrap_pending_ = false;
      column_ = 1;
      break;
    default:
      if (utf8_ && (b & 0xC0) == 0x80) break;  // within a character
      // As on a terminal, a character in the last column leaves the cursor
      // there; the next one goes to the start of the next row.
      if (wrap_pending_) {
        wrap_pending_ = false;
        if (row_ < rows_) ++row_;
        column_ = 1;
      }
      if (column_ < columns_) {
        ++column_;
      } else if (mode_ & 0x2) {
        wrap_pending_ = true;
      }
  }
}

void OutputInterpreter::clear_parameters() {
  foreign_ = false;
  params_[0] = params_[1] = params_[2] = 0;
  count_ = 0;
  digit_seen_ = false;
  after_separator_ = false;
}

// Ends the parameter being read: one with digits, or one that a ';' ends
// or began, counts (an empty one as 0); at most two are counted.
void OutputInterpreter::close_parameter(bool separator) {
  if (digit_seen_ || separator || after_separator_) {
    digit_seen_ = false;
    if (count_ < 2) ++count_;
  }
  after_separator_ = separator;
}

// Writes data[run_start_, end) when it is not empty.
bool OutputInterpreter::flush_run(const char* data, size_t end) {
  if (end <= run_start_) return true;
  bool ok = write_run(data + run_start_, end - run_start_);
  run_start_ = end;
  return ok;
}

bool OutputInterpreter::place_cursor() {
  wrap_pending_ = false;
  return screen_->SetConsoleCursorPosition(
             {static_cast<SHORT>(column_ - 1), static_cast<SHORT>(row_ - 1)}) != FALSE;
}

// A run of text at the console's cursor, in the terminal's character set
// (decode). Newline moves one
// row down keeping the column (scrolling the window at its bottom row),
// carriage return goes to column 0, everything else is written.
bool OutputInterpreter::write_run(const char* data, size_t length) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!screen_->GetConsoleScreenBufferInfo(&info)) return false;
  // The terminal may have been resized since start-up.
  columns_ = std::max<int>(info.dwSize.X, 1);
  rows_ = std::max<int>(info.dwSize.Y, 1);
  column_ = std::min(column_, columns_);
  row_ = std::min(row_, rows_);
  saved_column_ = std::min(saved_column_, columns_);
  saved_row_ = std::min(saved_row_, rows_);

  WCHAR wide[kWideChunk];
  size_t pending = 0;
  bool cursor_known = true;
  COORD cursor = info.dwCursorPosition;
  auto write_pending = [&]() {
    if (pending == 0) return true;
    DWORD written = 0;
    BOOL r = screen_->WriteConsoleW(wide, static_cast<DWORD>(pending), &written);
    pending = 0;
    cursor_known = false;
    return r != FALSE;
  };
  for (size_t i = 0; i < length; ++i) {
    const unsigned char b = static_cast<unsigned char>(data[i]);
    if (b != '\n' && b != '\r') {
      WCHAR c[2];
      int n = decode(b, c);
      for (int k = 0; k < n; ++k) {
        if (pending == kWideChunk && !write_pending()) return false;
        wide[pending++] = c[k];
      }
      continue;
    }
    // A line end within a character: the character was cut short.
    if (need_ > 0) {
      need_ = 0;
      if (pending == kWideChunk && !write_pending()) return false;
      wide[pending++] = kReplacement;
    }
    if (!write_pending()) return false;
    if (!cursor_known) {
      if (!screen_->GetConsoleScreenBufferInfo(&info)) return false;
      cursor = info.dwCursorPosition;
      cursor_known = true;
    }
    if (b == '\r') {
      cursor.X = 0;
      if (!screen_->SetConsoleCursorPosition(cursor)) return false;
    } else if (cursor.Y < info.srWindow.Bottom) {
      ++cursor.Y;
      if (!screen_->SetConsoleCursorPosition(cursor)) return false;
    } else if (info.srWindow.Bottom > info.srWindow.Top) {
      // The window's rows from its second on move up one; the freed bottom
      // row is blank in the current attribute.
      SMALL_RECT rows = {info.srWindow.Left, static_cast<SHORT>(info.srWindow.Top + 1), info.srWindow.Right,
                         info.srWindow.Bottom};
      CHAR_INFO blank;
      blank.Char.UnicodeChar = u' ';
      blank.Attributes = info.wAttributes;
      if (!screen_->ScrollConsoleScreenBuffer(&rows, nullptr, {info.srWindow.Left, info.srWindow.Top}, &blank))
        return false;
    } else {
      // A window of one row has nothing to move up: the row is blanked.
      DWORD done;
      DWORD width = static_cast<DWORD>(info.srWindow.Right - info.srWindow.Left + 1);
      COORD left = {info.srWindow.Left, info.srWindow.Top};
      if (!screen_->FillConsoleOutputCharacterA(' ', width, left, &done) ||
          !screen_->FillConsoleOutputAttribute(info.wAttributes, width, left, &done))
        return false;
    }
  }
  return write_pending();
}

// The characters that byte b completes (0, 1 or 2: a character cut short
// by b, and b's own). Latin-1: b itself. UTF-8: a character whose bytes
// are wrong (a stray continuation, a lead byte no character has, an
// overlong form, a surrogate, or one beyond 16 bits, which a cell cannot
// hold) is the replacement character.
int OutputInterpreter::decode(unsigned char b, WCHAR out[2]) {
  if (!utf8_) {
    out[0] = b;
    return 1;
  }
  int n = 0;
  if (need_ > 0) {
    if ((b & 0xC0) == 0x80) {
      code_ = (code_ << 6) | (b & 0x3Fu);
      if (--need_ > 0) return 0;
      static const uint32_t kLeast[4] = {0, 0, 0x80, 0x800};
      bool ok = length_ <= 3 && code_ >= kLeast[length_] && (code_ < 0xD800 || code_ > 0xDFFF);
      out[0] = ok ? static_cast<WCHAR>(code_) : kReplacement;
      return 1;
    }
    need_ = 0;
    out[n++] = kReplacement;
  }
  if (b < 0x80) {
    out[n++] = b;
  } else if (b >= 0xC2 && b <= 0xF4) {
    length_ = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    need_ = length_ - 1;
    code_ = b & (0x7Fu >> length_);
  } else {
    out[n++] = kReplacement;
  }
  return n;
}

int OutputInterpreter::standard_command(char final) {
  const unsigned n = params_[0];
  const int count = n == 0 ? 1 : static_cast<int>(n);
  bool failed = false;
  switch (final) {
    case 'A':
      row_ -= std::min(count, row_ - 1);
      break;
    case 'B':
      row_ += std::min(count, rows_ - row_);
      break;
    case 'C':
      column_ += std::min(count, columns_ - column_);
      break;
    case 'D':
      column_ -= std::min(count, column_ - 1);
      break;
    case 'H':
    case 'f':
      row_ = clamp_parameter(params_[0], rows_);
      column_ = clamp_parameter(params_[1], columns_);
      break;
    case 'J':
      if (n == 2) {
        DWORD done;
        DWORD cells = static_cast<DWORD>(rows_) * static_cast<DWORD>(columns_);
        failed = !screen_->FillConsoleOutputCharacterA(' ', cells, {0, 0}, &done) ||
                 !screen_->FillConsoleOutputAttribute(start_attribute_, cells, {0, 0}, &done);
        row_ = column_ = 1;
      } else if (verbose_) {
        show_literal(final, false);
      }
      return failed ? 1 : 0;
    case 'K':
      if (n == 0) {
        DWORD done;
        DWORD cells = static_cast<DWORD>(columns_ - column_ + 1);
        COORD at = {static_cast<SHORT>(column_ - 1), static_cast<SHORT>(row_ - 1)};
        failed = !screen_->FillConsoleOutputCharacterA(' ', cells, at, &done) ||
                 !screen_->FillConsoleOutputAttribute(start_attribute_, cells, at, &done);
      }
      return failed ? 1 : 0;
    case 'm': {
      if (count_ == 0) {
        rendition(0);
      } else {
        for (int k = 0; k < count_; ++k) rendition(params_[k]);
      }
      WORD show = reverse_ ? exchange_halves(attribute_) : attribute_;
      if (show != shown_attribute_) {
        if (!screen_->SetConsoleTextAttribute(show)) return 1;
        shown_attribute_ = show;
      }
      return 0;
    }
    default:
      return 0;
  }
  return place_cursor() ? 0 : 1;
}

void OutputInterpreter::rendition(unsigned value) {
  if (value == 0) {
    attribute_ = start_attribute_;
    reverse_ = false;
  } else if (value == 7) {
    reverse_ = true;
  } else if (value == 27) {
    reverse_ = false;
  } else if (value >= 30 && value <= 37) {
    attribute_ = static_cast<WORD>((attribute_ & ~0x0Fu) | kColour[value - 30]);
  } else if (value == 39) {
    attribute_ = static_cast<WORD>((attribute_ & ~0x0Fu) | (start_attribute_ & 0x0Fu));
  } else if (value >= 40 && value <= 47) {
    attribute_ = static_cast<WORD>((attribute_ & ~0xF0u) | (kColour[value - 40] << 4));
  } else if (value == 49) {
    attribute_ = static_cast<WORD>((attribute_ & ~0xF0u) | (start_attribute_ & 0xF0u));
  }
}

int OutputInterpreter::private_command(char final) {
  switch (final) {
    case 'h':
    case 'l': {
      if (count_ != 1 || params_[0] != 7) return 0;
      DWORD want = final == 'h' ? (mode_ | 0x2u) : (mode_ & ~0x2u);
      if (want == mode_) return 0;
      if (!screen_->SetConsoleMode(want)) return -1;
      mode_ = want;
      return 0;
    }
    case 'r':
      return screen_->SetConsoleCursorInfo(&start_cursor_) ? 0 : 1;
    case 's':
      saved_column_ = column_;
      saved_row_ = row_;
      return 0;
    case 't': {
      CONSOLE_CURSOR_INFO hidden = {100, FALSE};
      return screen_->SetConsoleCursorInfo(&hidden) ? 0 : 1;
    }
    case 'u':
      column_ = saved_column_;
      row_ = saved_row_;
      return 0;
    case 'v': {
      CONSOLE_CURSOR_INFO visible = {100, TRUE};
      return screen_->SetConsoleCursorInfo(&visible) ? 0 : 1;
    }
    default:
      if (verbose_) show_literal(final, true);
      return -1;
  }
}

// The sequence as it came, as text: ESC '[' ('='), each counted parameter
// followed by ';', the final byte.
void OutputInterpreter::show_literal(char final, bool private_sequence) {
  std::string text = private_sequence ? "\x1b[=" : "\x1b[";
  for (int k = 0; k < count_; ++k) text += std::to_string(params_[k]) + ";";
  text += final;
  write_run(text.data(), text.size());
}

}  // namespace ostrel::zantty
