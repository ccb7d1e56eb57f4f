// The request parser: the header framer that resumes over further reads,
// the split of the request into method, scheme, host, port, path,
// extension and rest, Basic credentials, header lookups, the URL checks
// that need nothing but the request, and the rebuilt request for the
// server. Bytes in, a parsed request or an error out: no I/O, no lookups,
// no log lines; the caller (destination.cc) logs and chooses where the
// request goes.
//
// One request per connection: the header ends at its first empty line,
// and what follows it is kept apart as the start of the body, so a second
// request pipelined behind the first never reaches the server unchecked.
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "proxies/http/http.h"

namespace ostrel {

const HTTP_METHOD http_methods[HTTP_NO_METHOD] = {
    {"GET"}, {"HEAD"}, {"PUT"}, {"POST"}, {"DELETE"}, {"LINK"}, {"UNLINK"}, {"Secure"}, {"CONNECT"},
};

const HTTP_SCHEME http_schemes[SCHEME_NONE] = {
    {"ftp://", "ftp", "http-ftp"},
    {"http://", "http", "http"},
    {"gopher://", "gopher", "http-gopher"},
    {"mailto:", "mailto", ""},
    {"news:", "news", ""},
    {"nntp://", "nntp", ""},
    {"telnet://", "telnet", ""},
    {"wais://", "wais", ""},
    {"file://", "file", ""},
    {"prospero://", "prospero", ""},
    {"https://", "https", "http-https"},
};

namespace {

// Bytes refused in the request line and header: NUL, 1 to 8, 11, 12, 14 to
// 31 and 127 (tab, line feed and carriage return pass). NUL is refused as
// well: everything after it would escape the checks that read the header
// as text, yet still reach the server.
bool is_control(unsigned char c) {
  return c <= 8 || c == 11 || c == 12 || (c >= 14 && c <= 31) || c == 127;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

const char* skip_white_text(const char* p) {
  while (is_white(*p)) ++p;
  return p;
}

// Copies at most max - 1 bytes of [from, from + n) and terminates.
void copy_cut(char* to, size_t max, const char* from, size_t n) {
  if (n > max - 1) n = max - 1;
  memcpy(to, from, n);
  to[n] = '\0';
}

// Frames the header: scans the new bytes of text for control characters
// and the first empty line. HTTP_NEED_MORE, HTTP_OK (header_length set),
// HTTP_CONTROL or HTTP_TOO_LONG.
int frame_header(HTTP_HEAD_STATE* h, const char* text, uint32_t length) {
  uint32_t limit = length < static_cast<uint32_t>(HTTP_REQUEST_MAX) ? length : HTTP_REQUEST_MAX;
  for (uint32_t i = h->scanned; i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_control(c)) return HTTP_CONTROL;
    if (!h->started) {
      // Blank lines before the request line are skipped.
      if (c == '\r' || c == '\n') continue;
      h->started = 1;
      h->start = i;
      h->line_start = i;
    }
    if (c != '\n') continue;
    uint32_t line_len = i - h->line_start;
    bool empty = line_len == 0 || (line_len == 1 && text[h->line_start] == '\r');
    bool request_line = h->line_start == h->start;
    bool simple = false;
    if (request_line) {
      // A request line without a version is a whole request (HTTP/0.9).
      simple = memmem(text + h->start, line_len, "HTTP/", 5) == nullptr;
    }
    if ((empty && !request_line) || simple) {
      h->header_length = i + 1;
      h->scanned = i + 1;
      return HTTP_OK;
    }
    h->line_start = i + 1;
  }
  h->scanned = limit;
  return length >= static_cast<uint32_t>(HTTP_REQUEST_MAX) ? HTTP_TOO_LONG : HTTP_NEED_MORE;
}

// Reads the port after the host: HTTP_OK (the port set when one is named)
// or HTTP_BAD_METHOD; *p moves behind it.
int parse_port(TC* tc, const char** p) {
  const char* q = skip_white_text(*p);
  if (*q != ':') return HTTP_OK;
  ++q;
  bool negative = false;
  if (*q == '-' || *q == '+') negative = *q++ == '-';
  if (!isdigit(static_cast<unsigned char>(*q))) return HTTP_BAD_METHOD;
  long value = 0;
  while (isdigit(static_cast<unsigned char>(*q))) {
    if (value <= 32767) value = value * 10 + (*q - '0');  // anything larger is refused anyway
    ++q;
  }
  if (negative) value = -value;
  if (value < 0 || value > 32767) return HTTP_BAD_METHOD;
  tc->port = static_cast<int>(value);
  tc->port_given = 1;
  *p = q;
  return HTTP_OK;
}

// The host from p to the first of the given stop characters or white
// space: HTTP_OK or HTTP_URL_FORM.
int parse_host(TC* tc, const char** p, const char* stops) {
  const char* start = skip_white_text(*p);
  const char* q = start;
  while (*q && !strchr(stops, *q) && !is_white(*q)) ++q;
  if (*q == '\0') return HTTP_URL_FORM;
  size_t n = static_cast<size_t>(q - start);
  if (n >= 257) return HTTP_URL_FORM;
  copy_cut(tc->host, sizeof tc->host, start, n);  // 256 characters keep 255
  *p = q;
  return HTTP_OK;
}

bool is_path_end(char c) { return c == ' ' || c == '\t' || c == '?' || c == '\r' || c == '\n'; }
bool is_ext_end(char c) { return is_path_end(c) || c == '#'; }

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// True when the header line at line (of the header ending at end) is named
// name, as FindHeader matches names.
bool named_at(const char* line, const char* end, const char* name) {
  size_t k = strlen(name);
  return static_cast<size_t>(end - line) > k && strncasecmp(line, name, k) == 0 &&
         (line[k] == ':' || line[k] == ' ' || line[k] == '\t');
}

// The value of a Content-Length line: one decimal number between optional
// blanks; -1 for anything else (a sign, a list, nothing, too many digits,
// a blank between the name and the colon, which servers read in two ways).
long long content_length_value(const char* line, const char* end) {
  const char* p = line + strlen("content-length");
  if (p == end || *p != ':') return -1;
  ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  long long value = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 18) return -1;
    value = value * 10 + (*p - '0');
  }
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\r')) ++p;
  return digits > 0 && p == end ? value : -1;
}

