// The decoder from terminal bytes to key records (see console_keys.h).
#include "platform/console/console_keys.h"

#include <cstring>

namespace ostrel {
namespace {

constexpr uint8_t kEsc = 0x1B;

struct Key {
  WORD vk;
  DWORD state;
};

// The US keyboard's key for a printable character other than a letter or
// digit.
Key punctuation_key(uint8_t c) {
  switch (c) {
    case ' ': return {VK_SPACE, 0};
    case '!': return {'1', SHIFT_PRESSED};
    case '@': return {'2', SHIFT_PRESSED};
    case '#': return {'3', SHIFT_PRESSED};
    case '$': return {'4', SHIFT_PRESSED};
    case '%': return {'5', SHIFT_PRESSED};
    case '^': return {'6', SHIFT_PRESSED};
    case '&': return {'7', SHIFT_PRESSED};
    case '*': return {'8', SHIFT_PRESSED};
    case '(': return {'9', SHIFT_PRESSED};
    case ')': return {'0', SHIFT_PRESSED};
    case '-': return {VK_OEM_MINUS, 0};
    case '_': return {VK_OEM_MINUS, SHIFT_PRESSED};
    case '=': return {VK_OEM_PLUS, 0};
    case '+': return {VK_OEM_PLUS, SHIFT_PRESSED};
    case '[': return {VK_OEM_4, 0};
    case '{': return {VK_OEM_4, SHIFT_PRESSED};
    case ']': return {VK_OEM_6, 0};
    case '}': return {VK_OEM_6, SHIFT_PRESSED};
    case '\\': return {VK_OEM_5, 0};
    case '|': return {VK_OEM_5, SHIFT_PRESSED};
    case ';': return {VK_OEM_1, 0};
    case ':': return {VK_OEM_1, SHIFT_PRESSED};
    case '\'': return {VK_OEM_7, 0};
    case '"': return {VK_OEM_7, SHIFT_PRESSED};
    case ',': return {VK_OEM_COMMA, 0};
    case '<': return {VK_OEM_COMMA, SHIFT_PRESSED};
    case '.': return {VK_OEM_PERIOD, 0};
    case '>': return {VK_OEM_PERIOD, SHIFT_PRESSED};
    case '/': return {VK_OEM_2, 0};
    case '?': return {VK_OEM_2, SHIFT_PRESSED};
    case '`': return {VK_OEM_3, 0};
    case '~': return {VK_OEM_3, SHIFT_PRESSED};
    default: return {0, 0};
  }
}

// The key of one byte outside any sequence.
INPUT_RECORD plain_key(uint8_t c) {
  switch (c) {
    case 0x08:
    case 0x7F: return key_record(VK_BACK, 0x08, 0);
    case 0x09: return key_record(VK_TAB, 0x09, 0);
    case 0x0A: return key_record(VK_RETURN, 0x0A, LEFT_CTRL_PRESSED);
    case 0x0D: return key_record(VK_RETURN, 0x0D, 0);
    case kEsc: return key_record(VK_ESCAPE, kEsc, 0);
    case 0x00: return key_record('2', 0x00, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
    case 0x1C: return key_record(VK_OEM_5, c, LEFT_CTRL_PRESSED);
    case 0x1D: return key_record(VK_OEM_6, c, LEFT_CTRL_PRESSED);
    case 0x1E: return key_record('6', c, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
    case 0x1F: return key_record(VK_OEM_MINUS, c, LEFT_CTRL_PRESSED | SHIFT_PRESSED);
    default: break;
  }
  if (c < 0x20) return key_record(static_cast<WORD>('A' + c - 1), c, LEFT_CTRL_PRESSED);
  if (c >= 'a' && c <= 'z') return key_record(static_cast<WORD>(c - 'a' + 'A'), c, 0);
  if (c >= 'A' && c <= 'Z') return key_record(c, c, SHIFT_PRESSED);
  if (c >= '0' && c <= '9') return key_record(c, c, 0);
  if (c < 0x80) {
    Key k = punctuation_key(c);
    return key_record(k.vk, c, k.state);
  }
  return key_record(0, c, 0);
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl).
DWORD modifier_state(unsigned m) {
  if (m < 2 || m > 16) return 0;
  unsigned bits = m - 1;
  DWORD s = 0;
  if (bits & 1) s |= SHIFT_PRESSED;
  if (bits & 2) s |= LEFT_ALT_PRESSED;
  if (bits & 4) s |= LEFT_CTRL_PRESSED;
  return s;
}

// A key without a character; the grey editing and cursor keys are
// enhanced keys.
bool key_without_char(WORD vk, DWORD state, INPUT_RECORD* out) {
  if (vk == 0) return false;
  bool enhanced = vk >= VK_PRIOR && vk <= VK_DELETE;
  *out = key_record(vk, 0, state | (enhanced ? ENHANCED_KEY : 0));
  return true;
}

// The key of ESC [ n ~.
WORD tilde_key(unsigned n) {
  switch (n) {
    case 1: case 7: return VK_HOME;
    case 2: return VK_INSERT;
    case 3: return VK_DELETE;
    case 4: case 8: return VK_END;
    case 5: return VK_PRIOR;
    case 6: return VK_NEXT;
    case 11: case 12: case 13: case 14: case 15: return static_cast<WORD>(VK_F1 + n - 11);
    case 17: case 18: case 19: case 20: case 21: return static_cast<WORD>(VK_F1 + 5 + n - 17);
    case 23: case 24: return static_cast<WORD>(VK_F1 + 10 + n - 23);
    default: return 0;
  }
}

// The key of a final byte that names a key by itself (ESC [ X, ESC O X).
WORD letter_key(uint8_t final) {
  switch (final) {
    case 'A': return VK_UP;
    case 'B': return VK_DOWN;
    case 'C': return VK_RIGHT;
    case 'D': return VK_LEFT;
    case 'H': return VK_HOME;
    case 'F': return VK_END;
    case 'P': case 'Q': case 'R': case 'S': return static_cast<WORD>(VK_F1 + final - 'P');
    default: return 0;
  }
}

// Parameters of a control sequence: up to two decimal numbers separated by
// ';'. False for anything else (private markers, more numbers).
bool parse_params(const uint8_t* p, size_t n, unsigned* a, unsigned* b) {
  unsigned v[2] = {0, 0};
  int k = 0;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= '0' && p[i] <= '9') {
      if (v[k] > 1000) return false;
      v[k] = v[k] * 10 + (p[i] - '0');
    } else if (p[i] == ';' && k == 0) {
      k = 1;
    } else {
      return false;
    }
  }
  *a = v[0];
  *b = v[1];
  return true;
}

// A complete control sequence ESC [ params final: its key, or nothing.
size_t csi_key(const uint8_t* params, size_t n, uint8_t final, INPUT_RECORD* out) {
  // The Linux console's F1-F5: ESC [ [ A..E.
  if (n == 1 && params[0] == '[') {
    if (final >= 'A' && final <= 'E') return key_without_char(static_cast<WORD>(VK_F1 + final - 'A'), 0, out);
    return 0;
  }
  unsigned a, b;
  if (!parse_params(params, n, &a, &b)) return 0;
  if (final == '~') return key_without_char(tilde_key(a), modifier_state(b), out);
  if (final == 'Z' && n == 0) {
    *out = key_record(VK_TAB, 0x09, SHIFT_PRESSED);
    return 1;
  }
  // ESC [ X or ESC [ 1 ; m X.
  if (n != 0 && a != 1) return 0;
  return key_without_char(letter_key(final), modifier_state(b), out);
}

// Gives back a sequence that turned out to be none: ESC is the Escape key,
// the rest plain keys.
size_t release_held(KEY_DECODER* d, INPUT_RECORD* out) {
  size_t k = 0;
  for (size_t i = 0; i < d->held_len; ++i) out[k++] = i == 0 ? plain_key(kEsc) : plain_key(d->held[i]);
  d->held_len = 0;
  return k;
}

}  // namespace

INPUT_RECORD key_record(WORD virtual_key, uint8_t ch, DWORD control_state) {
  INPUT_RECORD r;
  memset(&r, 0, sizeof r);
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = TRUE;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.wVirtualKeyCode = virtual_key;
  r.Event.KeyEvent.uChar.UnicodeChar = ch;
  r.Event.KeyEvent.dwControlKeyState = control_state;
  return r;
}

void key_decoder_init(KEY_DECODER* d) {
  memset(d, 0, sizeof *d);
}

size_t key_decode_byte(KEY_DECODER* d, uint8_t c, INPUT_RECORD* out) {
  if (d->skipping) {
    if (c >= 0x40 && c <= 0x7E) d->skipping = false;
    return 0;
  }
  if (d->held_len == 0) {
    if (c == kEsc) {
      d->held[d->held_len++] = c;
      return 0;
    }
    out[0] = plain_key(c);
    return 1;
  }
  if (d->held_len == 1) {
    if (c == '[' || c == 'O') {
      d->held[d->held_len++] = c;
      return 0;
    }
    // A lone ESC: the Escape key, then this byte afresh.
    d->held_len = 0;
    out[0] = plain_key(kEsc);
    return 1 + key_decode_byte(d, c, out + 1);
  }
  if (d->held[1] == 'O') {
    // ESC O X: one final byte.
    if (c >= 0x40 && c <= 0x7E) {
      d->held_len = 0;
      return key_without_char(letter_key(c), 0, out) ? 1 : 0;
    }
    size_t k = release_held(d, out);
    return k + key_decode_byte(d, c, out + k);
  }
  // ESC [ ...: parameter and intermediate bytes, then a final byte.
  bool linux_f = d->held_len == 2 && c == '[';
  if ((c >= 0x20 && c <= 0x3F) || linux_f) {
    if (d->held_len == kKeySequenceMax) {
      d->held_len = 0;
      d->skipping = true;
      return 0;
    }
    d->held[d->held_len++] = c;
    return 0;
  }
  if (c >= 0x40 && c <= 0x7E) {
    size_t k = csi_key(d->held + 2, d->held_len - 2, c, out);
    d->held_len = 0;
    return k;
  }
  size_t k = release_held(d, out);
  return k + key_decode_byte(d, c, out + k);
}

size_t key_decode_flush(KEY_DECODER* d, INPUT_RECORD* out) {
  d->skipping = false;
  return release_held(d, out);
}

}  // namespace ostrel
