// The password tools' console routines over the emulation runtime: the
// console is the runtime's terminal "/dev/tty", whose keys the console
// server reads from the moment the program first uses it, so a prompt is
// read there too (reading the host's console beside it would race the
// server for every key). Line input, echo and control keys are the
// terminal's ICANON, ECHO and ISIG flags.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/log.h"
#include "tools/console.h"

namespace ostrel {
namespace {

constexpr size_t NOECHO_MAX = 255;

int terminal() {
  static int fd = -1;
  if (fd < 0) fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
  return fd;
}

int output_fd() {
  int fd = terminal();
  if (fd < 0) {
    syslog(LOG_DEBUG, "Could not get console output handle.\n");
    exit(1);
  }
  return fd;
}

int input_fd() {
  int fd = terminal();
  if (fd < 0) {
    console_write("Could not get console input handle.\n");
    exit(1);
  }
  return fd;
}

// The terminal's settings with line input and control keys on, echo as
// asked; the settings before in *old.
void set_mode(int fd, termios* old, bool echo) {
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    console_write("Could not set console input mode.\n");
    exit(1);
  }
  *old = t;
  t.c_lflag |= ICANON | ISIG;
  if (echo) {
    t.c_lflag |= ECHO;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    console_write("Could not set console input mode.\n");
    exit(1);
  }
}

// One read of the terminal: in line mode at most one line.
ssize_t read_some(int fd, char* buffer, size_t room) {
  for (;;) {
    ssize_t n = read(fd, buffer, room);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

void console_write(const char* text) {
  int fd = output_fd();
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(fd, text, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    left -= static_cast<size_t>(n);
  }
}

int console_read_line(char* buffer, size_t size) {
  if (size < 2) return 0;
  int fd = input_fd();
  termios old;
  set_mode(fd, &old, true);
  ssize_t n = read_some(fd, buffer, size - 1);
  bool line = n >= 1 && buffer[n - 1] == '\n';
  if (n == static_cast<ssize_t>(size - 1) && !line) {
    // Too long: the rest of the line is read and dropped, never taken as
    // the next line.
    char rest[256];
    ssize_t m;
    while ((m = read_some(fd, rest, sizeof rest)) > 0 && rest[m - 1] != '\n') {
    }
    OPENSSL_cleanse(rest, sizeof rest);
  }
  tcsetattr(fd, TCSANOW, &old);
  if (!line) {
    OPENSSL_cleanse(buffer, size);
    buffer[0] = '\0';
    return 0;
  }
  buffer[n] = '\0';
  return 1;
}

int console_read_noecho(const char* prompt, char* buffer, size_t size) {
  if (size < 2) return 0;
  int fd = input_fd();
  // Typed-ahead input is dropped and echo is off before the prompt shows,
  // so what is typed once it shows is neither echoed nor dropped (the
  // console server, not the terminal, holds the echo flag: a user or a
  // script at the terminal cannot see when it changes).
  tcflush(fd, TCIFLUSH);
  termios old;
  set_mode(fd, &old, false);
  if (prompt[0] != '\n') console_write("\n");
  console_write(prompt);
  size_t room = size - 1 < NOECHO_MAX ? size - 1 : NOECHO_MAX;
  ssize_t n = read_some(fd, buffer, room);
  console_write("\n");
  if (n < 0) n = 0;
  buffer[n] = '\0';
  bool entered = n > 0;
  if (n > 0 && buffer[n - 1] == '\n') buffer[--n] = '\0';
  if (n > 0 && buffer[n - 1] == '\r') buffer[--n] = '\0';
  tcflush(fd, TCIFLUSH);
  tcsetattr(fd, TCSANOW, &old);
  return entered ? 1 : 0;
}

}  // namespace ostrel
