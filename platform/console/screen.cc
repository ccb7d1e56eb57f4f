// The screen buffer and its drawing.
//
// Every call changes the cells first and then draws the change. The
// drawing keeps track of what the terminal shows: its current rendition
// (drawn_attribute_) and whether its cursor stands on ours. Text at the
// cursor is drawn as it is written; a character in the last column leaves
// the terminal's cursor in a state of its own (terminals wrap late), so the
// cursor is placed again before the next thing drawn. Each call ends with
// the terminal's cursor on the buffer's, where the user sees it.
//
// Whole-width scrolls are drawn as terminal scrolls (inside a scroll region
// when they do not cover the whole screen), so rows that the buffer never
// drew (what the terminal showed before) move with the rest; other moves
// redraw the rows they touch.
#include "platform/console/screen.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/base/error.h"

namespace ostrel {
namespace {

// Console colour bits (blue 1, green 2, red 4) to the SGR colour number
// (red 1, green 2, blue 4).
int sgr_colour(unsigned c) { return static_cast<int>(((c & 1u) << 2) | (c & 2u) | ((c & 4u) >> 2)); }

// Whether the terminal shows `c` in one cell and acts on none of it: C0
// and C1 controls, surrogate halves, zero-width, combining and layout
// characters and the wide ranges do not.
bool drawable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c == 0xAD) return false;                                       // soft hyphen
  if (c >= 0x300 && c < 0x370) return false;                        // combining marks
  if (c >= 0x1100 && c < 0x1200) return false;                       // Hangul jamo (wide)
  if (c >= 0x2000 && c < 0x2010) return false;                       // widths and direction marks
  if (c >= 0x2028 && c < 0x2030) return false;                       // separators, embeddings
  if (c >= 0x2060 && c < 0x2070) return false;                       // invisible operators, isolates
  if (c >= 0x2E80 && c < 0xA4D0) return false;                       // CJK (wide)
  if (c >= 0xAC00 && c < 0xD7A4) return false;                       // Hangul syllables (wide)
  if (c >= 0xD800 && c < 0xE000) return false;                       // surrogates
  if (c >= 0xF900 && c < 0xFB00) return false;                       // CJK compatibility (wide)
  if (c >= 0xFE00 && c < 0xFE70) return false;                       // variation selectors, wide forms
  if (c >= 0xFF00 && c < 0xFF61) return false;                       // full-width forms
  if (c >= 0xFFE0 && c < 0xFFE7) return false;                       // full-width signs
  if (c == 0xFEFF || c >= 0xFFF0) return false;                      // byte-order mark, specials
  return true;
}

