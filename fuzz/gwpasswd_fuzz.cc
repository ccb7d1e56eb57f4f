// Fuzzes the gwpasswd line parser and the in-place rewrite of a line: a
// parsed line formats and fits back into its old length without overrunning.
// The input is then the whole gwpasswd file: a password change for the user
// of its first line keeps the file's size and touches no other line, and a
// failed change leaves the file as it was.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_root.h"
#include "lib/auth/auth.h"
#include "lib/auth/gwpasswd.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"

namespace {

void check_line(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size >= GWPASS_LINE) size = GWPASS_LINE - 1;
  std::string line(reinterpret_cast<const char*>(data), size);
  line = line.substr(0, line.find('\n'));
  line = line.c_str();  // a line ends at its first NUL as the reader sees it
  GWPASS_ENTRY e;
  if (gwpass_parse_line(line.c_str(), &e) != 0) return;
  char text[1024];
  size_t n = gwpass_format_entry(e, text, sizeof text);
  if (n < sizeof text && strlen(text) != n) __builtin_trap();
  char out[GWPASS_LINE + 2];
  size_t old_length = line.size() + 1;
  if (gwpass_fit_line(text, old_length, true, out, sizeof out) == 0) {
    if (strlen(out) != old_length || out[old_length - 1] != '\n') __builtin_trap();
    GWPASS_ENTRY again;
    std::string back(out, old_length - 1);
    if (gwpass_parse_line(back.c_str(), &again) != 0) __builtin_trap();
    if (strcmp(again.user, e.user) != 0 || strcmp(again.password, e.password) != 0) __builtin_trap();
  }
}

std::string read_all(const std::string& path) {
  std::string s;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

void check_file(const uint8_t* data, size_t size) {
  using namespace ostrel;
  std::string before(reinterpret_cast<const char*>(data), size);
  std::string user = before.substr(0, before.find_first_of(":\n"));
  user = user.c_str();
  if (user.empty()) return;
  ostrel_fuzz::write_system_file(GWPASSWD_PATH, data, size);
  std::string path = map_path(GWPASSWD_PATH);
  int r = gwpass_set_password(user.c_str(), "new-pw1");
  std::string after = read_all(path);
  if (after.size() != before.size()) __builtin_trap();
  if (r != 0) {
    if (after != before) __builtin_trap();
    return;
  }
  // Every changed byte lies within one line of the old file.
  size_t first = 0, last = before.size();
  while (first < before.size() && before[first] == after[first]) first++;
  while (last > first && before[last - 1] == after[last - 1]) last--;
  if (first == before.size()) return;
  size_t line_start = before.rfind('\n', first);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  size_t line_end = before.find('\n', first);
  if (line_end == std::string::npos) line_end = before.size() - 1;
  if (last - 1 > line_end || first < line_start) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::config_root([] { ostrel_fuzz::kept_log("gwpasswd_fuzz"); });
  ostrel_fuzz::trim_log();
  check_line(data, size);
  if (size <= 4096) check_file(data, size);
  return 0;
}
