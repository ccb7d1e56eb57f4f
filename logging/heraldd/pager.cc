// "page": a page through a Hayes modem to a paging terminal (login, one
// block with its checksum, end of transmission).
#include <cstring>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "logging/heraldd/clock.h"
#include "logging/heraldd/transports.h"
#include "platform/base/error.h"
#include "platform/files/serial.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

constexpr char ESC = 0x1B, STX = 0x02, ETX = 0x03, EOT = 0x04, ACK = 0x06, NAK = 0x15, RS = 0x1E, CR = 0x0D;
constexpr size_t kBlockText = 248;

std::string g_device = "COM2";
int g_baud = 9600;

void wait_s(double seconds) { Sleep(static_cast<DWORD>(herald_ms(seconds))); }

// Shows control characters as <xx> in the debug line.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "<%02x>", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

struct Modem {
  HCOMM port;

  bool write(const std::string& text, const std::string& debug_text) {
    syslog(LOG_DEBUG, "write: %s", shown(debug_text).c_str());
    DWORD done = 0;
    if (!WriteComm(port, text.data(), static_cast<DWORD>(text.size()), &done) || done != text.size()) {
      log_numbered("401 Internal error: unable to write to modem: Comm Error %ld", 1L);
      return false;
    }
    return true;
  }
  bool write(const std::string& text) { return write(text, text); }

  // 1 with a byte, 0 after ms without one, -1 on a read error.
  int byte(char* c, int64_t ms) {
    COMMTIMEOUTS t{};
    t.ReadTotalTimeoutConstant = static_cast<DWORD>(ms);
    SetCommTimeouts(port, &t);
    DWORD done = 0;
    if (!ReadComm(port, c, 1, &done)) {
      log_numbered("401 Internal error: unable to read from modem: Comm Error %ld", 1L);
      return -1;
    }
    if (done == 1) *c &= 0x7F;
    return done == 1 ? 1 : 0;
  }

  // A response line within ms: LF ignored, CR ends a non-empty line,
  // leading white space dropped. 1, 0 on time-out, -1 on error.
  int line(std::string* out, int64_t ms) {
    out->clear();
    DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    for (;;) {
      int64_t left = static_cast<int32_t>(end - GetTickCount());
      if (left < 0) left = 0;
      char c;
      int rc = byte(&c, left);
      if (rc <= 0) return rc;
      if (c == '\n') continue;
      if (c == CR) {
        if (!out->empty()) return 1;
        continue;
      }
      if (out->empty() && (c == ' ' || c == '\t')) continue;
      out->push_back(c);
      if (out->size() > 1024) return 1;
    }
  }

  void purge() { PurgeComm(port, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR); }
};

bool starts(const std::string& s, const char* prefix) { return s.compare(0, strlen(prefix), prefix) == 0; }

bool sync_modem(Modem& m) {
  const int tries = 10;
  syslog(LOG_DEBUG, "syncing modem with %d tries", tries);
  for (int i = 1; i <= tries; ++i) {
    m.purge();
    wait_s(0.2);
    std::string reply;
    int rc = 0;
    for (const char* command : {"AT&FE0Q0V1M1L1X4&C0&D2S7=120\r", "ATS2=255S12=255\r", "AT\r"}) {
      if (!m.write(command)) return false;
      rc = m.line(&reply, herald_ms(4));
      if (rc < 0) {
        log_numbered("401 Internal error: read failed: %m");
        return false;
      }
    }
    if (rc == 1 && starts(reply, "OK")) {
      syslog(LOG_DEBUG, "modem is now in sync");
      return true;
    }
    if (rc == 1) {
      syslog(LOG_DEBUG, "unexpected modem response: bytes = %d \"%.*s\", tries=%d", static_cast<int>(reply.size()),
             static_cast<int>(reply.size()), reply.c_str(), i);
      wait_s(5);
    } else {
      syslog(LOG_DEBUG, "read timeout, tries=%d", i);
    }
  }
  log_numbered("401 Internal error: cannot sync with modem");
  return false;
}

