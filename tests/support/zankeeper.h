// Test support for tests that run the emulation kernel service zankeeper:
// its log level, its events, and program output split into lines.
#pragma once

#include <string>
#include <vector>

#include "platform/system/eventlog.h"
#include "platform/system/registry.h"

namespace ostrel::testing {

// The lines of a text. A last line without its line end (one still being
// written, or output that ends without one) counts only when asked.
inline std::vector<std::string> split_lines(const std::string& text, bool keep_unended = false) {
  std::vector<std::string> out;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  if (keep_unended && start < text.size()) out.push_back(text.substr(start));
  return out;
}

// The events the service writes: 0 nothing, 1 errors, 2 also warnings, 3
// also information, 4 everything.
inline bool set_zankeeper_log_level(DWORD level) {
  HKEY k = nullptr;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Pellfax\\Zantrix\\Zantrix Kernel", 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &k, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExA(k, "LogLevel", 0, REG_DWORD, reinterpret_cast<BYTE*>(&level), sizeof level) ==
            ERROR_SUCCESS;
  RegCloseKey(k);
  return ok;
}

// Insertion strings (without module and line) of the events of this source
// with this id.
inline std::vector<std::vector<std::string>> source_events(const char* source, unsigned id) {
  std::vector<EventRecord> records;
  eventlog_read(source, 0, &records);
  std::vector<std::vector<std::string>> out;
  for (const auto& r : records) {
    if (r.event_id != id) continue;
    std::vector<std::string> s = r.strings;
    if (s.size() >= 2) s.resize(s.size() - 2);
    out.push_back(s);
  }
  return out;
}

// The kernel service's events with this id.
inline std::vector<std::vector<std::string>> zankeeper_events(unsigned id) {
  return source_events("Zantrix Kernel", id);
}

}  // namespace ostrel::testing
