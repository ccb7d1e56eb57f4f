// Keys of the console: the input record a key press becomes, and the
// decoder that turns the bytes a terminal sends into such records.
//
// A terminal sends characters, not keys; the decoder gives each byte or
// escape sequence the key a US keyboard would press for it, as the console
// reports keys: a virtual-key code, the character (0 for keys without one:
// arrows, Home, End, Insert, Delete, Page Up/Down, F1-F12) and the state of
// Shift, Ctrl and Alt. Only key-down records are made.
//   - 0x7F and 0x08 are both the Backspace key (virtual key 8, character 8).
//   - 0x0D is Enter; 0x0A is Ctrl+Enter (character 10), as the console gives.
//   - Other control bytes are Ctrl with their letter (0x03: Ctrl+C).
//   - ESC [ and ESC O sequences of the cursor, editing and function keys
//     (xterm, VT220, rxvt and Linux-console forms, with xterm's modifier
//     parameter) are those keys; other complete sequences (mouse and
//     status reports) are dropped whole.
//   - An ESC that no sequence follows is the Escape key: the next byte
//     decides, or, when no byte comes, key_decode_flush.
//   - Bytes from 0x80 on are characters of no known key (virtual key 0).
//
// The decoder keeps its state between calls, allocates nothing and does no
// I/O; the reader feeds it whatever the terminal gave.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

namespace ostrel {

constexpr WORD KEY_EVENT = 0x0001;

// Control-key state bits.
constexpr DWORD RIGHT_ALT_PRESSED = 0x0001u;
constexpr DWORD LEFT_ALT_PRESSED = 0x0002u;
constexpr DWORD RIGHT_CTRL_PRESSED = 0x0004u;
constexpr DWORD LEFT_CTRL_PRESSED = 0x0008u;
constexpr DWORD SHIFT_PRESSED = 0x0010u;
constexpr DWORD ENHANCED_KEY = 0x0100u;

// Virtual-key codes.
constexpr WORD VK_BACK = 0x08;
constexpr WORD VK_TAB = 0x09;
constexpr WORD VK_RETURN = 0x0D;
constexpr WORD VK_SHIFT = 0x10;
constexpr WORD VK_CONTROL = 0x11;
constexpr WORD VK_MENU = 0x12;
constexpr WORD VK_CAPITAL = 0x14;
constexpr WORD VK_ESCAPE = 0x1B;
constexpr WORD VK_SPACE = 0x20;
constexpr WORD VK_PRIOR = 0x21;
constexpr WORD VK_NEXT = 0x22;
constexpr WORD VK_END = 0x23;
constexpr WORD VK_HOME = 0x24;
constexpr WORD VK_LEFT = 0x25;
constexpr WORD VK_UP = 0x26;
constexpr WORD VK_RIGHT = 0x27;
constexpr WORD VK_DOWN = 0x28;
constexpr WORD VK_INSERT = 0x2D;
constexpr WORD VK_DELETE = 0x2E;
constexpr WORD VK_F1 = 0x70;
constexpr WORD VK_F12 = 0x7B;
constexpr WORD VK_NUMLOCK = 0x90;
constexpr WORD VK_SCROLL = 0x91;
constexpr WORD VK_OEM_1 = 0xBA;       // ; :
constexpr WORD VK_OEM_PLUS = 0xBB;    // = +
constexpr WORD VK_OEM_COMMA = 0xBC;   // , <
constexpr WORD VK_OEM_MINUS = 0xBD;   // - _
constexpr WORD VK_OEM_PERIOD = 0xBE;  // . >
constexpr WORD VK_OEM_2 = 0xBF;       // / ?
constexpr WORD VK_OEM_3 = 0xC0;       // ` ~
constexpr WORD VK_OEM_4 = 0xDB;       // [ {
constexpr WORD VK_OEM_5 = 0xDC;       // \ |
constexpr WORD VK_OEM_6 = 0xDD;       // ] }
constexpr WORD VK_OEM_7 = 0xDE;       // ' "

struct KEY_EVENT_RECORD {
  BOOL bKeyDown;
  WORD wRepeatCount;
  WORD wVirtualKeyCode;
  WORD wVirtualScanCode;
  union {
    uint16_t UnicodeChar;
    char AsciiChar;
  } uChar;
  DWORD dwControlKeyState;
};

struct INPUT_RECORD {
  WORD EventType;
  union {
    KEY_EVENT_RECORD KeyEvent;
  } Event;
};

// The longest escape sequence the decoder holds; a longer one is dropped
// up to its final byte.
constexpr size_t kKeySequenceMax = 16;
// Records one call of key_decode_byte or key_decode_flush gives at most.
constexpr size_t kKeyDecodeMaxOut = kKeySequenceMax + 1;

struct KEY_DECODER {
  uint8_t held[kKeySequenceMax];  // an escape sequence begun, ESC first
  size_t held_len;
  bool skipping;  // an over-long sequence: bytes dropped up to its final byte
};

void key_decoder_init(KEY_DECODER* d);
// Feeds one byte; writes the keys it completes to out and returns their
// number (0 while a sequence is open).
size_t key_decode_byte(KEY_DECODER* d, uint8_t byte, INPUT_RECORD* out);
// No more bytes came: what is held becomes keys (a lone ESC is the Escape
// key; ESC [ is Escape and '['). Returns their number.
size_t key_decode_flush(KEY_DECODER* d, INPUT_RECORD* out);
// True while a sequence is open (the reader then waits briefly for its
// rest before flushing).
inline bool key_decoder_holding(const KEY_DECODER* d) { return d->held_len > 0 || d->skipping; }

// The key-down record of a key.
INPUT_RECORD key_record(WORD virtual_key, uint8_t ch, DWORD control_state);

}  // namespace ostrel