bool dial(Modem& m, const std::string& number) {
  bool voice = !number.empty() && number.back() == ';';
  syslog(LOG_DEBUG, "dialing: %s", number.c_str());
  if (!m.write("ATDT" + number + "\r")) return false;
  wait_s(5);
  DWORD end = GetTickCount() + static_cast<DWORD>(herald_ms(60));
  std::string reply;
  for (;;) {
    int64_t left = static_cast<int32_t>(end - GetTickCount());
    if (left <= 0 || m.line(&reply, left) != 1) break;
    if (voice ? (starts(reply, "OK") || starts(reply, "0")) : (starts(reply, "CONNECT") || starts(reply, "1")))
      return true;
  }
  if (voice)
    log_numbered("401 Internal error: error dialing modem (%s)", g_device.c_str());
  else
    log_numbered("401 Internal error: error dialing, or unable to connect to remote modem (%s)", g_device.c_str());
  return false;
}

// The answer of the paging terminal to a login or a block.
enum Answer { A_ACK, A_NAK, A_RS, A_ID, A_DISCONNECT, A_GO, A_OTHER, A_TIMEOUT, A_ERROR };

Answer answer(Modem& m, int64_t ms) {
  std::string reply;
  int rc = m.line(&reply, ms);
  if (rc < 0) return A_ERROR;
  if (rc == 0) return A_TIMEOUT;
  if (reply[0] == ACK) return A_ACK;
  if (reply[0] == NAK) return A_NAK;
  if (reply[0] == RS) return A_RS;
  if (starts(reply, "\x1b\x04")) return A_DISCONNECT;
  if (starts(reply, "\x1b[p")) return A_GO;
  if (reply.find("ID=") != std::string::npos) return A_ID;
  return A_OTHER;
}

bool answer_failed(Answer a) {
  switch (a) {
    case A_RS: log_numbered("401 Internal error: message denied by paging service"); break;
    case A_DISCONNECT: log_numbered("401 Internal error: paging system forced disconnect"); break;
    case A_TIMEOUT: log_numbered("401 Internal error: timeout waiting for response from paging system"); break;
    case A_ERROR: break;
    default: log_numbered("401 Internal error: unexpected response from paging system"); break;
  }
  return false;
}

bool exchange(Modem& m, const std::string& id, const std::string& message) {
  if (id.size() >= 249) {
    log_numbered("401 Internal error: Page recipient name too long (%s)", id.c_str());
    return false;
  }
  if (!m.write("\r\r")) return false;
  wait_s(2);
  // The login prompt "ID=", its characters matched in order.
  const char* prompt = "ID=";
  int matched = 0;
  for (int crs = 0; matched < 3;) {
    char c;
    int rc = m.byte(&c, herald_ms(2));
    if (rc < 0) return false;
    if (rc == 1) {
      matched = c == prompt[matched] ? matched + 1 : (c == 'I' ? 1 : 0);
      continue;
    }
    if (++crs > 20) {
      log_numbered("401 Internal error: No login prompt from paging service");
      return false;
    }
    if (!m.write("\r")) return false;
  }
  char value[64];
  std::string password = config_get_string("heraldd.pager_password", "582614", value, sizeof value);
  memset(value, 0, sizeof value);
  bool go = false;
  for (int attempt = 1;; ++attempt) {
    std::string login = std::string(1, ESC) + "TI6" + password + "\r";
    if (!m.write(login, std::string(1, ESC) + "TI6" + std::string(password.size(), '*') + "\r")) return false;
    Answer a = answer(m, herald_ms(10));
    if (a == A_ACK) break;
    if (a == A_GO) {
      go = true;
      break;
    }
    if (a == A_NAK || a == A_ID) {
      if (attempt >= 3) {
        log_numbered("401 Internal error: exceeded max retries %s", "logging in to paging system");
        return false;
      }
      continue;
    }
    return answer_failed(a);
  }
  if (!go) {
    DWORD end = GetTickCount() + static_cast<DWORD>(herald_ms(10));
    for (;;) {
      int64_t left = static_cast<int32_t>(end - GetTickCount());
      if (left <= 0) break;
      Answer a = answer(m, left < herald_ms(1) ? left : herald_ms(1));
      if (a == A_ERROR) return false;
      if (a == A_GO) {
        go = true;
        break;
      }
    }
    if (!go) {
      log_numbered("401 Internal error: No message prompt from paging service");
      return false;
    }
  }
  std::string block = pager_block(id, message);
  for (int attempt = 1;; ++attempt) {
    if (!m.write(block)) return false;
    Answer a = answer(m, herald_ms(10));
    if (a == A_ACK) break;
    if (a == A_NAK) {
      if (attempt >= 10) {
        log_numbered("401 Internal error: exceeded max retries %s", "sending page");
        return false;
      }
      continue;
    }
    return answer_failed(a);
  }
  if (!m.write(std::string(1, EOT) + "\r")) return false;
  Answer a = answer(m, herald_ms(10));
  if (a == A_DISCONNECT) return true;
  if (a == A_TIMEOUT) a = A_OTHER;
  return answer_failed(a);
}

}  // namespace

