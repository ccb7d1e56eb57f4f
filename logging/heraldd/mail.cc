// "mail": one message over SMTP to the recipient's mail host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "logging/heraldd/hostname.h"
#include "logging/heraldd/transports.h"

namespace ostrel {

namespace {

constexpr int kReplyWaitMs = 5000;

struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

bool send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads one whole reply: lines "NNN-" continue it, the line "NNN " (or a
// bare "NNN") ends it. Its first character is checked against expected.
bool read_reply(int fd, char expected) {
  std::string reply;
  size_t line_start = 0;
  for (;;) {
    size_t nl;
    while ((nl = reply.find('\n', line_start)) != std::string::npos) {
      std::string line = reply.substr(line_start, nl - line_start);
      line_start = nl + 1;
      if (line.size() >= 4 && line[3] == '-') continue;
      if (line.empty() || line[0] != expected) {
        log_numbered("401 Internal error: SMTP read failed");
        return false;
      }
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReplyWaitMs) <= 0) {
      log_numbered("401 Internal error: SMTP host not responding.");
      return false;
    }
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || reply.size() > 65536) {
      log_numbered("401 Internal error: SMTP read failed");
      return false;
    }
    reply.append(buffer, static_cast<size_t>(n));
  }
}

// The body: CR and LF become blanks, so no text ends the DATA section; a
// leading "." is doubled.
std::string body_of(const char* message) {
  std::string body = message;
  for (char& c : body)
    if (c == '\r' || c == '\n') c = ' ';
  if (!body.empty() && body[0] == '.') body.insert(body.begin(), '.');
  return body;
}

}  // namespace

bool herald_mail(const NOTIFY_LINE& line, const char* priority_name, const char* message) {
  Socket s{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) {
    log_numbered("401 Internal error: Socket Initialization failed.");
    return false;
  }
  const std::string& recipient = line.recipient;
  size_t at = recipient.find('@');
  bool control = false;
  for (char c : recipient) control = control || iscntrl(static_cast<unsigned char>(c));
  if (at == std::string::npos || control) {
    log_numbered("401 Internal error: Invalid recipient syntax.");
    return false;
  }
  std::string mail_host = recipient.substr(at + 1);
  NETDB_HOST entry;
  if (netdb_gethostbyname(mail_host.c_str(), &entry, nullptr) == 0 || entry.count == 0) {
    log_numbered("308 Warning: can't lookup host %s", mail_host.c_str());
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(25);
  to.sin_addr.s_addr = entry.addresses[0];
  if (connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    log_numbered("401 Internal error: Can't connect to %s", mail_host.c_str());
    return false;
  }
  char host[64];
  herald_host_name(host, sizeof host);
  struct Step {
    std::string command;
    char expected;
  };
  const Step steps[] = {
      {"", '2'},
      {"HELO foobar\r\n", '2'},
      {std::string("MAIL FROM: Ostrel@") + host + "\r\n", '2'},
      {"RCPT TO: " + recipient + "\r\n", '2'},
      {"DATA\r\n", '3'},
      {"To: " + recipient + "\r\nSubject: " + priority_name + "\r\nFrom: Ostrel@" + host + "\r\n\r\n" +
           body_of(message) + "\r\n.\r\n",
       '2'},
  };
  for (const Step& step : steps) {
    if (!step.command.empty() && !send_all(s.fd, step.command)) {
      log_numbered("401 Internal error: SMTP read failed");
      return false;
    }
    if (!read_reply(s.fd, step.expected)) return false;
  }
  return true;
}

}  // namespace ostrel
