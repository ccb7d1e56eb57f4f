// The console's key decoder over arbitrary terminal bytes: the first byte
// picks where the input is cut and flushed, as a reader whose short wait for
// the rest of a sequence ran out would flush it. Every key is a key-down
// record of one repeat, a call never gives more than the stated maximum,
// and after a flush nothing is held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/console/console_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = 1 + data[0] % 32;
  data += 1;
  size -= 1;
  ostrel::KEY_DECODER d;
  ostrel::key_decoder_init(&d);
  ostrel::INPUT_RECORD out[ostrel::kKeyDecodeMaxOut];
  auto check = [&](size_t n) {
    if (n > ostrel::kKeyDecodeMaxOut) abort();
    for (size_t i = 0; i < n; ++i) {
      const ostrel::KEY_EVENT_RECORD& k = out[i].Event.KeyEvent;
      if (out[i].EventType != ostrel::KEY_EVENT || !k.bKeyDown || k.wRepeatCount != 1) abort();
      if (k.uChar.UnicodeChar > 0xFF) abort();
    }
  };
  for (size_t i = 0; i < size; ++i) {
    check(ostrel::key_decode_byte(&d, data[i], out));
    if (d.held_len > ostrel::kKeySequenceMax) abort();
    if ((i + 1) % cut == 0) {
      check(ostrel::key_decode_flush(&d, out));
      if (ostrel::key_decoder_holding(&d)) abort();
    }
  }
  check(ostrel::key_decode_flush(&d, out));
  return 0;
}