// Framing of the header [start, length) of text that a server could read
// otherwise than the proxy: a carriage return not followed by a line feed,
// a folded line (one that begins with a blank or tab), a Content-Length
// that is not one decimal number, or two that differ. HTTP_OK or
// HTTP_BAD_FRAMING.
int check_framing(const char* text, uint32_t start, uint32_t length) {
  const char* end = text + length;
  for (const char* p = text + start; p < end; ++p)
    if (*p == '\r' && (p + 1 == end || p[1] != '\n')) return HTTP_BAD_FRAMING;
  long long framed = -1;
  const char* line = static_cast<const char*>(memchr(text + start, '\n', length - start));
  while (line != nullptr && ++line < end) {
    const char* lf = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    const char* line_end = lf ? lf : end;
    if (*line == ' ' || *line == '\t') return HTTP_BAD_FRAMING;
    if (named_at(line, line_end, "content-length")) {
      long long value = content_length_value(line, line_end);
      if (value < 0 || (framed >= 0 && value != framed)) return HTTP_BAD_FRAMING;
      framed = value;
    }
    line = lf;
  }
  return HTTP_OK;
}

// The field parse of a framed header held NUL-terminated in tc->request.
int parse_fields(TC* tc, int* length) {
  const char* text = tc->request;
  const char* p = text;
  while (is_white(*p)) ++p;
  int m = 0;
  for (; m < HTTP_NO_METHOD; ++m)
    if (strncasecmp(p, http_methods[m].name, strlen(http_methods[m].name)) == 0) break;
  if (m == HTTP_NO_METHOD) return HTTP_BAD_METHOD;
  tc->method_index = m;
  snprintf(tc->method, sizeof tc->method, "%s", http_methods[m].name);
  tc->stats.op = tc->method;
  // A longer word that begins with a method ("GETX") is taken as that
  // method; the URL follows the word.
  p += strlen(http_methods[m].name);
  while (*p && !is_white(*p)) ++p;

  // The URL text, for statistics and logs; copied again once its path is
  // in canonical form.
  p = skip_white_text(p);
  const char* url_start = p;
  const char* url_end = p;
  while (*url_end && !is_white(*url_end)) ++url_end;
  copy_cut(tc->url, sizeof tc->url, p, static_cast<size_t>(url_end - p));
  tc->stats.arg = tc->url;
  tc->simple_request = strstr(p, "HTTP/") == nullptr;

  int s = 0;
  for (; s < SCHEME_NONE; ++s)
    if (strncasecmp(p, http_schemes[s].prefix, strlen(http_schemes[s].prefix)) == 0) break;
  tc->scheme_index = s;
  tc->relative_url = 0;
  if (s < SCHEME_NONE) snprintf(tc->scheme, sizeof tc->scheme, "%s", http_schemes[s].prefix);

  int rc;
  if (s == SCHEME_FTP || s == SCHEME_HTTP) {
    p += strlen(http_schemes[s].prefix);
    if ((rc = parse_host(tc, &p, ":/")) != HTTP_OK) return rc;
    if ((rc = parse_port(tc, &p)) != HTTP_OK) return rc;
  } else if (s == SCHEME_NONE && m == HTTP_CONNECT) {
    if ((rc = parse_host(tc, &p, ":")) != HTTP_OK) return rc;
    if ((rc = parse_port(tc, &p)) != HTTP_OK) return rc;
    tc->https = 1;
    tc->scheme_index = SCHEME_HTTPS;
    snprintf(tc->scheme, sizeof tc->scheme, "%s", "https://");
    tc->stats.label = http_schemes[SCHEME_HTTPS].label;
    ParseBasicCredentials(tc, p);
    size_t n = strlen(p);
    copy_cut(tc->request_rest, sizeof tc->request_rest, p, n);
    tc->rest_length = static_cast<int>(strlen(tc->request_rest));
    *length = tc->rest_length;
    return HTTP_OK;
  } else if (s == SCHEME_NONE) {
    tc->scheme_index = SCHEME_HTTP;
    snprintf(tc->scheme, sizeof tc->scheme, "%s", "http://");
    tc->relative_url = 1;
    snprintf(tc->host, sizeof tc->host, "%s", "localhost");
    if ((rc = parse_port(tc, &p)) != HTTP_OK) return rc;
  } else {
    return HTTP_URL_FORM;
  }
  tc->stats.label = http_schemes[tc->scheme_index].label;

  ParseBasicCredentials(tc, p);

  // Path, extension and rest.
  const char* path = p;
  const char* end = path;
  while (*end && !is_path_end(*end)) ++end;
  if (*end == '\0') return HTTP_URL_FORM;
  // The path in canonical form, in place: what the checks see is what the
  // server gets. The header after it moves up over the bytes it lost.
  // A server drops a fragment ('#' on) before it resolves the path, so the
  // dot segments before it count: "/allowed/..#x" is "/" to the server.
  bool dot_dot = false;
  char* writable = tc->request + (path - tc->request);
  const char* fragment = path;
  while (fragment < end && *fragment != '#') ++fragment;
  size_t raw = static_cast<size_t>(fragment - path);
  size_t canonical = CanonicalPath(writable, raw, &dot_dot);
  if (canonical < raw) {
    memmove(writable + canonical, fragment, strlen(fragment) + 1);
    end -= raw - canonical;
    url_end = url_start;
    while (*url_end && !is_white(*url_end)) ++url_end;
    copy_cut(tc->url, sizeof tc->url, url_start, static_cast<size_t>(url_end - url_start));
  }
  tc->dot_dot = dot_dot ? 1 : 0;
  const char* dot = nullptr;
  for (const char* q = path + 2; q < end; ++q) {
    if (*q == '.') dot = q;
    else if (*q == '/') dot = nullptr;
  }
  const char* rest = end;
  if (dot) {
    copy_cut(tc->path, sizeof tc->path, path, static_cast<size_t>(dot - path));
    const char* e = dot;
    while (*e && !is_ext_end(*e)) ++e;
    // A longer extension would be cut, and the rebuilt URL would differ
    // from the one that was checked.
    if (static_cast<size_t>(e - dot) >= sizeof tc->extension) return HTTP_URL_FORM;
    copy_cut(tc->extension, sizeof tc->extension, dot, static_cast<size_t>(e - dot));
    rest = e;
  } else {
    copy_cut(tc->path, sizeof tc->path, path, static_cast<size_t>(end - path));
  }
  copy_cut(tc->request_rest, sizeof tc->request_rest, rest, strlen(rest));
  tc->rest_length = static_cast<int>(strlen(tc->request_rest));
  *length = tc->rest_length;
  return HTTP_OK;
}

