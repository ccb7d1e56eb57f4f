// The HTTP proxy's configuration files: the file table with the times and
// inodes of the last load, the check that re-reads changed files, the
// loaders of httpserv, httpexts, httpproxies and httpmime, the httpurls
// matcher, and the reader lock that lets a reload replace the tables only
// after every worker reading them has left.
//
// Loaders parse a file's text into a new table without any lock (a name
// lookup may take a while); the table is swapped in under the
// configuration lock once the readers-gone event says no reader is inside.
// A reader passes through the configuration lock to count itself in, so a
// waiting reload holds new readers back and is never starved.
#include <arpa/inet.h>
#include <errno.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdarg>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "platform/base/paths.h"
#include "platform/sync/sync.h"
#include "proxies/http/http.h"
#include "proxies/http/ratings.h"

namespace ostrel {
namespace {

struct Tables {
  HTTP_SERV serv{};
  HTTP_EXTS exts{};
  // Null before the first load and after httpproxies is removed.
  std::unique_ptr<std::vector<HTTP_PROXY_ENTRY>> proxies;
  HTTP_MIME mime;
};

Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

CRITICAL_SECTION g_config_lock;
CRITICAL_SECTION g_count_lock;
HANDLE g_readers_gone = nullptr;
int g_readers = 0;
bool g_locks_made = false;

// Holds the configuration lock with no reader inside.
class WriterLock {
 public:
  WriterLock() {
    EnterCriticalSection(&g_config_lock);
    WaitForSingleObject(g_readers_gone, INFINITE);
  }
  ~WriterLock() { LeaveCriticalSection(&g_config_lock); }
};

// ---- lines --------------------------------------------------------------

// Walks the lines of a file's text. A line drops its line feed and a
// carriage return before it; a last line without a line feed keeps every
// character. A line longer than max is skipped whole with message 404 (it
// is never split into a line and a tail).
struct Lines {
  const char* p;
  const char* end;
  int lineno = 0;
};

bool next_line(Lines* in, size_t max, std::string* line) {
  while (in->p < in->end) {
    const char* start = in->p;
    const char* lf = static_cast<const char*>(memchr(start, '\n', static_cast<size_t>(in->end - start)));
    const char* stop = lf ? lf : in->end;
    in->p = lf ? lf + 1 : in->end;
    ++in->lineno;
    if (lf && stop > start && stop[-1] == '\r') --stop;
    size_t n = static_cast<size_t>(stop - start);
    if (n > max) {
      char safe[200];
      strnsafe(safe, start, sizeof safe, n < 40 ? n : 40);
      HttpConfigProblem(in->lineno, "404 error in config file (line %d: %s)", in->lineno, safe);
      continue;
    }
    // A line's text ends at its first NUL byte, as in the C strings its
    // fields are copied into; bytes after it would be dropped silently.
    line->assign(start, strnlen(start, n));
    return true;
  }
  return false;
}

void trim(std::string* s) {
  size_t b = 0;
  while (b < s->size() && ((*s)[b] == ' ' || (*s)[b] == '\t' || (*s)[b] == '\r')) ++b;
  size_t e = s->size();
  while (e > b && ((*s)[e - 1] == ' ' || (*s)[e - 1] == '\t' || (*s)[e - 1] == '\r')) --e;
  *s = s->substr(b, e - b);
}

void log_path(int line, const char* format, const char* path) {
  char safe[600];
  strnsafe(safe, path, sizeof safe, strlen(path));
  HttpConfigProblem(line, format, safe);
}

// First address of a dotted address or a resolved name (network order).
bool address_of(const char* name, uint32_t* address) {
  in_addr a;
  if (inet_aton(name, &a) != 0) {
    *address = a.s_addr;
    return true;
  }
  uint32_t found[8];
  if (resolver_lookup(name, found, 8) <= 0) return false;
  *address = found[0];
  return true;
}

// ---- the file table -------------------------------------------------------

struct ConfigFile {
  const char* path;
  int (*load)(const char* path, const char* data, size_t length);
  bool required;
  // Dropped when the file is removed; null keeps what was loaded.
  void (*drop)();
  time_t mtime;
  uint16_t inode;
};

int load_serv(const char* path, const char* data, size_t length) {
  HTTP_SERV next;
  if (LoadServ(path, data, length, &next) != 0) return 1;
  WriterLock w;
  tables().serv = next;
  return 0;
}

int load_exts(const char* path, const char* data, size_t length) {
  HTTP_EXTS next;
  LoadExts(path, data, length, &next);
  WriterLock w;
  tables().exts = next;
  return 0;
}

int load_proxies(const char* path, const char* data, size_t length) {
  auto next = std::make_unique<std::vector<HTTP_PROXY_ENTRY>>();
  LoadProxies(path, data, length, next.get());
  WriterLock w;
  tables().proxies = std::move(next);
  return 0;
}

void drop_proxies() {
  WriterLock w;
  tables().proxies.reset();
}

int load_mime(const char* path, const char* data, size_t length) {
  HTTP_MIME next;
  LoadMime(path, data, length, &next);
  WriterLock w;
  tables().mime = std::move(next);
  return 0;
}

void drop_mime() {
  WriterLock w;
  tables().mime = HTTP_MIME{};
}

// A changed httpcaps replaces the agent list whole; a removed one leaves
// it in force.
int load_caps(const char*, const char* data, size_t length) {
  WriterLock w;
  return LoadCaps(data, length);
}

// The ratings loader extends the service and category tables as it parses,
// so the whole parse runs with no reader inside.
int load_rating_db(const char*, const char* data, size_t length) {
  WriterLock w;
  return rating_load(RATING_DB, data, length);
}

int load_rating_tag(const char*, const char* data, size_t length) {
  WriterLock w;
  return rating_load(RATING_TAG, data, length);
}

ConfigFile g_files[] = {
    {HTTPSERV_PATH, load_serv, true, nullptr, 0, 0},
    {HTTPEXTS_PATH, load_exts, false, nullptr, 0, 0},
    {HTTPPROXIES_PATH, load_proxies, false, drop_proxies, 0, 0},
    {HTTPMIME_PATH, load_mime, false, drop_mime, 0, 0},
    {HTTPCAPS_PATH, load_caps, false, nullptr, 0, 0},
    {HTTPRATING_DB_PATH, load_rating_db, false, nullptr, 0, 0},
    {HTTPRATING_TAG_PATH, load_rating_tag, false, nullptr, 0, 0},
};

HttpConfigCapture g_capture = nullptr;

}  // namespace

// ---- messages -------------------------------------------------------------

void SetHttpConfigCapture(HttpConfigCapture capture) { g_capture = capture; }

void HttpConfigProblem(int line, const char* format, ...) {
  char message[2048];
  va_list args;
  va_start(args, format);
  if (vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
  va_end(args);
  if (g_capture != nullptr) {
    g_capture(line, message);
    return;
  }
  // The message's first digit gives its priority (4: LOG_ERR).
  log_numbered_line(message);
}

// ---- loaders ----------------------------------------------------------------

int LoadServ(const char* path, const char* data, size_t length, HTTP_SERV* out) {
  memset(out, 0, sizeof *out);
  Lines in{data, data + length};
  std::string line;
  while (next_line(&in, 255, &line)) {
    if (line.empty() || line[0] != 'o') continue;
    size_t c1 = line.find(':');
    if (c1 == std::string::npos) {
      log_path(in.lineno, "432 Bad hostname in %s", path);
      return 1;
    }
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos) {
      log_path(in.lineno, "432 Bad hostname in %s", path);
      return 1;
    }
    std::string host = line.substr(c1 + 1, c2 - c1 - 1);
    // An empty host names no proxy, whatever follows it.
    if (host.empty()) continue;
    size_t c3 = line.find(':', c2 + 1);
    std::string port = c3 == std::string::npos ? std::string() : line.substr(c2 + 1, c3 - c2 - 1);
    // A port text that the 8-character field cannot hold is refused like
    // a missing one.
    if (c3 == std::string::npos || port.size() > 7) {
      char safe_host[600], safe_path[600];
      strnsafe(safe_host, host.c_str(), sizeof safe_host, host.size());
      strnsafe(safe_path, path, sizeof safe_path, strlen(path));
      HttpConfigProblem(in.lineno, "451 Bad port for %s in %s", safe_host, safe_path);
      return 1;
    }
    uint32_t address;
    if (!address_of(host.c_str(), &address)) {
      char safe[600];
      strnsafe(safe, host.c_str(), sizeof safe, host.size());
      HttpConfigProblem(in.lineno, "452 Can't lookup proxy name: %s", safe);
      return 1;
    }
    if (port.empty()) port = "80";
    out->flag = 1;
    snprintf(out->host, sizeof out->host, "%s", host.c_str());
    snprintf(out->port, sizeof out->port, "%s", port.c_str());
  }
  return 0;
}

int LoadExts(const char* path, const char* data, size_t length, HTTP_EXTS* out) {
  memset(out, 0, sizeof *out);
  Lines in{data, data + length};
  std::string line;
  // A slot holds 7 characters; a longer line is skipped whole.
  while (next_line(&in, HTTP_EXT_SLOT - 1, &line)) {
    if (out->count == HTTP_EXT_SLOTS) {
      char safe[200];
      strnsafe(safe, line.c_str(), sizeof safe, line.size());
      HttpConfigProblem(in.lineno, "404 error in config file (line %d: %s)", in.lineno, safe);
      continue;
    }
    snprintf(out->table[out->count], HTTP_EXT_SLOT, "%s", line.c_str());
    ++out->count;
  }
  return 0;
}

int LoadProxies(const char* path, const char* data, size_t length, std::vector<HTTP_PROXY_ENTRY>* out) {
  out->clear();
  Lines in{data, data + length};
  std::string line;
  while (next_line(&in, 255, &line)) {
    trim(&line);
    if (line.empty() || line[0] == '#') continue;
    uint32_t mask = 0xFFFFFFFFu;
    size_t amp = line.find('&');
    std::string name = line.substr(0, amp);
    if (amp != std::string::npos) {
      long n = atol(line.c_str() + amp + 1);
      mask = 0xFFFFFFFFu << (static_cast<unsigned long>(n) & 31u);
    }
    uint32_t address;
    if (!address_of(name.c_str(), &address)) {
      char safe_path[600], safe_name[600];
      strnsafe(safe_path, path, sizeof safe_path, strlen(path));
      strnsafe(safe_name, name.c_str(), sizeof safe_name, name.size());
      HttpConfigProblem(in.lineno, "432 Bad hostname in %s: %s", safe_path, safe_name);
      continue;
    }
    uint32_t net_mask = htonl(mask);
    out->push_back({address & net_mask, net_mask});
  }
  if (out->empty()) out->push_back({0xFFFFFFFFu, 0xFFFFFFFFu});
  return 0;
}

int LoadMime(const char* path, const char* data, size_t length, HTTP_MIME* out) {
  out->entries.clear();
  out->java = 0;
  Lines in{data, data + length};
  std::string line;
  while (next_line(&in, 254, &line)) {
    trim(&line);
    if (line.empty()) continue;
    if (static_cast<int>(out->entries.size()) == HTTP_MIME_MAX) {
      char safe[200];
      strnsafe(safe, line.c_str(), sizeof safe, line.size());
      HttpConfigProblem(in.lineno, "404 error in config file (line %d: %s)", in.lineno, safe);
      continue;
    }
    if (strcasecmp(line.c_str(), "application/java") == 0) out->java = 1;
    out->entries.push_back(line);
  }
  return 0;
}

int UrlListMatch(const char* data, size_t length, const char* url) {
  Lines in{data, data + length};
  std::string line;
  size_t url_len = strlen(url);
  while (next_line(&in, HTTPURLS_LINE_MAX, &line)) {
    size_t star = line.find('*');
    if (star != std::string::npos) {
      if (star <= url_len && strncasecmp(line.c_str(), url, star) == 0) return 1;
    } else if (line.size() == url_len && strncasecmp(line.c_str(), url, url_len) == 0) {
      return 1;
    }
  }
  return 0;
}

int UrlFileMatch(const char* path, const char* url) {
  std::string data;
  if (!ReadConfigFile(path, &data)) return -1;
  return UrlListMatch(data.data(), data.size(), url);
}

bool ReadConfigFile(const char* path, std::string* out) {
  std::ifstream in(map_path(path), std::ios::binary);
  if (!in) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  out->clear();
  char buf[65536];
  while (in) {
    in.read(buf, sizeof buf);
    out->append(buf, static_cast<size_t>(in.gcount()));
    if (out->size() > HTTP_CONFIG_FILE_MAX) {
      errno = EFBIG;
      return false;
    }
  }
  if (in.bad()) {
    errno = EIO;
    return false;
  }
  return true;
}

// ---- table, locks and snapshot ---------------------------------------------

int HttpConfigInit() {
  if (!g_locks_made) {
    InitializeCriticalSection(&g_config_lock);
    InitializeCriticalSection(&g_count_lock);
    g_locks_made = true;
  }
  if (g_readers_gone) CloseHandle(g_readers_gone);
  g_readers_gone = CreateEventA(nullptr, TRUE, TRUE, nullptr);
  g_readers = 0;
  Tables& t = tables();
  t.serv = HTTP_SERV{};
  t.exts = HTTP_EXTS{};
  t.proxies.reset();
  t.mime = HTTP_MIME{};
  rating_reset();
  LoadCaps("", 0);
  for (ConfigFile& f : g_files) {
    f.mtime = 0;
    f.inode = 0;
  }
  return g_readers_gone ? 0 : -1;
}

int CheckConfigFiles() {
  for (ConfigFile& f : g_files) {
    struct stat st;
    if (stat(map_path(f.path).c_str(), &st) != 0) {
      if (f.required) {
        log_path(0, "420 webwardd: can't open config file %s", f.path);
        return 1;
      }
      if (errno == ENOENT && (f.mtime != 0 || f.inode != 0)) {
        f.mtime = 0;
        f.inode = 0;
        if (f.drop) f.drop();
      }
      continue;
    }
    uint16_t inode = static_cast<uint16_t>(st.st_ino);
    if (!(st.st_mtime > f.mtime || inode != f.inode)) continue;
    if (f.mtime != 0 || f.inode != 0) {
      char safe[600];
      strnsafe(safe, f.path, sizeof safe, strlen(f.path));
      syslog(LOG_INFO, "109 re-reading %s configuration file", safe);
    }
    f.mtime = st.st_mtime;
    f.inode = inode;
    std::string data;
    if (!ReadConfigFile(f.path, &data)) {
      log_path(0, "420 webwardd: can't open config file %s", f.path);
      if (f.required) return 1;
      continue;
    }
    if (f.load(f.path, data.data(), data.size()) != 0 && f.required) return 1;
  }
  return 0;
}

void ConfigReadLock() {
  EnterCriticalSection(&g_config_lock);
  EnterCriticalSection(&g_count_lock);
  ResetEvent(g_readers_gone);
  ++g_readers;
  LeaveCriticalSection(&g_count_lock);
  LeaveCriticalSection(&g_config_lock);
}

void ConfigReadUnlock() {
  EnterCriticalSection(&g_count_lock);
  if (--g_readers == 0) SetEvent(g_readers_gone);
  LeaveCriticalSection(&g_count_lock);
}

void SnapshotConfig(TC* tc) {
  EnterCriticalSection(&g_config_lock);
  const Tables& t = tables();
  tc->ext_count = t.exts.count;
  memcpy(tc->ext_table, t.exts.table, sizeof tc->ext_table);
  for (int i = 0; i < HTTP_EXT_SLOTS; ++i) tc->exts[i] = tc->ext_table[i];
  tc->outside_proxy = t.serv.flag;
  memcpy(tc->proxy_host, t.serv.host, sizeof tc->proxy_host);
  memcpy(tc->proxy_port, t.serv.port, sizeof tc->proxy_port);
  LeaveCriticalSection(&g_config_lock);
}

int MimeDisallowed(const char* type, size_t length) {
  ConfigReadLock();
  int found = 0;
  for (const std::string& e : tables().mime.entries) {
    if (e.size() <= length && strncasecmp(e.c_str(), type, e.size()) == 0) {
      found = 1;
      break;
    }
  }
  ConfigReadUnlock();
  return found;
}

int MimeJavaListed() {
  ConfigReadLock();
  int java = tables().mime.java;
  ConfigReadUnlock();
  return java;
}

int ProxyListMatches(uint32_t address) {
  ConfigReadLock();
  int match = 0;
  if (const auto* list = tables().proxies.get()) {
    for (const HTTP_PROXY_ENTRY& e : *list) {
      if ((address & e.mask) == e.address) {
        match = 1;
        break;
      }
    }
  }
  ConfigReadUnlock();
  return match;
}

}  // namespace ostrel
