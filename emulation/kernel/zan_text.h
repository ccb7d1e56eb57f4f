// Wide (16-bit) and 8-bit text. Latin-1 stands for the OEM code page: a
// wide character above 0xFF becomes '?'. At most 263 characters are
// converted (the 264-unit buffers of the callers); longer text is cut.
#pragma once

namespace ostrel::zan {

using WCHAR = char16_t;
constexpr int kZanTextBuffer = 264;

// out holds kZanTextBuffer units. 1 on success, 0 for a null argument.
int Zanwtoa(const WCHAR* wide, char* out);
int Zanatow(const char* text, WCHAR* out);

}  // namespace ostrel::zan
