// Wide and 8-bit text through the Latin-1 page.
#include "emulation/kernel/zan_text.h"

namespace ostrel::zan {

int Zanwtoa(const WCHAR* wide, char* out) {
  if (!wide || !out) return 0;
  int i = 0;
  for (; i < kZanTextBuffer - 1 && wide[i]; ++i) out[i] = wide[i] <= 0xFF ? static_cast<char>(wide[i]) : '?';
  out[i] = '\0';
  return 1;
}

int Zanatow(const char* text, WCHAR* out) {
  if (!text || !out) return 0;
  int i = 0;
  for (; i < kZanTextBuffer - 1 && text[i]; ++i) out[i] = static_cast<unsigned char>(text[i]);
  out[i] = 0;
  return 1;
}

}  // namespace ostrel::zan
