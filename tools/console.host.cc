// The password tools' console routines on the host: the platform console.
#include "tools/console.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/daemon/log.h"
#include "platform/console/console.h"
#include "platform/files/file.h"

namespace ostrel {
namespace {

constexpr DWORD NOECHO_MAX = 255;

HANDLE output_handle() {
  HANDLE h = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    syslog(LOG_DEBUG, "Could not get console output handle.\n");
    exit(1);
  }
  return h;
}

HANDLE input_handle() {
  HANDLE h = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE || h == nullptr) {
    console_write("Could not get console input handle.\n");
    exit(1);
  }
  return h;
}

void set_mode(HANDLE in, DWORD mode) {
  if (!SetConsoleMode(in, mode)) {
    console_write("Could not set console input mode.\n");
    exit(1);
  }
}

}  // namespace

void console_write(const char* text) {
  HANDLE out = output_handle();
  DWORD written;
  WriteConsoleA(out, text, static_cast<DWORD>(strlen(text)), &written, nullptr);
}

int console_read_line(char* buffer, size_t size) {
  if (size < 2) return 0;
  HANDLE in = input_handle();
  DWORD old_mode = 0;
  bool have_old = GetConsoleMode(in, &old_mode);
  set_mode(in, ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  DWORD n = 0;
  BOOL ok = ReadConsoleA(in, buffer, static_cast<DWORD>(size - 1), &n, nullptr);
  bool line = ok && n > 1 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n';
  if (ok && !line && n == size - 1 && buffer[n - 1] != '\n') {
    // Too long: the rest of the line is read and dropped, never taken as
    // the next line.
    char rest[256];
    DWORD m = 0;
    while (ReadConsoleA(in, rest, sizeof rest, &m, nullptr) && m > 0 && rest[m - 1] != '\n') {
    }
    OPENSSL_cleanse(rest, sizeof rest);
  }
  if (have_old) SetConsoleMode(in, old_mode);
  if (!line) {
    OPENSSL_cleanse(buffer, size);
    buffer[0] = '\0';
    return 0;
  }
  buffer[n - 2] = '\n';
  buffer[n - 1] = '\0';
  return 1;
}

int console_read_noecho(const char* prompt, char* buffer, size_t size) {
  if (size < 2) return 0;
  HANDLE in = input_handle();
  if (prompt[0] != '\n') console_write("\n");
  console_write(prompt);
  FlushConsoleInputBuffer(in);
  DWORD old_mode = 0;
  bool have_old = GetConsoleMode(in, &old_mode);
  set_mode(in, ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT);
  DWORD room = static_cast<DWORD>(size - 1) < NOECHO_MAX ? static_cast<DWORD>(size - 1) : NOECHO_MAX;
  DWORD n = 0;
  BOOL ok = ReadConsoleA(in, buffer, room, &n, nullptr);
  console_write("\n");
  if (!ok) n = 0;
  buffer[n] = '\0';
  bool entered = n > 0;
  if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
  if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
  FlushConsoleInputBuffer(in);
  if (have_old) SetConsoleMode(in, old_mode);
  return entered ? 1 : 0;
}

}  // namespace ostrel
