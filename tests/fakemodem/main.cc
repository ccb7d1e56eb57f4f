// fakemodem LINK RECORD [--login-nak N] [--block-nak N] [--deny] [--password P]
//   Makes a pseudo-terminal and links LINK to its terminal side. On the
//   other side it plays a Hayes modem: every AT line gets "OK", ATDT gets
//   "CONNECT 9600" (or "OK" for a number ending ';'). Once connected it plays
//   a paging terminal: a carriage return gets "ID=", the login ESC "TI6"
//   with the password gets ACK and ESC [ p (NAK for a wrong one, or the
//   first N times with --login-nak), a block STX id CR message CR ETX and
//   three checksum characters gets ACK when its checksum holds (NAK
//   otherwise, or the first N times with --block-nak; RS with --deny), and
//   EOT gets ESC EOT. Everything it sees goes to RECORD, one event a line.
//   Runs until SIGTERM.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_term(int) { g_stop = 1; }

FILE* g_record = nullptr;
int g_master = -1;

void record(const std::string& event) {
  fprintf(g_record, "%s\n", event.c_str());
  fflush(g_record);
}

void reply(const std::string& text) {
  if (write(g_master, text.data(), text.size()) < 0) perror("fakemodem: write");
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "<%02x>", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: fakemodem LINK RECORD [--login-nak N] [--block-nak N] [--deny] [--password P]\n");
    return 2;
  }
  int login_naks = 0, block_naks = 0;
  bool deny = false;
  std::string password = "582614";
  for (int i = 3; i < argc; ++i) {
    if (strcmp(argv[i], "--login-nak") == 0 && i + 1 < argc) login_naks = atoi(argv[++i]);
    else if (strcmp(argv[i], "--block-nak") == 0 && i + 1 < argc) block_naks = atoi(argv[++i]);
    else if (strcmp(argv[i], "--deny") == 0) deny = true;
    else if (strcmp(argv[i], "--password") == 0 && i + 1 < argc) password = argv[++i];
  }
  g_record = fopen(argv[2], "w");
  if (g_record == nullptr) return 1;
  g_master = posix_openpt(O_RDWR | O_NOCTTY);
  if (g_master < 0 || grantpt(g_master) != 0 || unlockpt(g_master) != 0) return 1;
  const char* slave_name = ptsname(g_master);
  // Held open so that the terminal side stays up between the users' opens.
  int slave = open(slave_name, O_RDWR | O_NOCTTY);
  if (slave < 0) return 1;
  termios t{};
  tcgetattr(slave, &t);
  cfmakeraw(&t);
  tcsetattr(slave, TCSANOW, &t);
  unlink(argv[1]);
  if (symlink(slave_name, argv[1]) != 0) {
    perror("fakemodem: symlink");
    return 1;
  }
  signal(SIGTERM, on_term);

  enum { COMMAND, PROMPT, LOGIN, READY, BLOCK } state = COMMAND;
  std::string line, block;
  long last_prompt = 0;
  while (!g_stop) {
    pollfd p{g_master, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    unsigned char buffer[512];
    ssize_t n = read(g_master, buffer, sizeof buffer);
    if (n <= 0) continue;
    for (ssize_t i = 0; i < n; ++i) {
      unsigned char c = buffer[i];
      switch (state) {
        case COMMAND:
        case PROMPT:
        case READY:
          if (c == 0x1B && state == PROMPT) {
            state = LOGIN;
            line.clear();
          } else if (c == 0x02 && state == READY) {
            state = BLOCK;
            block.assign(1, static_cast<char>(c));
          } else if (c == 0x04 && state == READY) {
            record("EOT");
            reply("\x1b\x04\r");
            state = COMMAND;
            line.clear();
          } else if (c == '\r') {
            if (line.compare(0, 2, "AT") == 0) {
              record("AT " + line);
              if (line.compare(0, 4, "ATDT") == 0 && line.back() != ';') {
                reply("CONNECT 9600\r\n");
                state = PROMPT;
              } else {
                reply("OK\r\n");
                state = COMMAND;
              }
            } else if (state == PROMPT && now_ms() - last_prompt > 300) {
              // One prompt for a burst of carriage returns.
              reply("ID=");
              last_prompt = now_ms();
            }
            line.clear();
          } else if (c != '\n') {
            line.push_back(static_cast<char>(c));
          }
          break;
        case LOGIN:
          if (c != '\r') {
            line.push_back(static_cast<char>(c));
            break;
          }
          if (line != "TI6" + password) {
            record("LOGIN bad " + printable(line));
            reply("\x15\r");
            state = PROMPT;
          } else if (login_naks > 0) {
            --login_naks;
            record("LOGIN nak");
            reply("\x15\r");
            state = PROMPT;
          } else {
            record("LOGIN ok");
            reply("\x06\r\x1b[p\r");
            state = READY;
          }
          line.clear();
          break;
        case BLOCK: {
          block.push_back(static_cast<char>(c));
          size_t etx = block.find('\x03');
          if (etx == std::string::npos || block.size() < etx + 5 || c != '\r') break;
          unsigned sum = 0;
          for (size_t k = 0; k <= etx; ++k) sum += static_cast<unsigned char>(block[k]);
          sum &= 0xFFF;
          char expected[4] = {static_cast<char>(0x30 + ((sum >> 8) & 0xF)), static_cast<char>(0x30 + ((sum >> 4) & 0xF)),
                              static_cast<char>(0x30 + (sum & 0xF)), 0};
          bool ok = block.compare(etx + 1, 3, expected) == 0;
          std::string body = block.substr(1, etx - 1);
          size_t cr = body.find('\r');
          std::string id = body.substr(0, cr);
          std::string message = cr == std::string::npos ? "" : body.substr(cr + 1);
          if (!message.empty() && message.back() == '\r') message.pop_back();
          record("BLOCK id=" + printable(id) + " msg=" + printable(message) + " len=" +
                 std::to_string(id.size() + message.size()) + (ok ? " sum=ok" : " sum=bad"));
          if (!ok || block_naks > 0) {
            if (ok) --block_naks;
            reply("\x15\r");
          } else if (deny) {
            reply("\x1e\r");
          } else {
            reply("\x06\r");
          }
          state = READY;
          block.clear();
          break;
        }
      }
    }
  }
  unlink(argv[1]);
  return 0;
}