void append_utf8(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_glyph(std::string* out, WCHAR c) {
  if (c == 0) {
    out->push_back(' ');
  } else if (drawable(c)) {
    append_utf8(out, c);
  } else {
    out->push_back('?');
  }
}

bool invalid_parameter() {
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

}  // namespace

ScreenBuffer::ScreenBuffer(SHORT columns, SHORT rows, COORD cursor, Drawer drawer)
    : columns_(std::max<SHORT>(columns, 1)),
      rows_(std::max<SHORT>(rows, 1)),
      cells_(static_cast<size_t>(columns_) * rows_),
      cursor_{std::clamp<SHORT>(cursor.X, 0, columns_ - 1), std::clamp<SHORT>(cursor.Y, 0, rows_ - 1)},
      drawer_(std::move(drawer)) {}

void ScreenBuffer::resize(SHORT columns, SHORT rows) {
  columns = std::max<SHORT>(columns, 1);
  rows = std::max<SHORT>(rows, 1);
  if (columns == columns_ && rows == rows_) return;
  std::vector<Cell> cells(static_cast<size_t>(columns) * rows);
  for (SHORT y = 0; y < std::min(rows, rows_); ++y) {
    for (SHORT x = 0; x < std::min(columns, columns_); ++x) cells[static_cast<size_t>(y) * columns + x] = cell(x, y);
  }
  cells_.swap(cells);
  columns_ = columns;
  rows_ = rows;
  cursor_.X = std::min<SHORT>(cursor_.X, columns_ - 1);
  cursor_.Y = std::min<SHORT>(cursor_.Y, rows_ - 1);
  drawn_cursor_known_ = false;
  wrap_pending_ = false;
}

void ScreenBuffer::get_info(CONSOLE_SCREEN_BUFFER_INFO* info) const {
  info->dwSize = {columns_, rows_};
  info->dwCursorPosition = cursor_;
  info->wAttributes = attribute_;
  info->srWindow = {0, 0, static_cast<SHORT>(columns_ - 1), static_cast<SHORT>(rows_ - 1)};
  info->dwMaximumWindowSize = {columns_, rows_};
}

BOOL ScreenBuffer::set_cursor_position(COORD position) {
  if (!inside(position)) return invalid_parameter();
  wrap_pending_ = false;
  if (position.X != cursor_.X || position.Y != cursor_.Y) {
    cursor_ = position;
    drawn_cursor_known_ = false;
  }
  sync_cursor();
  return TRUE;
}

BOOL ScreenBuffer::write(const WCHAR* text, DWORD length, DWORD* written) {
  if (!text && length) return invalid_parameter();
  for (DWORD i = 0; i < length; ++i) {
    WCHAR c = text[i];
    if (!(mode_ & 0x1)) {
      put_char(c);
      continue;
    }
    if (c == u'\b' || c == u'\n' || c == u'\r') wrap_pending_ = false;
    switch (c) {
      case u'\a':
        draw("\a");
        break;
      case u'\b':
        if (cursor_.X > 0) {
          --cursor_.X;
          drawn_cursor_known_ = false;
        }
        break;
      case u'\t':
        do {
          put_char(u' ');
        } while (cursor_.X % 8 != 0 && !wrap_pending_ && !(cursor_.X == columns_ - 1 && !(mode_ & 0x2)));
        break;
      case u'\n':
        cursor_.X = 0;
        line_feed();
        break;
      case u'\r':
        cursor_.X = 0;
        drawn_cursor_known_ = false;
        break;
      default:
        put_char(c);
    }
  }
  sync_cursor();
  if (written) *written = length;
  return TRUE;
}

BOOL ScreenBuffer::write_bytes(const char* text, DWORD length, DWORD* written) {
  if (!text && length) return invalid_parameter();
  std::u16string wide(length, u'\0');
  for (DWORD i = 0; i < length; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  return write(wide.data(), length, written);
}

BOOL ScreenBuffer::fill_character(WCHAR c, DWORD length, COORD start, DWORD* filled) {
  return fill(start, length, filled, [c](Cell& cell) { cell.c = c; });
}

BOOL ScreenBuffer::fill_attribute(WORD attribute, DWORD length, COORD start, DWORD* filled) {
  return fill(start, length, filled, [attribute](Cell& cell) { cell.attribute = attribute; });
}

BOOL ScreenBuffer::fill(COORD start, DWORD length, DWORD* filled, const std::function<void(Cell&)>& change) {
  if (!inside(start)) return invalid_parameter();
  size_t first = static_cast<size_t>(start.Y) * columns_ + start.X;
  size_t n = std::min<size_t>(length, cells_.size() - first);
  for (size_t i = 0; i < n; ++i) change(cells_[first + i]);
  SHORT x = start.X;
  SHORT y = start.Y;
  size_t left = n;
  while (left > 0) {
    SHORT count = static_cast<SHORT>(std::min<size_t>(left, static_cast<size_t>(columns_ - x)));
    draw_cells(x, y, count);
    left -= static_cast<size_t>(count);
    x = 0;
    ++y;
  }
  sync_cursor();
  if (filled) *filled = static_cast<DWORD>(n);
  return TRUE;
}

BOOL ScreenBuffer::scroll(const SMALL_RECT& rect, const SMALL_RECT* clip_in, COORD destination,
                          const CHAR_INFO& fill) {
  SMALL_RECT s = {std::max<SHORT>(rect.Left, 0), std::max<SHORT>(rect.Top, 0),
                  std::min<SHORT>(rect.Right, columns_ - 1), std::min<SHORT>(rect.Bottom, rows_ - 1)};
  if (s.Left > s.Right || s.Top > s.Bottom) return invalid_parameter();
  SMALL_RECT clip = {0, 0, static_cast<SHORT>(columns_ - 1), static_cast<SHORT>(rows_ - 1)};
  if (clip_in) {
    clip = {std::max<SHORT>(clip_in->Left, 0), std::max<SHORT>(clip_in->Top, 0),
            std::min<SHORT>(clip_in->Right, columns_ - 1), std::min<SHORT>(clip_in->Bottom, rows_ - 1)};
    if (clip.Left > clip.Right || clip.Top > clip.Bottom) return invalid_parameter();
  }
  // The source as given (moved cells keep their offsets from the given
  // corner), cut to the buffer.
  const int dx = destination.X - rect.Left;
  const int dy = destination.Y - rect.Top;
  auto in_clip = [&clip](int x, int y) { return x >= clip.Left && x <= clip.Right && y >= clip.Top && y <= clip.Bottom; };
  auto in_dest = [&](int x, int y) {
    return x >= s.Left + dx && x <= s.Right + dx && y >= s.Top + dy && y <= s.Bottom + dy;
  };
  std::vector<Cell> source;
  source.reserve(static_cast<size_t>(s.Right - s.Left + 1) * static_cast<size_t>(s.Bottom - s.Top + 1));
  for (SHORT y = s.Top; y <= s.Bottom; ++y)
    source.insert(source.end(), &cell(s.Left, y), &cell(s.Left, y) + (s.Right - s.Left + 1));
  Cell blank{fill.Char.UnicodeChar, fill.Attributes};
  const size_t width = static_cast<size_t>(s.Right - s.Left + 1);
  if (s.Left == 0 && s.Right == columns_ - 1 && dx == 0 && clip.Left == 0 && clip.Right == columns_ - 1) {
    // Whole rows (a line feed at the bottom scrolls so): row by row.
    auto row_in_clip = [&clip](int y) { return y >= clip.Top && y <= clip.Bottom; };
    for (SHORT y = s.Top; y <= s.Bottom; ++y)
      if (row_in_clip(y) && !(y >= s.Top + dy && y <= s.Bottom + dy)) std::fill_n(&cell(0, y), width, blank);
    for (SHORT y = s.Top; y <= s.Bottom; ++y) {
      int ty = y + dy;
      if (ty < 0 || ty >= rows_ || !row_in_clip(ty)) continue;
      std::copy_n(source.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y - s.Top) * width), width,
                  &cell(0, static_cast<SHORT>(ty)));
    }
  } else {
    for (SHORT y = s.Top; y <= s.Bottom; ++y)
      for (SHORT x = s.Left; x <= s.Right; ++x)
        if (in_clip(x, y) && !in_dest(x, y)) cell(x, y) = blank;
    for (SHORT y = s.Top; y <= s.Bottom; ++y) {
      for (SHORT x = s.Left; x <= s.Right; ++x) {
        int tx = x + dx;
        int ty = y + dy;
        if (tx < 0 || ty < 0 || tx >= columns_ || ty >= rows_ || !in_clip(tx, ty)) continue;
        cell(static_cast<SHORT>(tx), static_cast<SHORT>(ty)) =
            source[static_cast<size_t>(y - s.Top) * width + static_cast<size_t>(x - s.Left)];
      }
    }
  }

  // Drawing. A move of whole rows straight up or down by no more than
  // their height is a terminal scroll of the rows it touches.
  const bool whole_rows = s.Left == 0 && s.Right == columns_ - 1 && dx == 0 && clip.Left == 0 &&
                          clip.Right == columns_ - 1;
  const int height = s.Bottom - s.Top + 1;
  int top = std::max(0, std::min<int>(s.Top, s.Top + dy));
  int bottom = std::min<int>(rows_ - 1, std::max<int>(s.Bottom, s.Bottom + dy));
  const bool clip_covers = clip.Top <= top && clip.Bottom >= bottom;
  if (drawer_ && whole_rows && clip_covers && dy != 0 && std::abs(dy) <= height) {
    const bool region = top != 0 || bottom != rows_ - 1;
    std::string out;
    if (region) out += "\x1b[" + std::to_string(top + 1) + ";" + std::to_string(bottom + 1) + "r";
    draw(out);
    draw_attribute(fill.Attributes);
    out.clear();
    if (dy < 0) {
      out += "\x1b[" + std::to_string(bottom + 1) + ";1H";
      for (int i = 0; i < -dy; ++i) out += "\n";
    } else {
      out += "\x1b[" + std::to_string(top + 1) + ";1H";
      for (int i = 0; i < dy; ++i) out += "\x1bM";
    }
    if (region) out += "\x1b[r";
    draw(out);
    drawn_cursor_known_ = false;
    // The rows the move left are drawn again: they hold the fill.
    if (dy < 0) {
      draw_rows(static_cast<SHORT>(std::max(top, bottom + dy + 1)), static_cast<SHORT>(bottom));
    } else {
      draw_rows(static_cast<SHORT>(top), static_cast<SHORT>(std::min(bottom, top + dy - 1)));
    }
  } else {
    draw_rows(static_cast<SHORT>(std::max<int>(top, clip.Top)), static_cast<SHORT>(std::min<int>(bottom, clip.Bottom)));
  }
  sync_cursor();
  return TRUE;
}

