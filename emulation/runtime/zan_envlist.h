// The elements of an environment value that holds a path list, as the
// environment's conversions read them: a list holding ';' is split at ';'
// (a Win32 list), any other at ':' (a UNIX or host list), where the colon
// of a drive letter that starts an element ("c:\\x", "c:/x") is no
// separator. No I/O, no state: the conversions and the fuzz target use it.
#pragma once

#include <cctype>
#include <string>
#include <vector>

namespace ostrel::zan {

// "X:" at position at, alone or before a separator of paths.
inline bool envlist_drive_letter_at(const std::string& s, size_t at = 0) {
  return s.size() > at + 1 && isalpha(static_cast<unsigned char>(s[at])) && s[at + 1] == ':' &&
         (s.size() == at + 2 || s[at + 2] == '\\' || s[at + 2] == '/');
}

// A path from a root: '/' or '\\' first, or a drive letter.
inline bool envlist_is_absolute(const std::string& element) {
  return !element.empty() && (element[0] == '/' || element[0] == '\\' || envlist_drive_letter_at(element));
}

// The elements, in order (one for a value without separator).
inline std::vector<std::string> envlist_split(const std::string& value) {
  std::vector<std::string> out;
  char separator = value.find(';') != std::string::npos ? ';' : ':';
  size_t at = 0;
  for (;;) {
    size_t from = separator == ':' && envlist_drive_letter_at(value, at) ? at + 2 : at;
    size_t end = value.find(separator, from);
    if (end == std::string::npos) {
      out.push_back(value.substr(at));
      return out;
    }
    out.push_back(value.substr(at, end - at));
    at = end + 1;
  }
}

// Whether every element that is not empty is such a path, and one is.
inline bool envlist_all_paths(const std::vector<std::string>& elements) {
  bool any = false;
  for (const std::string& e : elements) {
    if (e.empty()) continue;
    if (!envlist_is_absolute(e)) return false;
    any = true;
  }
  return any;
}

// The elements joined with ':'.
inline std::string envlist_join(const std::vector<std::string>& elements) {
  std::string out;
  for (size_t i = 0; i < elements.size(); ++i) out += (i ? ":" : "") + elements[i];
  return out;
}

}  // namespace ostrel::zan
