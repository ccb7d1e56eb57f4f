// The console server's line discipline over arbitrary terminal bytes: the
// bytes become keys through the console's decoder and go to the keyboard
// reader's key handling; a 0xFE byte makes the next byte the local modes
// (canonical, echo, erase echo, signals) and the one after the input modes
// (IGNCR, ICRNL). Then the queue is read empty without blocking. The queue
// never holds more than its size, the line counter never counts more
// newlines than are queued, every read stays within its buffer, and once
// read empty nothing is left counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "emulation/console/zt_line.h"
#include "fuzz/fuzz_root.h"

namespace {

using namespace ostrel;
using namespace ostrel::zantty;

size_t g_echoed = 0;

LineDiscipline& line() {
  // No pending records: every key goes through process_key.
  static SilentKeySource source;
  static LineDiscipline* ld = new LineDiscipline(
      &source, LineHooks{[](const char*, size_t n) { g_echoed += n; }, nullptr, nullptr, nullptr, [](const char*) {}});
  return *ld;
}

void set_modes(uint8_t local, uint8_t input) {
  TermiosRecord t = default_termios();
  t.lflag = (local & 0x1F) | 0x40000;
  t.iflag = input & (kIgnCr | kICrNl);
  long e;
  if (line().set_attributes(0, t, &e) != 0) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    ostrel_fuzz::private_root();
    return line().ok();
  }();
  if (!once) abort();
  LineDiscipline& ld = line();
  set_modes(kISig | kICanon | kEcho | kEchoE, kICrNl);
  KEY_DECODER d;
  key_decoder_init(&d);
  INPUT_RECORD out[kKeyDecodeMaxOut];
  auto feed = [&](size_t n) {
    for (size_t k = 0; k < n; ++k) ld.process_key(out[k].Event.KeyEvent);
  };
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE && i + 2 < size) {
      set_modes(data[i + 1], data[i + 2]);
      i += 2;
      continue;
    }
    feed(key_decode_byte(&d, data[i], out));
  }
  feed(key_decode_flush(&d, out));

  std::string q = ld.queued();
  if (q.size() > kInputQueueSize) abort();
  size_t newlines = 0;
  for (char c : q) newlines += c == '\n';
  if (ld.lines() < 0 || static_cast<size_t>(ld.lines()) > newlines) abort();

  // Read it all: canonical lines first, then the rest a byte at a time.
  char buf[64];
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) set_modes(0, 0);
    for (int reads = 0; reads < 2 * static_cast<int>(kInputQueueSize); ++reads) {
      bool eof;
      long e = 0;
      long n = ld.read(buf, 16, nullptr, true, &eof, &e);
      if (n < 0) {
        if (e != kErrAgain) abort();
        break;
      }
      if (n > 16) abort();
    }
  }
  if (!ld.queued().empty() || ld.lines() != 0) abort();
  char p[8];
  if (ld.peek(p, sizeof p) != 0) abort();
  return 0;
}