bool refused_http_port(int port) {
  return (port >= 0 && port <= 78) || (port >= 100 && port <= 119) || (port >= 500 && port <= 519);
}

// Appends n bytes to out (capacity cap); false when they do not fit.
bool put(char* out, size_t cap, size_t* used, const char* text, size_t n) {
  if (*used + n >= cap) return false;
  memcpy(out + *used, text, n);
  *used += n;
  out[*used] = '\0';
  return true;
}
bool put(char* out, size_t cap, size_t* used, const char* text) { return put(out, cap, used, text, strlen(text)); }

// True when the header line [line, line + n) is named name.
bool line_named(const char* line, size_t n, const char* name) {
  size_t k = strlen(name);
  if (n <= k || strncasecmp(line, name, k) != 0) return false;
  char c = line[k];
  return c == ':' || c == ' ' || c == '\t';
}

}  // namespace

size_t CanonicalPath(char* path, size_t n, bool* dot_dot) {
  *dot_dot = false;
  // Escapes first: to a server "%2e%2e" is a ".." segment and "%2f" a '/'.
  // A decoded hex digit that would complete an escape with what precedes
  // it ("%%32%65" would become "%2e") stays encoded.
  size_t m = 0;
  for (size_t i = 0; i < n;) {
    if (path[i] == '%' && i + 2 < n) {
      int high = hex_digit(path[i + 1]), low = hex_digit(path[i + 2]);
      int value = high * 16 + low;
      bool forms_escape = high >= 0 && low >= 0 && hex_digit(static_cast<char>(value)) >= 0 &&
                          ((m >= 1 && path[m - 1] == '%') || (m >= 2 && path[m - 2] == '%' && hex_digit(path[m - 1]) >= 0));
      if (high >= 0 && low >= 0 && !forms_escape && (is_unreserved(value) || value == '/')) {
        path[m++] = static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    path[m++] = path[i++];
  }
  // Dot segments, as RFC 3986 (5.2.4) removes them. The output never
  // passes the input, so both live in path.
  size_t in = 0, out = 0;
  auto starts = [&](const char* s) {
    size_t k = strlen(s);
    return m - in >= k && memcmp(path + in, s, k) == 0;
  };
  auto is_rest = [&](const char* s) { return m - in == strlen(s) && memcmp(path + in, s, m - in) == 0; };
  auto drop_last_segment = [&] {
    while (out > 0 && path[out - 1] != '/') --out;
    if (out > 0) --out;
    *dot_dot = true;
  };
  while (in < m) {
    if (starts("../")) {
      in += 3;
      *dot_dot = true;
    } else if (starts("./")) {
      in += 2;
    } else if (starts("/./")) {
      in += 2;
    } else if (is_rest("/.")) {
      path[++in] = '/';
    } else if (starts("/../")) {
      in += 3;
      drop_last_segment();
    } else if (is_rest("/..")) {
      in += 2;
      path[in] = '/';
      drop_last_segment();
    } else if (is_rest(".") || is_rest("..")) {
      if (m - in == 2) *dot_dot = true;
      in = m;
    } else {
      if (path[in] == '/') path[out++] = path[in++];
      while (in < m && path[in] != '/') path[out++] = path[in++];
    }
  }
  return out;
}

const char* FindHeader(const char* request, const char* name) {
  const char* line = strchr(request, '\n');
  size_t k = strlen(name);
  while (line != nullptr) {
    ++line;
    if (*line == '\0' || *line == '\n' || (line[0] == '\r' && line[1] == '\n')) return nullptr;
    if (strncasecmp(line, name, k) == 0 && (line[k] == ':' || line[k] == ' ' || line[k] == '\t')) return line;
    line = strchr(line, '\n');
  }
  return nullptr;
}

char* FindHeader(char* request, const char* name) {
  return const_cast<char*>(FindHeader(static_cast<const char*>(request), name));
}

int RemoveHeaderLine(char* line, int bytes_to_end) {
  char* lf = static_cast<char*>(memchr(line, '\n', static_cast<size_t>(bytes_to_end)));
  int n = lf ? static_cast<int>(lf - line) + 1 : bytes_to_end - 1;
  if (n <= 0) return 0;
  memmove(line, line + n, static_cast<size_t>(bytes_to_end - n));
  return n;
}

void ParseBasicCredentials(TC* tc, const char* text) {
  const char* line = FindHeader(text, "proxy-authorization");
  if (line == nullptr) line = FindHeader(text, "authorization");
  if (line == nullptr) return;
  const char* end = line;
  while (*end && *end != '\r' && *end != '\n') ++end;
  const char* p = static_cast<const char*>(memchr(line, ':', static_cast<size_t>(end - line)));
  if (p == nullptr) return;
  ++p;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  if (end - p < 5 || strncasecmp(p, "basic", 5) != 0) return;
  p += 5;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  const char* q = end;
  while (q > p && (q[-1] == ' ' || q[-1] == '\t')) --q;
  size_t n = static_cast<size_t>(q - p);
  if (n == 0 || n % 4 != 0) return;
  // Decoded text below 127 bytes.
  if (n / 4 * 3 >= 127) return;
  char decoded[128];
  size_t out = 0;
  for (size_t i = 0; i < n; i += 4) {
    int v[4];
    for (int j = 0; j < 4; ++j) {
      v[j] = base64_value(p[i + j]);
      if (v[j] < 0) return;
    }
    uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                    (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    decoded[out++] = static_cast<char>(bits >> 16);
    decoded[out++] = static_cast<char>((bits >> 8) & 0xFF);
    decoded[out++] = static_cast<char>(bits & 0xFF);
  }
  decoded[out] = '\0';
  char* colon = strchr(decoded, ':');
  if (colon) {
    *colon = '\0';
    copy_cut(tc->password, sizeof tc->password, colon + 1, strlen(colon + 1));
  } else {
    tc->password[0] = '\0';
  }
  copy_cut(tc->user, sizeof tc->user, decoded, strlen(decoded));
  // The decoded text held a password.
  memset(decoded, 0, sizeof decoded);
}

int ParseRequest(TC* tc, const char* text, int* length) {
  if (*length < 0) return HTTP_BAD_METHOD;
  int rc = frame_header(&tc->head, text, static_cast<uint32_t>(*length));
  if (rc != HTTP_OK) return rc;
  uint32_t hl = tc->head.header_length;
  // The body start leaves the buffer before the header is terminated in it.
  size_t body = static_cast<size_t>(*length) - hl;
  if (body > sizeof tc->body_start) body = sizeof tc->body_start;
  memmove(tc->body_start, text + hl, body);
  tc->body_length = static_cast<int>(body);
  if (text != tc->request) memmove(tc->request, text, hl);
  tc->request[hl] = '\0';
  tc->request_received = static_cast<int>(hl);

  tc->port = 80;
  tc->port_given = 0;
  tc->method[0] = tc->scheme[0] = tc->host[0] = tc->path[0] = tc->extension[0] = '\0';
  tc->request_rest[0] = tc->user[0] = tc->password[0] = tc->url[0] = '\0';
  tc->rest_length = 0;
  tc->dot_dot = 0;
  rc = check_framing(tc->request, tc->head.start, hl);
  if (rc != HTTP_OK) return rc;
  rc = parse_fields(tc, length);
  if (rc != HTTP_OK) return rc;
  if (FindHeader(tc->request, "transfer-encoding") != nullptr) return HTTP_TRANSFER_ENCODING;
  return HTTP_OK;
}

const char* ClientName(const TC* tc, char* buffer, size_t size) {
  if (tc->conn.source.hostname && *tc->conn.source.hostname) return tc->conn.source.hostname;
  if (!inet_ntop(AF_INET, &tc->conn.source.address.sin_addr, buffer, static_cast<socklen_t>(size)))
    snprintf(buffer, size, "0.0.0.0");
  return buffer;
}

bool HostTextUsable(const char* host) {
  if (host[0] == '\0') return false;
  for (const char* c = host; *c; ++c)
    if (!is_host_char(*c)) return false;
  return true;
}

int CheckRequestUrl(const TC* tc) {
  int s = tc->scheme_index;
  if (s == SCHEME_HTTP && refused_http_port(tc->port)) return HTTP_REFUSED_PORT;
  if (s == SCHEME_HTTPS && tc->method_index == HTTP_CONNECT && tc->port != 443) return HTTP_REFUSED_PORT;
  bool forwarded = (tc->conn.flags & CI_FORWARDED) != 0;
  if (s == SCHEME_FTP && !forwarded && !tc->outside_proxy) return HTTP_FTP_NO_PROXY;
  return HTTP_OK;
}

void request_user_agent(TC* tc) {
  tc->user_agent[0] = '\0';
  const char* line = FindHeader(tc->request, "user-agent");
  if (line == nullptr) return;
  const char* p = line + strlen("user-agent");
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == ':') ++p;
  size_t n = 0;
  while (p[n] && p[n] != '\r' && p[n] != '\n' && n < sizeof tc->user_agent - 2) ++n;
  memcpy(tc->user_agent, p, n);
  tc->user_agent[n] = '\0';
}

long long request_content_length(const char* request) {
  const char* line = FindHeader(request, "content-length");
  if (line == nullptr) return 0;
  const char* p = line + strlen("content-length");
  while (*p == ' ' || *p == '\t' || *p == ':') ++p;
  long long v = 0;
  while (*p >= '0' && *p <= '9' && v < (1LL << 50)) v = v * 10 + (*p++ - '0');
  return v;
}

int BuildServerRequest(TC* tc, int rest_length) {
  char out[HTTP_REQUEST_BUFFER];
  size_t used = 0;
  const size_t cap = sizeof out;
  out[0] = '\0';
  bool connect = tc->method_index == HTTP_CONNECT && tc->https;
  bool absolute = !tc->relative_url && !connect;
  char port[16];
  snprintf(port, sizeof port, ":%d", tc->port);
  // The port goes with the host when it was named and is not the http
  // default; an ftp URL without one keeps none, so the outside proxy uses
  // ftp's own.
  bool with_port = tc->port_given && !(tc->scheme_index == SCHEME_HTTP && tc->port == 80);
  bool ok = put(out, cap, &used, tc->method) && put(out, cap, &used, " ");
  if (connect) {
    ok = ok && put(out, cap, &used, tc->host) && put(out, cap, &used, port);
  } else {
    if (tc->via_proxy) {
      ok = ok && put(out, cap, &used, tc->scheme) && put(out, cap, &used, tc->host);
      if (with_port) ok = ok && put(out, cap, &used, port);
    }
    ok = ok && put(out, cap, &used, tc->path[0] ? tc->path : "/") && put(out, cap, &used, tc->extension);
  }
  // The rest: the end of the request line, then the header lines.
  const char* rest = tc->request_rest;
  size_t rest_len = rest_length < 0 ? 0 : static_cast<size_t>(rest_length);
  if (rest_len > strlen(rest)) rest_len = strlen(rest);
  const char* rest_end = rest + rest_len;
  const char* lf = static_cast<const char*>(memchr(rest, '\n', rest_len));
  const char* first_end = lf ? lf + 1 : rest_end;
  if (tc->simple_request) {
    ok = ok && put(out, cap, &used, rest, rest_len);
  } else {
    // The version becomes HTTP/1.0.
    const char* version = nullptr;
    for (const char* v = rest; v + 5 <= first_end; ++v)
      if (memcmp(v, "HTTP/", 5) == 0) version = v;
    if (version) {
      const char* vend = version;
      while (vend < first_end && !is_white(*vend)) ++vend;
      ok = ok && put(out, cap, &used, rest, static_cast<size_t>(version - rest)) &&
           put(out, cap, &used, "HTTP/1.0") && put(out, cap, &used, vend, static_cast<size_t>(first_end - vend));
    } else {
      ok = ok && put(out, cap, &used, rest, static_cast<size_t>(first_end - rest));
    }
    const char* line = first_end;
    while (ok && line < rest_end) {
      const char* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(rest_end - line)));
      const char* next = nl ? nl + 1 : rest_end;
      size_t n = static_cast<size_t>(next - line);
      bool empty = (n == 1 && line[0] == '\n') || (n == 2 && line[0] == '\r' && line[1] == '\n');
      if (empty) {
        if (absolute) {
          ok = ok && put(out, cap, &used, "Host: ") && put(out, cap, &used, tc->host);
          if (with_port) ok = ok && put(out, cap, &used, port);
          ok = ok && put(out, cap, &used, "\r\n");
        }
        ok = ok && put(out, cap, &used, "Connection: close\r\n") && put(out, cap, &used, line, n);
      } else if (line_named(line, n, "connection") || line_named(line, n, "proxy-connection") ||
                 (absolute && line_named(line, n, "host"))) {
        // dropped: replaced above
      } else {
        ok = ok && put(out, cap, &used, line, n);
      }
      line = next;
    }
  }
  if (!ok) return -1;
  memcpy(tc->request, out, used + 1);
  tc->request_ptr = tc->request;
  tc->request_length = static_cast<int>(used);
  return 0;
}

}  // namespace ostrel
