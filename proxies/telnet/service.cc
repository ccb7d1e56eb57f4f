// The service word of the host line and the rule label it gives.

#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "proxies/telnet/ttyward.h"

namespace ostrel {

int parse_service(const char* word, TTY_SERVICE* out) {
  memset(out, 0, sizeof *out);
  out->port = 23;
  if (*word == '-') {
    out->plain = true;
    ++word;
  }
  if (*word == '\0') {
    out->plain = true;
    return 0;
  }
  bool digits = true;
  for (const char* p = word; *p; ++p)
    if (*p < '0' || *p > '9') digits = false;
  if (digits) {
    // A port is 16 bits: a larger number would wrap onto another port.
    long value = 0;
    for (const char* p = word; *p && value <= 65535; ++p) value = value * 10 + (*p - '0');
    if (value >= 1 && value <= 65535) {
      out->port = static_cast<uint16_t>(value);
      servent* entry = getservbyport(htons(out->port), "tcp");
      if (entry != nullptr)
        snprintf(out->name, sizeof out->name, "%s", entry->s_name);
      else
        snprintf(out->name, sizeof out->name, "%d", static_cast<int>(value));
      return 0;
    }
    // 0 and out-of-range numbers name no service: the lookup below fails.
  }
  servent* entry = getservbyname(word, "tcp");
  if (entry == nullptr) {
    out->port = 23;
    out->plain = false;
    return -1;
  }
  out->port = ntohs(static_cast<uint16_t>(entry->s_port));
  snprintf(out->name, sizeof out->name, "%s", entry->s_name);
  return 0;
}

void rule_label(uint16_t port, char* label, size_t size) {
  if (port == 23)
    snprintf(label, size, "telnet");
  else
    snprintf(label, size, "%s.%d", "telnet", static_cast<int>(port));
}

}  // namespace ostrel
