// The elements of an environment value that holds a path list, as the
// environment's conversions read them: a list holding ';' is split at ';'
// (a Win32 list), any other at ':' (a UNIX or host list), where the colon
// of a drive letter that starts an element ("c:\\x", "c:/x") is no
// separator. No I/O, no state: the conversions and the fuzz target use it.
#pragma once

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::zan {

// "X:" at position at, alone or before a separator of paths.
inline bool envlist_drive_letter_at(std::string_view s, size_t at = 0) {
  return s.size() > at + 1 && isalpha(static_cast<unsigned char>(s[at])) && s[at + 1] == ':' &&
         (s.size() == at + 2 || s[at + 2] == '\\' || s[at + 2] == '/');
}

// A path from a root: '/' or '\\' first, or a drive letter.
inline bool envlist_is_absolute(std::string_view element) {
  return !element.empty() && (element[0] == '/' || element[0] == '\\' || envlist_drive_letter_at(element));
}

// Calls each with the elements, in order (one for a value without
// separator), as views into value: a value is read without a copy of its
// elements.
template <typename Each>
void envlist_each(std::string_view value, Each&& each) {
  char separator = value.find(';') != std::string_view::npos ? ';' : ':';
  size_t at = 0;
  for (;;) {
    size_t from = separator == ':' && envlist_drive_letter_at(value, at) ? at + 2 : at;
    size_t end = value.find(separator, from);
    if (end == std::string_view::npos) {
      each(value.substr(at));
      return;
    }
    each(value.substr(at, end - at));
    at = end + 1;
  }
}

// The elements, in order (one for a value without separator).
inline std::vector<std::string> envlist_split(const std::string& value) {
  std::vector<std::string> out;
  envlist_each(value, [&](std::string_view e) { out.emplace_back(e); });
  return out;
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

// The same of a value's elements, read in place.
inline bool envlist_value_all_paths(std::string_view value) {
  bool any = false, all = true;
  envlist_each(value, [&](std::string_view e) {
    if (e.empty()) return;
    if (envlist_is_absolute(e)) any = true;
    else all = false;
  });
  return all && any;
}

// The elements joined with ':'.
inline std::string envlist_join(const std::vector<std::string>& elements) {
  size_t length = elements.size();
  for (const std::string& e : elements) length += e.size();
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out += ':';
    out += elements[i];
  }
  return out;
}

}  // namespace ostrel::zan
