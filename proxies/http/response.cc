// The scan of the server's response before it goes to the client: the
// status line is noted, the server's Connection lines give way to one
// "Connection: close" at the end of the header, and a refused MIME type or
// (with "application/java" listed) a Java class at the start of the body
// blocks the response.
#include <strings.h>

#include <cstring>

#include "lib/daemon/log.h"
#include "proxies/http/http.h"

namespace ostrel {

int ScanResponse(TC* tc, int* out_length) {
  int pos = 0, out = 0;
  char* b = tc->s2c;
  while (pos < tc->held && !tc->blocked) {
    if (tc->state == 6) {
      memcpy(tc->client_out + out, b + pos, static_cast<size_t>(tc->held - pos));
      out += tc->held - pos;
      pos = tc->held;
      break;
    }
    if (tc->state == 5) {
      if (tc->held - pos < 4) break;
      static const unsigned char kClass[4] = {0xCA, 0xFE, 0xBA, 0xBE};
      if (MimeJavaListed() && memcmp(b + pos, kClass, 4) == 0) {
        char name[64], host[600];
        strsafe(host, tc->host, sizeof host);
        syslog(LOG_ERR, "216 access denied for %s to %s: Attempt to fetch Java class", ClientName(tc, name, sizeof name),
               host);
        tc->stats.end_msg = "Java class fetch attempt";
        tc->blocked = 1;
        break;
      }
      tc->state = 6;
      tc->stats.end_msg = nullptr;
      continue;
    }
    // States 3 and 4: whole lines.
    if (tc->stats.end_msg) tc->stats.end_msg = "Reading server response header";
    char* lf = static_cast<char*>(memchr(b + pos, '\n', static_cast<size_t>(tc->held - pos)));
    if (lf == nullptr) break;
    char* line = b + pos;
    int length = static_cast<int>(lf - line) + 1;
    int text_end = length - 1;
    if (text_end > 0 && line[text_end - 1] == '\r') --text_end;
    bool pass = true;
    if (tc->state == 3) {
      if (length < 5 || strncasecmp(line, "http/", 5) != 0) {
        tc->stats.result = "Not HTTP/1.0 response";
        tc->http_response = 0;
        tc->interim = 0;
      } else {
        char* blank = static_cast<char*>(memchr(line, ' ', static_cast<size_t>(text_end)));
        int start = blank ? static_cast<int>(blank - line) + 1 : text_end;
        int n = text_end - start;
        if (n > 255) n = 255;
        memcpy(tc->status_text, line + start, static_cast<size_t>(n));
        tc->status_text[n] = '\0';
        tc->stats.result = tc->status_text;
        if (strncmp(tc->status_text, "200", 3) != 0 || tc->method_index != HTTP_GET) tc->stats.end_msg = nullptr;
        tc->http_response = 1;
        tc->interim = tc->status_text[0] == '1';
      }
      tc->state = 4;
    } else if (text_end == 0) {
      // The end of the header: the proxy closes after this response.
      if (tc->http_response && !tc->interim) {
        static const char kClose[] = "Connection: close\r\n";
        memcpy(tc->client_out + out, kClose, sizeof kClose - 1);
        out += static_cast<int>(sizeof kClose - 1);
      }
      tc->state = tc->interim ? 3 : 5;
      tc->interim = 0;
      tc->stats.end_msg = nullptr;
    } else if (length >= 10 && strncasecmp(line, "connection", 10) == 0) {
      pass = false;
    } else if (length >= 12 && strncasecmp(line, "content-type", 12) == 0) {
      char* colon = static_cast<char*>(memchr(line, ':', static_cast<size_t>(text_end)));
      if (colon) {
        char* v = colon + 1;
        while (v < line + text_end && (*v == ' ' || *v == '\t')) ++v;
        size_t n = static_cast<size_t>(line + text_end - v);
        if (MimeDisallowed(v, n)) {
          char name[64], safe[600], host[600];
          strnsafe(safe, v, sizeof safe, n < 128 ? n : 128);
          strsafe(host, tc->host, sizeof host);
          syslog(LOG_ERR, "216 access denied for %s to %s: Attempt to fetch MIME type %s",
                 ClientName(tc, name, sizeof name), host, safe);
          tc->stats.end_msg = "Disallowed mime type detected";
          tc->blocked = 1;
        }
      }
    }
    if (pass) {
      memcpy(tc->client_out + out, line, static_cast<size_t>(length));
      out += length;
    }
    pos += length;
  }
  if (pos > 0) {
    memmove(b, b + pos, static_cast<size_t>(tc->held - pos));
    tc->held -= pos;
  }
  *out_length = out;
  if (tc->blocked) return SCAN_BLOCK;
  return out > 0 ? SCAN_SEND : SCAN_MORE;
}

}  // namespace ostrel
