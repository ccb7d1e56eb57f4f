// The proxy's own answers: status pages from the web root's "msgs"
// directory (or a built-in text), the page template with its "%f:X%"
// markers, the response header, and the built-in web server's file opening.
//
// Text that comes from the connection (URL parts, request headers, the
// reason of a refusal, the caller's extra text) is HTML-escaped wherever a
// page shows it: the page is answered in the name of the site the client
// asked for, so a URL carrying markup must not become part of it.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "proxies/http/http.h"

namespace ostrel {
namespace {

constexpr const char* SERVER_NAME = "Velmor Simple, Secure Web Server 1.0";
constexpr DWORD PAGE_SEND_LIMIT_MS = 30000;
constexpr int PAGE_READ_MAX = 8192;

struct EXT_TYPE {
  const char* extensions;
  const char* type;
};
const EXT_TYPE ext_types[] = {
    {"ai eps ps", "application/postscript"},
    {"rtf", "application/rtf"},
    {"tex", "application/x-tex"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"pac", "application/x-ns-proxy-autoconfig"},
    {"au snd", "audio/basic"},
    {"wav", "audio/x-wav"},
    {"gif", "image/gif"},
    {"jpeg jpg jpe", "image/jpeg"},
    {"tiff tif", "image/tiff"},
    {"html htm", "text/html"},
    {"txt", "text/plain"},
    {"mpeg mpg mpe", "video/mpeg"},
    {"avi", "video/x-msvideo"},
};

void append_escaped(std::string* out, const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    switch (text[i]) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      case '"': *out += "&quot;"; break;
      case '\'': *out += "&#39;"; break;
      default: *out += text[i];
    }
  }
}
void append_escaped(std::string* out, const char* text) {
  if (text) append_escaped(out, text, strlen(text));
}

// The request rest without its credential lines: credentials never reach
// a page.
void append_rest(std::string* out, const TC* tc) {
  const char* p = tc->request_rest;
  const char* end = p + strnlen(tc->request_rest, sizeof tc->request_rest);
  while (p < end) {
    const char* line_end = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* next = line_end ? line_end + 1 : end;
    bool credential = strncasecmp(p, "authorization:", 14) == 0 || strncasecmp(p, "proxy-authorization:", 20) == 0;
    if (!credential) append_escaped(out, p, static_cast<size_t>(next - p));
    p = next;
  }
}

std::string format_http_date(time_t when) {
  struct tm t;
  gmtime_r(&when, &t);
  char text[64];
  strftime(text, sizeof text, "%a, %e %b %Y %k:%M:%S GMT", &t);
  return text;
}

int send_counted(TC* tc, SOCKET s, const std::string& text) {
  if (text.empty()) return 0;
  int sent = completion_send_sync(s, text.data(), static_cast<int>(text.size()), PAGE_SEND_LIMIT_MS);
  if (sent == SOCKET_ERROR) return -1;
  tc->stats.to_client += sent;
  return sent;
}

// The web root and its page directory, as system paths.
constexpr const char* WEBROOT = "/Velmor/Ostrel/sg/webroot";

}  // namespace

const char* ContentTypeFor(const char* extension) {
  const char* e = extension && extension[0] == '.' ? extension + 1 : extension;
  if (e == nullptr || *e == '\0') return "text/html";
  for (const EXT_TYPE& row : ext_types)
    if (strstr(row.extensions, e) != nullptr) return row.type;
  return "text/html";
}

