// The Telnet proxy's dialog reader: client bytes cut into reads at places
// the input chooses, lines read until the input ends or a read fails, and
// the hand-over's answer swallower and option filter over the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "proxies/telnet/ttyward.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte picks the line size and the echo, the second the read size.
  size_t line_size = 1 + data[0] % 64;
  bool echo = data[0] & 0x80;
  size_t chunk = 1 + data[1] % 32;
  data += 2;
  size -= 2;

  static ostrel::TELNET_DIALOG d;
  ostrel::dialog_init(&d);
  char line[64];
  ostrel::dialog_begin_line(&d, "\r\nHostname: ", echo, line, line_size);
  size_t pos = 0;
  bool failed = false;
  while (pos < size && !failed) {
    size_t n = size - pos < chunk ? size - pos : chunk;
    size_t used = 0;
    ostrel::DialogResult r = ostrel::dialog_feed(&d, data + pos, n, &used);
    if (used > n || d.out_len > ostrel::TTY_OUT_SIZE || d.neg_len > ostrel::TTY_NEG_SIZE) abort();
    pos += used;
    d.out_len = 0;
    if (r == ostrel::DIALOG_LINE) {
      if (strlen(line) != d.len || d.len >= line_size) abort();
      ostrel::dialog_begin_line(&d, "\r\nHostname: ", echo, line, line_size);
    } else if (r == ostrel::DIALOG_EOF || r == ostrel::DIALOG_FULL) {
      failed = true;
    } else if (r == ostrel::DIALOG_MORE && used != n) {
      abort();
    }
  }

  ostrel::ECHO_ANSWER answer = {};
  for (size_t i = 0; i < size; ++i) {
    unsigned char out[3];
    size_t n = 0;
    if (ostrel::echo_answer_feed(&answer, data[i], out, &n)) break;
    if (n > 3) abort();
  }
  size_t len = d.neg_len;
  ostrel::negotiation_strip_echo(d.neg, &len);
  if (len > d.neg_len) abort();
  return 0;
}
