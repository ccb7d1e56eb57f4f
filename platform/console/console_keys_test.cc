// The decoder from terminal bytes to key records: a table of what
// terminals send and the keys the console reports for it.
#include "platform/console/console_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

struct K {
  WORD vk;
  int ch;
  DWORD state;
};

bool operator==(const K& a, const K& b) { return a.vk == b.vk && a.ch == b.ch && a.state == b.state; }

std::ostream& operator<<(std::ostream& o, const K& k) {
  return o << "{vk 0x" << std::hex << k.vk << " ch 0x" << k.ch << " state 0x" << k.state << std::dec << "}";
}

// Decodes bytes fed one at a time, then flushed (no more bytes came).
std::vector<K> decode(const std::string& bytes, bool flush = true) {
  KEY_DECODER d;
  key_decoder_init(&d);
  std::vector<K> keys;
  INPUT_RECORD out[kKeyDecodeMaxOut];
  auto take = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const KEY_EVENT_RECORD& k = out[i].Event.KeyEvent;
      EXPECT_EQ(out[i].EventType, KEY_EVENT);
      EXPECT_TRUE(k.bKeyDown);
      EXPECT_EQ(k.wRepeatCount, 1);
      keys.push_back({k.wVirtualKeyCode, k.uChar.UnicodeChar, k.dwControlKeyState});
    }
  };
  for (unsigned char c : bytes) take(key_decode_byte(&d, c, out));
  if (flush) take(key_decode_flush(&d, out));
  return keys;
}

constexpr DWORD S = SHIFT_PRESSED, C = LEFT_CTRL_PRESSED, A = LEFT_ALT_PRESSED, E = ENHANCED_KEY;

struct Row {
  const char* id;
  std::string bytes;
  std::vector<K> keys;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"letters", "aZ", {{'A', 'a', 0}, {'Z', 'Z', S}}},
      {"digits-space", "7 ", {{'7', '7', 0}, {VK_SPACE, ' ', 0}}},
      {"shifted-digit-punct", "!?~", {{'1', '!', S}, {VK_OEM_2, '?', S}, {VK_OEM_3, '~', S}}},
      {"punct", "-;[", {{VK_OEM_MINUS, '-', 0}, {VK_OEM_1, ';', 0}, {VK_OEM_4, '[', 0}}},
      {"backspace-del", "\x7f", {{VK_BACK, 8, 0}}},
      {"backspace-bs", "\x08", {{VK_BACK, 8, 0}}},
      {"enter-cr", "\r", {{VK_RETURN, 13, 0}}},
      {"enter-lf-is-ctrl-enter", "\n", {{VK_RETURN, 10, C}}},
      {"tab", "\t", {{VK_TAB, 9, 0}}},
      {"ctrl-c", "\x03", {{'C', 3, C}}},
      {"ctrl-d", "\x04", {{'D', 4, C}}},
      {"ctrl-backslash", "\x1c", {{VK_OEM_5, 0x1c, C}}},
      {"ctrl-at", std::string(1, '\0'), {{'2', 0, C | S}}},
      {"high-byte", "\xe9", {{0, 0xe9, 0}}},
      {"up", "\x1b[A", {{VK_UP, 0, E}}},
      {"down-ss3", "\x1bOB", {{VK_DOWN, 0, E}}},
      {"right-left", "\x1b[C\x1b[D", {{VK_RIGHT, 0, E}, {VK_LEFT, 0, E}}},
      {"home-end-csi", "\x1b[H\x1b[F", {{VK_HOME, 0, E}, {VK_END, 0, E}}},
      {"home-end-vt", "\x1b[1~\x1b[4~", {{VK_HOME, 0, E}, {VK_END, 0, E}}},
      {"home-end-rxvt", "\x1b[7~\x1b[8~", {{VK_HOME, 0, E}, {VK_END, 0, E}}},
      {"ins-del", "\x1b[2~\x1b[3~", {{VK_INSERT, 0, E}, {VK_DELETE, 0, E}}},
      {"pgup-pgdn", "\x1b[5~\x1b[6~", {{VK_PRIOR, 0, E}, {VK_NEXT, 0, E}}},
      {"f1-f4-ss3", "\x1bOP\x1bOS", {{VK_F1, 0, 0}, {VK_F1 + 3, 0, 0}}},
      {"f1-vt", "\x1b[11~", {{VK_F1, 0, 0}}},
      {"f5-f12", "\x1b[15~\x1b[17~\x1b[21~\x1b[23~\x1b[24~",
       {{VK_F1 + 4, 0, 0}, {VK_F1 + 5, 0, 0}, {VK_F1 + 9, 0, 0}, {VK_F1 + 10, 0, 0}, {VK_F12, 0, 0}}},
      {"f1-linux", "\x1b[[A\x1b[[E", {{VK_F1, 0, 0}, {VK_F1 + 4, 0, 0}}},
      {"ctrl-up", "\x1b[1;5A", {{VK_UP, 0, C | E}}},
      {"shift-alt-del", "\x1b[3;4~", {{VK_DELETE, 0, S | A | E}}},
      {"shift-f1", "\x1b[1;2P", {{VK_F1, 0, S}}},
      {"shift-tab", "\x1b[Z", {{VK_TAB, 9, S}}},
      {"lone-esc-flushed", "\x1b", {{VK_ESCAPE, 0x1b, 0}}},
      {"esc-then-letter", "\x1bx", {{VK_ESCAPE, 0x1b, 0}, {'X', 'x', 0}}},
      {"esc-esc", "\x1b\x1b[A", {{VK_ESCAPE, 0x1b, 0}, {VK_UP, 0, E}}},
      {"esc-bracket-flushed", "\x1b[", {{VK_ESCAPE, 0x1b, 0}, {VK_OEM_4, '[', 0}}},
      {"esc-o-flushed", "\x1bO", {{VK_ESCAPE, 0x1b, 0}, {'O', 'O', S}}},
      {"csi-broken-by-control", "\x1b[1\r", {{VK_ESCAPE, 0x1b, 0}, {VK_OEM_4, '[', 0}, {'1', '1', 0}, {VK_RETURN, 13, 0}}},
      {"csi-broken-by-esc", "\x1b[\x1b[B", {{VK_ESCAPE, 0x1b, 0}, {VK_OEM_4, '[', 0}, {VK_DOWN, 0, E}}},
      {"unknown-csi-dropped", "\x1b[99~a", {{'A', 'a', 0}}},
      {"mouse-report-dropped", "\x1b[<0;10;5Mb", {{'B', 'b', 0}}},
      {"focus-report-dropped", "\x1b[Ic", {{'C', 'c', 0}}},
      {"over-long-dropped-to-final", "\x1b[" + std::string(40, '1') + "~d", {{'D', 'd', 0}}},
  };
  return r;
}