int SendTemplate(TC* tc, SOCKET s, const char* data, int length, const char* extra) {
  std::string out;
  out.reserve(static_cast<size_t>(length) + 256);
  bool looked_up = false;
  char address[INET_ADDRSTRLEN] = "unknown";
  char name[256] = "";
  char full[256] = "unknown";
  const char* domain = full;
  int i = 0;
  while (i < length) {
    const char* marker = nullptr;
    for (int k = i; k + 2 < length; ++k) {
      if (data[k] == '%' && data[k + 1] == 'f' && data[k + 2] == ':') {
        marker = data + k;
        break;
      }
    }
    if (marker == nullptr) {
      out.append(data + i, static_cast<size_t>(length - i));
      break;
    }
    int at = static_cast<int>(marker - data);
    out.append(data + i, static_cast<size_t>(at - i));
    if (at + 4 >= length || !isalpha(static_cast<unsigned char>(data[at + 3])) || data[at + 4] != '%') {
      // Not a marker: sent as text.
      out.append(data + at, 3);
      i = at + 3;
      continue;
    }
    char letter = data[at + 3];
    i = at + 5;
    if (!looked_up && (letter == 'A' || letter == 'D' || letter == 'H' || letter == 'S')) {
      looked_up = true;
      sockaddr_in self{};
      socklen_t size = sizeof self;
      if (getsockname(tc->client_sock, reinterpret_cast<sockaddr*>(&self), &size) != 0 ||
          self.sin_family != AF_INET || inet_ntop(AF_INET, &self.sin_addr, address, sizeof address) == nullptr)
        snprintf(address, sizeof address, "%s", "unknown");
      if (gethostname(name, sizeof name) != 0) name[0] = '\0';
      name[sizeof name - 1] = '\0';
      NETDB_HOST host;
      int error = 0;
      if (name[0] && netdb_gethostbyname(name, &host, &error) == 1 && host.name[0])
        snprintf(full, sizeof full, "%s", host.name);
      // The domain: the text after the second-to-last point.
      const char* last = strrchr(full, '.');
      const char* second = nullptr;
      for (const char* p = full; last && p < last; ++p)
        if (*p == '.') second = p;
      domain = second ? second + 1 : full;
    }
    switch (letter) {
      case 'A': out += address; break;
      case 'D': out += full; break;
      case 'H': out += name; break;
      case 'S': out += domain; break;
      case 'N': append_escaped(&out, tc->stats.end_msg); break;
      case 'P':
        if (tc->port != 80) out += ":" + std::to_string(tc->port);
        break;
      case 'U': append_escaped(&out, tc->user_agent); break;
      case 'e': append_escaped(&out, tc->extension); break;
      case 'h': append_escaped(&out, tc->host); break;
      case 'p': append_escaped(&out, tc->path); break;
      case 'r': append_rest(&out, tc); break;
      case 'u': append_escaped(&out, tc->url); break;
      default: append_escaped(&out, extra); break;
    }
  }
  return send_counted(tc, s, out) == static_cast<int>(out.size()) ? length : -1;
}

int SendResponseHeader(TC* tc, int with_modification_time, const char* status) {
  const char* shown = status ? status : "200 Document follows";
  snprintf(tc->result_text, sizeof tc->result_text, "%.127s", shown);
  tc->stats.result = tc->result_text;
  std::string header = "HTTP/1.0 ";
  header += shown;
  header += "\r\nMIME-Version: 1.0\r\nServer: ";
  header += SERVER_NAME;
  header += "\r\nDate: " + format_http_date(time(nullptr)) + "\r\nContent-Type: ";
  header += ContentTypeFor(tc->extension);
  header += "\r\n";
  if (with_modification_time) header += "Last-Modified: " + format_http_date(tc->local_mtime) + "\r\n";
  header += "\r\n";
  return send_counted(tc, tc->client_sock, header) == static_cast<int>(header.size()) ? 0 : 1;
}

