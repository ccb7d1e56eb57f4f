// Test tool: runs an authentication dialog the way the Telnet proxy does,
// or a one-shot check the way the HTTP proxy does, and prints every step.
//
//   ostrel_authcheck [--flags=N] [--check] [--fail=CALL:ERROR]... LIST
//
// In the drive root named by OSTREL_ROOT, logging as "authcheck", it starts
// the scheme sequence LIST with flags N (decimal or 0x-hex, default 0).
// Without --check the first line of standard input is the user name, passed
// as the first response; each step prints "prompt CODE TEXT", and codes 2, 3
// and 4 read the next line as the answer. Any other code ends the dialog
// with "result CODE", "user TEXT", "groups TEXT" and "status TEXT"; the exit
// status is 0 for code 0, else 1. --check reads a user line and a password
// line and prints the same four lines for one check. Input that ends while
// a prompt waits prints "result eof" (exit 3); a failed start prints
// "result start-failed" (exit 2). TEXT is one line: backslash, CR, LF, TAB,
// ESC and FF are written \\ \r \n \t \e \f, other bytes outside 32..126 as
// \xHH. --fail makes the next use of the platform call CALL fail with the
// Win32 error ERROR (decimal), as platform_fail_next does in a test.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/daemon/log.h"
#include "platform/base/error.h"

namespace {

using namespace ostrel;

std::string escaped(const char* text) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
    switch (*p) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case 27: out += "\\e"; break;
      case '\f': out += "\\f"; break;
      default:
        if (*p < 32 || *p > 126) {
          char hex[5];
          snprintf(hex, sizeof hex, "\\x%02X", *p);
          out += hex;
        } else {
          out += static_cast<char>(*p);
        }
    }
  }
  return out;
}

void print(const char* tag, const std::string& text) {
  printf("%s %s\n", tag, text.c_str());
  fflush(stdout);
}

// One line of standard input without its line feed and one carriage return.
bool read_line(std::string* line) {
  line->clear();
  int c;
  bool any = false;
  while ((c = getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  if (!any) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

int finish(int code, AUTH_STATE** st) {
  char user[256] = "", groups[256] = "", status[300] = "";
  if (auth_get_user(user, sizeof user, st) != 0) user[0] = '\0';
  if (auth_get_groups(groups, sizeof groups, st) != 0) groups[0] = '\0';
  auth_status(status, sizeof status, st);
  print("result", std::to_string(code));
  print("user", escaped(user));
  print("groups", escaped(groups));
  print("status", escaped(status));
  auth_end(st);
  return code == 0 ? 0 : 1;
}

int usage() {
  fprintf(stderr, "usage: ostrel_authcheck [--flags=N] [--check] [--fail=CALL:ERROR]... LIST\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long flags = 0;
  bool check = false;
  const char* list = nullptr;
  std::vector<std::string> fail_calls;
  std::vector<DWORD> fail_codes;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--flags=", 8) == 0) {
      char* end = nullptr;
      errno = 0;
      const char* n = argv[i] + 8;
      bool hex = n[0] == '0' && (n[1] == 'x' || n[1] == 'X');
      flags = strtol(n, &end, hex ? 16 : 10);  // "010" is ten, not octal
      if (errno || end == argv[i] + 8 || *end || flags < 0 || flags > 0x7fffffff) return usage();
    } else if (strncmp(argv[i], "--fail=", 7) == 0) {
      const char* colon = strrchr(argv[i], ':');
      char* end = nullptr;
      errno = 0;
      unsigned long code = colon ? strtoul(colon + 1, &end, 10) : 0;
      if (!colon || colon == argv[i] + 7 || errno || end == colon + 1 || *end || code > 0xFFFFFFFFul) return usage();
      fail_calls.emplace_back(static_cast<const char*>(argv[i] + 7), colon);
      fail_codes.push_back(static_cast<DWORD>(code));
    } else if (strcmp(argv[i], "--check") == 0) {
      check = true;
    } else if (argv[i][0] == '-' || list) {
      return usage();
    } else {
      list = argv[i];
    }
  }
  if (!list) return usage();
  for (size_t i = 0; i < fail_calls.size(); i++) platform_fail_next(fail_calls[i].c_str(), fail_codes[i]);
  openlog("authcheck", 0, LOG_LOCAL0);
  auth_init();
  AUTH_STATE* st = nullptr;
  if (auth_start_sequence(list, static_cast<int>(flags), &st) != 0) {
    print("result", "start-failed");
    return 2;
  }
  std::string line;
  if (check) {
    std::string user, password;
    if (!read_line(&user) || !read_line(&password)) {
      print("result", "eof");
      auth_end(&st);
      return 3;
    }
    int r = auth_check(user.c_str(), password.c_str(), &st);
    return finish(r, &st);
  }
  if (!read_line(&line)) {
    print("result", "eof");
    auth_end(&st);
    return 3;
  }
  for (;;) {
    char prompt[300];
    int r = auth_respond(prompt, sizeof prompt, line.data(), &st);
    print("prompt", std::to_string(r) + " " + escaped(prompt));
    if (r != AUTH_PROMPT_ECHO && r != AUTH_PROMPT_NOECHO && r != AUTH_PROMPT_TOKEN) return finish(r, &st);
    if (!read_line(&line)) {
      print("result", "eof");
      auth_end(&st);
      return 3;
    }
  }
}