void ScreenBuffer::set_attribute(WORD attribute) { attribute_ = attribute; }

void ScreenBuffer::get_cursor_info(CONSOLE_CURSOR_INFO* info) const { *info = cursor_info_; }

BOOL ScreenBuffer::set_cursor_info(const CONSOLE_CURSOR_INFO& info) {
  if (info.dwSize < 1 || info.dwSize > 100) return invalid_parameter();
  bool visible = info.bVisible != FALSE;
  if (visible != (cursor_info_.bVisible != FALSE)) draw(visible ? "\x1b[?25h" : "\x1b[?25l");
  cursor_info_ = {info.dwSize, visible ? TRUE : FALSE};
  return TRUE;
}

void ScreenBuffer::set_mode(DWORD mode) { mode_ = mode & 0x3; }

std::string_view ScreenBuffer::restore_sequence() { return "\x1b[0m\x1b[?25h"; }

WCHAR ScreenBuffer::char_at(SHORT x, SHORT y) const { return inside({x, y}) ? cell(x, y).c : u'\0'; }

WORD ScreenBuffer::attribute_at(SHORT x, SHORT y) const { return inside({x, y}) ? cell(x, y).attribute : 0; }

std::string ScreenBuffer::row_text(SHORT y) const {
  std::string out;
  if (y < 0 || y >= rows_) return out;
  SHORT end = columns_;
  while (end > 0 && (cell(end - 1, y).c == u' ' || cell(end - 1, y).c == 0)) --end;
  for (SHORT x = 0; x < end; ++x) append_glyph(&out, cell(x, y).c);
  return out;
}