int SendErrorPage(TC* tc, const char* tag, const char* status, const char* extra) {
  if (tc->stats.result == nullptr || tc->stats.result[0] == '\0') tc->stats.result = status;
  if (tc->https && tc->method_index != HTTP_CONNECT) return 0;
  char code[16] = "";
  sscanf(status, "%15s", code);
  const char* names[2] = {tag, code};
  for (const char* page_name : names) {
    if (page_name == nullptr || page_name[0] == '\0') continue;
    std::string path = std::string(WEBROOT) + "/msgs/" + page_name + ".html";
    struct stat st;
    if (stat(map_path(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
    std::string page;
    if (!ReadConfigFile(path.c_str(), &page) && page.empty()) continue;
    if (page.empty()) continue;
    if (page.size() > PAGE_READ_MAX) page.resize(PAGE_READ_MAX);
    // The page is HTML whatever the record's extension.
    char saved[sizeof tc->extension];
    memcpy(saved, tc->extension, sizeof saved);
    snprintf(tc->extension, sizeof tc->extension, "%s", ".html");
    int header = SendResponseHeader(tc, 0, status);
    memcpy(tc->extension, saved, sizeof saved);
    tc->stats.result = status;
    if (header != 0) return -1;
    return SendTemplate(tc, tc->client_sock, page.data(), static_cast<int>(page.size()), extra);
  }
  std::string text = "HTTP/1.0 ";
  text += status;
  text += "\r\n\r\n";
  append_escaped(&text, status);
  if (extra) {
    text += ": ";
    append_escaped(&text, extra);
  }
  text += "\r\n";
  return send_counted(tc, tc->client_sock, text);
}

void SendChallenge(TC* tc, int status) {
  if (tc->https && tc->method_index != HTTP_CONNECT) return;
  tc->stats.end_msg = "Client authorization challenge";
  bool proxy = status == 407;
  char path[64];
  snprintf(path, sizeof path, "%s/msgs/%d.html", WEBROOT, status);
  struct stat st;
  bool page = stat(map_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  char header[600];
  snprintf(header, sizeof header, "HTTP/1.0 %d %sAuthentication required\r\n%s-Authenticate: Basic realm=\"%s%s\"\r\n",
           status, proxy ? "Proxy " : "", proxy ? "Proxy" : "WWW", " ", webward_settings().host_name);
  std::string text = header;
  if (page) text += "Content-type: text/html\r\n";
  text += "\r\n";
  if (send_counted(tc, tc->client_sock, text) != static_cast<int>(text.size())) return;
  std::string data;
  if (!page || !ReadConfigFile(path, &data) || data.empty()) return;
  if (data.size() > PAGE_READ_MAX) data.resize(PAGE_READ_MAX);
  SendTemplate(tc, tc->client_sock, data.data(), static_cast<int>(data.size()), "Unauthorized");
}

const char* LocalFileReason(int code, const char* path, char* out, size_t size) {
  switch (code) {
    case 1: snprintf(out, size, "%s", "method not allowed"); break;
    case 2: snprintf(out, size, "%s", "request contains .."); break;
    case 3: snprintf(out, size, "could not stat file %s", path); break;
    case 4: snprintf(out, size, "%s is not a world readable, ordinary file", path); break;
    case 5: snprintf(out, size, "can't open file %s", path); break;
    case 6: snprintf(out, size, "%s", "error sending http response header"); break;
    default: snprintf(out, size, "%s", "unknown error"); break;
  }
  return out;
}

int OpenLocalFile(TC* tc, char* reason) {
  reason[0] = '\0';
  if (tc->method_index != HTTP_GET && tc->method_index != HTTP_HEAD) return 1;
  std::string name = std::string(tc->path) + tc->extension;
  std::string path;
  // A ".." segment was taken out of the path: the request still named one.
  if (tc->dot_dot) return 2;
  if (name.empty() || name == "/") {
    path = std::string(WEBROOT) + "/index.html";
  } else {
    if (name.find("..") != std::string::npos) return 2;
    // Only names under the web root.
    if (name[0] != '/') {
      snprintf(reason, 1024, "%s/%s", WEBROOT, name.c_str());
      return 3;
    }
    path = std::string(WEBROOT) + name;
  }
  snprintf(reason, 1024, "%s", path.c_str());
  std::string local = map_path(path);
  struct stat st;
  if (stat(local.c_str(), &st) != 0) return 3;
  if (!S_ISREG(st.st_mode) || st.st_size == 0 || !(st.st_mode & S_IROTH)) return 4;
  // A link must not lead out of the web root.
  char real[PATH_MAX], root[PATH_MAX];
  if (realpath(local.c_str(), real) == nullptr || realpath(map_path(WEBROOT).c_str(), root) == nullptr ||
      strncmp(real, root, strlen(root)) != 0 || real[strlen(root)] != '/')
    return 3;
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    char safe[1100];
    syslog(LOG_ERR, "454 can't open %s (%d)", strsafe(safe, path.c_str(), sizeof safe),
                 static_cast<int>(GetLastError()));
    return 5;
  }
  tc->local_mtime = st.st_mtime;
  if (!tc->simple_request && SendResponseHeader(tc, 1, nullptr) != 0) {
    CloseHandle(file);
    return 6;
  }
  if (tc->method_index == HTTP_GET) tc->local_file = file;
  else CloseHandle(file);
  return 0;
}

}  // namespace ostrel