std::string pager_block(const std::string& id, const std::string& message) {
  auto clean = [](std::string s) {
    for (char& c : s)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return s;
  };
  std::string pid = clean(id).substr(0, kBlockText);
  std::string text = clean(message).substr(0, kBlockText - pid.size());
  std::string block = std::string(1, STX) + pid + "\r" + text + "\r" + std::string(1, ETX);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  sum &= 0xFFF;
  block.push_back(static_cast<char>(0x30 + ((sum >> 8) & 0xF)));
  block.push_back(static_cast<char>(0x30 + ((sum >> 4) & 0xF)));
  block.push_back(static_cast<char>(0x30 + (sum & 0xF)));
  block.push_back(CR);
  return block;
}

void pager_read_settings() {
  char value[64];
  g_device = config_get_string("heraldd.modem_device", "COM2", value, sizeof value);
  long baud = config_get_int("heraldd.modem_baud", 9600);
  static const long ok[] = {300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400};
  bool known = false;
  for (long b : ok) known = known || b == baud;
  if (!known) {
    log_numbered("343 %s Warning: %s%d%s", "heraldd", "Unknown modem speed ", static_cast<int>(baud),
                 " using 9600 instead");
    baud = 9600;
  }
  g_baud = static_cast<int>(baud);
}

int pager_baud() { return g_baud; }

bool herald_page(const NOTIFY_LINE& line, const char* priority_name, const char* message) {
  HCOMM port = OpenCommA(g_device.c_str());
  if (port == nullptr) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: unable to open modem device (%s): %m", g_device.c_str());
    return false;
  }
  Modem m{port};
  DCB dcb;
  if (!GetCommState(port, &dcb)) {
    log_numbered("401 Internal error: could not get modem DCB info on device %s", g_device.c_str());
    CloseComm(port);
    return false;
  }
  dcb.BaudRate = static_cast<DWORD>(g_baud);
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = TRUE;
  dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fOutX = dcb.fInX = FALSE;
  dcb.fParity = FALSE;
  if (!SetCommState(port, &dcb)) {
    log_numbered("401 Internal error: could not set modem DCB info on device %s", g_device.c_str());
    CloseComm(port);
    return false;
  }
  const std::string& number = line.args[0];
  bool voice = !number.empty() && number.back() == ';';
  bool result = false;
  if (!sync_modem(m)) {
    syslog(LOG_DEBUG, "unable to synchronize modem (%s)", g_device.c_str());
  } else if (dial(m, number)) {
    if (voice) {
      result = true;
    } else {
      result = exchange(m, line.recipient, message);
      if (!result) log_numbered("401 Internal error: unable to send page (%s)", g_device.c_str());
    }
  }
  syslog(LOG_DEBUG, "hanging up the modem");
  m.write("ATH0&F\r");
  // Only what came in is dropped: the hang-up command must still go out.
  PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR);
  wait_s(0.2);
  EscapeCommFunction(port, CLRDTR);
  wait_s(0.5);
  EscapeCommFunction(port, SETDTR);
  m.purge();
  wait_s(0.2);
  CloseComm(port);
  return result;
}

}  // namespace ostrel
