// gsp.cf, the service file of both generic proxies: one service per line
// with its destination and options.
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "proxies/generic/generic.h"

namespace ostrel {

namespace {

// Looks a service name up for a protocol ("tcp", "udp" or none = any).
// Fills port and the entry's protocol; false when unknown.
bool lookup_service(const char* name, const char* proto, int* port, char* entry_proto, size_t size) {
  servent entry, *result = nullptr;
  char scratch[1024];
  if (getservbyname_r(name, proto, &entry, scratch, sizeof scratch, &result) != 0 || result == nullptr) return false;
  *port = ntohs(static_cast<uint16_t>(result->s_port));
  snprintf(entry_proto, size, "%s", result->s_proto ? result->s_proto : "");
  return true;
}

bool all_digits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

}  // namespace

int gsp_parse_line(const char* program, const char* line, int lineno, GSP_LINE* out) {
  memset(out, 0, sizeof *out);
  if (line[0] == '#') return 0;
  char text[GSP_LINE_MAX + 1];
  snprintf(text, sizeof text, "%s", line);
  // Everything from a '#' on is a comment.
  if (char* hash = strchr(text, '#')) *hash = '\0';

  char service[GSP_LINE_MAX + 1] = "", destination[GSP_LINE_MAX + 1] = "", options[GSP_LINE_MAX + 1] = "";
  int fields = sscanf(text, "%255s %255s %255[^\n#]", service, destination, options);
  if (fields < 1) return 0;
  if (fields < 2) snprintf(destination, sizeof destination, "ANY");

  // The service, with an optional protocol suffix.
  char* slash = strchr(service, '/');
  const char* suffix = nullptr;
  if (slash) {
    *slash = '\0';
    suffix = slash + 1;
  }
  const char* proto = nullptr;
  if (suffix) {
    if (strcasecmp(suffix, "tcp") == 0) {
      proto = "tcp";
    } else if (strcasecmp(suffix, "udp") == 0) {
      proto = "udp";
    } else {
      char safe[300];
      strsafe(safe, suffix, sizeof safe);
      log_numbered("423 %s: Line %d: bad protocol %s", program, lineno, safe);
      return -1;
    }
  }
  if (all_digits(service)) {
    long port = strtol(service, nullptr, 10);
    if (port < 1 || port > 65535 || strlen(service) > 5) {
      char safe[300];
      strsafe(safe, service, sizeof safe);
      log_numbered("425 %s: Line %d: can't lookup service %s/%s", program, lineno, safe, proto ? proto : "any");
      return -1;
    }
    out->port = static_cast<int>(port);
    // A bare number belongs to neither proxy.
    out->proto = proto == nullptr ? 0 : (proto[0] == 't' ? IPPROTO_TCP : IPPROTO_UDP);
  } else {
    char entry_proto[32];
    if (!lookup_service(service, proto, &out->port, entry_proto, sizeof entry_proto)) {
      char safe[300];
      strsafe(safe, service, sizeof safe);
      log_numbered("425 %s: Line %d: can't lookup service %s/%s", program, lineno, safe, proto ? proto : "any");
      return -1;
    }
    if (strcasecmp(entry_proto, "tcp") == 0) {
      out->proto = IPPROTO_TCP;
    } else if (strcasecmp(entry_proto, "udp") == 0) {
      out->proto = IPPROTO_UDP;
    } else {
      char safe[64];
      strsafe(safe, entry_proto, sizeof safe);
      log_numbered("423 %s: Line %d: bad protocol %s", program, lineno, safe);
      return -1;
    }
  }
  snprintf(out->destination, sizeof out->destination, "%s", destination);

  // Options: words separated by blanks, tabs or commas; other characters
  // are ignored.
  char* save = nullptr;
  for (char* word = strtok_r(options, " \t,\r\n", &save); word; word = strtok_r(nullptr, " \t,\r\n", &save)) {
    if (strchr(word, '+')) out->options |= GSP_PLUS;
    if (strcasecmp(word, "countdeny") == 0) out->options |= GSP_COUNTDENY;
  }
  return 1;
}

bool gsp_tcp_port_allowed(const char* program, int port, int lineno) {
  if (port != 21 && port != 23) return true;
  if (config_get_bool("streamward.allow_reserved_services", false)) return true;
  log_numbered("424 %s: Line %d: can't use TCP port %d", program, lineno, port);
  return false;
}

bool gsp_port_not_system(const char* program, int proto, int port, int lineno) {
  if (port != 419 && port != 414) return true;
  log_numbered("424 %s: Line %d: can't use %s port %d", program, lineno, proto == IPPROTO_UDP ? "UDP" : "TCP", port);
  return false;
}

}  // namespace ostrel