TEST(ConsoleKeysTest, TerminalBytesBecomeKeys) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.id);
    EXPECT_EQ(decode(row.bytes), row.keys);
  }
}

// A sequence split between reads completes with its last byte; nothing
// comes out while it is open.
TEST(ConsoleKeysTest, SequenceSpansFeedsAndWaitsForItsRest) {
  KEY_DECODER d;
  key_decoder_init(&d);
  INPUT_RECORD out[kKeyDecodeMaxOut];
  EXPECT_EQ(key_decode_byte(&d, 0x1b, out), 0u);
  EXPECT_TRUE(key_decoder_holding(&d));
  EXPECT_EQ(key_decode_byte(&d, '[', out), 0u);
  EXPECT_EQ(key_decode_byte(&d, '6', out), 0u);
  ASSERT_EQ(key_decode_byte(&d, '~', out), 1u);
  EXPECT_EQ(out[0].Event.KeyEvent.wVirtualKeyCode, VK_NEXT);
  EXPECT_FALSE(key_decoder_holding(&d));
  EXPECT_EQ(key_decode_flush(&d, out), 0u);
}

// The most a single byte can release: a full held sequence broken by a
// plain byte.
TEST(ConsoleKeysTest, FullHeldSequenceBrokenReleasesAllItsBytes) {
  std::string s = "\x1b[" + std::string(kKeySequenceMax - 2, ';') + "\x01";
  std::vector<K> keys = decode(s, false);
  ASSERT_EQ(keys.size(), kKeyDecodeMaxOut);
  EXPECT_EQ(keys.front(), (K{VK_ESCAPE, 0x1b, 0}));
  EXPECT_EQ(keys.back(), (K{'A', 1, C}));
}

}  // namespace
}  // namespace ostrel