// One character at the cursor, which then advances: at the last column to
// the start of the next row with wrap on (scrolling at the bottom), else
// it stays there.
void ScreenBuffer::put_char(WCHAR c) {
  if (wrap_pending_) {
    wrap_pending_ = false;
    cursor_.X = 0;
    line_feed();
  }
  cell(cursor_.X, cursor_.Y) = {c, attribute_};
  if (drawer_) {
    if (!drawn_cursor_known_) draw_cursor_move();
    draw_attribute(attribute_);
    std::string glyph;
    append_glyph(&glyph, c);
    draw(glyph);
  }
  if (cursor_.X < columns_ - 1) {
    ++cursor_.X;
    return;
  }
  drawn_cursor_known_ = false;
  if (mode_ & 0x2) wrap_pending_ = true;
}

void ScreenBuffer::line_feed() {
  drawn_cursor_known_ = false;
  if (cursor_.Y < rows_ - 1) {
    ++cursor_.Y;
    return;
  }
  // At the bottom the buffer moves up one row; the new row is blank in the
  // current attribute.
  std::move(cells_.begin() + columns_, cells_.end(), cells_.begin());
  std::fill(cells_.end() - columns_, cells_.end(), Cell{u' ', attribute_});
  if (!drawer_) return;
  draw("\x1b[" + std::to_string(rows_) + ";1H");
  draw_attribute(attribute_);
  draw("\n");
  draw_rows(static_cast<SHORT>(rows_ - 1), static_cast<SHORT>(rows_ - 1));
}

void ScreenBuffer::sync_cursor() {
  if (!drawn_cursor_known_ && drawer_) draw_cursor_move();
}

void ScreenBuffer::draw_cursor_move() {
  draw("\x1b[" + std::to_string(cursor_.Y + 1) + ";" + std::to_string(cursor_.X + 1) + "H");
  drawn_cursor_known_ = true;
}

// Cells x .. x+count-1 of row y as they are; a run of blanks of one
// attribute that reaches the end of the row is drawn as an erase.
void ScreenBuffer::draw_cells(SHORT x, SHORT y, SHORT count) {
  if (!drawer_ || count <= 0) return;
  SHORT end = static_cast<SHORT>(x + count);
  SHORT erase_from = end;
  if (end == columns_) {
    WORD a = cell(static_cast<SHORT>(end - 1), y).attribute;
    while (erase_from > x && cell(static_cast<SHORT>(erase_from - 1), y).c == u' ' &&
           cell(static_cast<SHORT>(erase_from - 1), y).attribute == a)
      --erase_from;
  }
  draw("\x1b[" + std::to_string(y + 1) + ";" + std::to_string(x + 1) + "H");
  for (SHORT i = x; i < erase_from; ++i) {
    draw_attribute(cell(i, y).attribute);
    std::string glyph;
    append_glyph(&glyph, cell(i, y).c);
    draw(glyph);
  }
  if (erase_from < end) {
    draw_attribute(cell(erase_from, y).attribute);
    draw("\x1b[K");
  }
  drawn_cursor_known_ = false;
}

void ScreenBuffer::draw_rows(SHORT top, SHORT bottom) {
  for (SHORT y = top; y <= bottom; ++y) draw_cells(0, y, columns_);
}

void ScreenBuffer::draw_attribute(WORD attribute) {
  attribute &= 0xFF;
  if (!drawer_ || drawn_attribute_ == attribute) return;
  std::string sgr = "\x1b[0";
  unsigned fg = attribute & 0xFu;
  unsigned bg = (attribute >> 4) & 0xFu;
  if (fg != 7) sgr += ";" + std::to_string(((fg & 8u) ? 90 : 30) + sgr_colour(fg));
  if (bg != 0) sgr += ";" + std::to_string(((bg & 8u) ? 100 : 40) + sgr_colour(bg));
  sgr += "m";
  draw(sgr);
  drawn_attribute_ = attribute;
}

void ScreenBuffer::draw(std::string_view s) {
  if (drawer_ && !s.empty()) drawer_(s);
}

}  // namespace ostrel
