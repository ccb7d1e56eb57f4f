// The Gopher server list: burrowd.cf records of six lines, the default
// entry, and the dump written at exit.

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"
#include "proxies/gopher/gopher.h"

namespace ostrel {
namespace {

enum RecordField { FIELD_NAME, FIELD_NUMB, FIELD_TYPE, FIELD_PORT, FIELD_PATH, FIELD_HOST };
const char* const FIELD_KEYS[] = {"name", "numb", "type", "port", "path", "host"};

int parse_number(const char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > 0x7fffffff) value = 0x7fffffff;
  }
  return static_cast<int>(negative ? -value : value);
}

void copy_value(char* destination, size_t max, const char* value) {
  size_t n = strnlen(value, max);
  memcpy(destination, value, n);
  destination[n] = '\0';
}

// Takes one line (without its line feed) into the record being read; true
// when it completed the record.
bool take_line(char* line, GOPHER_SERVER* record, int* expected) {
  size_t length = strlen(line);
  if (length > 0 && line[length - 1] == '\r') line[--length] = '\0';
  while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t' || line[length - 1] == '\r' ||
                        line[length - 1] == '\n' || line[length - 1] == '\f' || line[length - 1] == '\v'))
    line[--length] = '\0';
  if (line[0] == '\0' || line[0] == '#') return false;
  char* equals = strchr(line, '=');
  if (equals == nullptr) return false;
  *equals = '\0';
  const char* key = line;
  const char* value = equals + 1;
  if (strcasecmp(key, "name") == 0) {
    memset(record, 0, sizeof *record);
    copy_value(record->name, sizeof record->name - 1, value);
    *expected = FIELD_NUMB;
    return false;
  }
  if (*expected == FIELD_NAME || strcasecmp(key, FIELD_KEYS[*expected]) != 0) return false;
  bool has_value = value[0] != '\0';
  switch (*expected) {
    case FIELD_NUMB:
      if (!has_value) return false;
      record->number = parse_number(value);
      break;
    case FIELD_TYPE:
      if (!has_value) return false;
      record->type = value[0];
      break;
    case FIELD_PORT:
      if (!has_value) return false;
      record->port = parse_number(value);
      break;
    case FIELD_PATH:
      copy_value(record->path, sizeof record->path - 1, value);
      break;
    case FIELD_HOST:
      if (!has_value) return false;
      copy_value(record->host, sizeof record->host - 1, value);
      *expected = FIELD_NAME;
      return true;
  }
  ++*expected;
  return false;
}

GOPHER_SERVER* default_entry(const char* host) {
  auto* entry = static_cast<GOPHER_SERVER*>(calloc(1, sizeof(GOPHER_SERVER)));
  if (entry == nullptr) return nullptr;
  snprintf(entry->name, sizeof entry->name, "%s", "No Gopher entries configured");
  entry->type = '1';
  entry->port = 70;
  if (host != nullptr) {
    snprintf(entry->host, sizeof entry->host, "%s", host);
  } else if (getmyFQDN(entry->host, sizeof entry->host) != 0) {
    entry->host[0] = '\0';
  }
  return entry;
}

}  // namespace

GOPHER_SERVER* server_list_parse(const char* text, size_t length, const char* default_host) {
  GOPHER_SERVER* head = nullptr;
  GOPHER_SERVER** tail = &head;
  GOPHER_SERVER record = {};
  int expected = FIELD_NAME;
  int lineno = 0;
  size_t position = 0;
  while (position < length) {
    const char* start = text + position;
    const char* feed = static_cast<const char*>(memchr(start, '\n', length - position));
    size_t line_length = feed ? static_cast<size_t>(feed - start) : length - position;
    position += line_length + (feed ? 1 : 0);
    ++lineno;
    // An over-long line is dropped whole: no piece of it is read as a line.
    size_t content = line_length;
    if (content > 0 && start[content - 1] == '\r') --content;
    if (content > GOPHER_CF_LINE_MAX) {
      log_numbered("301 Internal warning: gopher server file line %d longer than %zu characters - ignored", lineno,
                   GOPHER_CF_LINE_MAX);
      continue;
    }
    char line[GOPHER_CF_LINE_MAX + 2];
    memcpy(line, start, line_length < sizeof line - 1 ? line_length : sizeof line - 1);
    line[line_length < sizeof line - 1 ? line_length : sizeof line - 1] = '\0';
    if (!take_line(line, &record, &expected)) continue;
    auto* entry = static_cast<GOPHER_SERVER*>(malloc(sizeof(GOPHER_SERVER)));
    if (entry == nullptr) {
      syslog(LOG_DEBUG, "Cannot malloc structure for server list");
      server_list_free(head);
      return nullptr;
    }
    *entry = record;
    entry->next = nullptr;
    *tail = entry;
    tail = &entry->next;
  }
  if (head == nullptr) {
    head = default_entry(default_host);
    if (head == nullptr) syslog(LOG_DEBUG, "Cannot malloc structure for server list");
  }
  return head;
}

GOPHER_SERVER* server_list_load(const char* path) {
  if (path == nullptr) {
    syslog(LOG_DEBUG, "Server init filename is NULL!");
    return nullptr;
  }
  char safe[512];
  strsafe(safe, path, sizeof safe);
  FILE* file = fopen(sys_path(path).c_str(), "rb");
  if (file == nullptr) {
    syslog(LOG_DEBUG, "Cannot open init file '%s'!", safe);
    return nullptr;
  }
  std::string text;
  char buffer[8192];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
    if (text.size() > GOPHER_CF_MAX_BYTES) break;
  }
  bool failed = ferror(file) != 0;
  fclose(file);
  if (failed || text.size() > GOPHER_CF_MAX_BYTES) {
    log_numbered("301 Internal warning: gopher server file '%s' unreadable or larger than %zu bytes", safe,
                 GOPHER_CF_MAX_BYTES);
    return nullptr;
  }
  return server_list_parse(text.data(), text.size(), nullptr);
}

void server_list_free(GOPHER_SERVER* list) {
  while (list != nullptr) {
    GOPHER_SERVER* next = list->next;
    free(list);
    list = next;
  }
}

std::string server_list_format(const GOPHER_SERVER* list) {
  std::string out;
  for (const GOPHER_SERVER* s = list; s != nullptr; s = s->next) {
    char entry[700];
    snprintf(entry, sizeof entry, "Name=%s\nNumb=%d\nType=%c\nPort=%d\nPath=%s\nHost=%s\n\n", s->name, s->number,
             s->type, s->port, s->path, s->host);
    out += entry;
  }
  return out;
}

int server_list_dump(const char* path, const GOPHER_SERVER* list) {
  if (path == nullptr) {
    syslog(LOG_DEBUG, "Server dump output file is NULL!");
    return -1;
  }
  if (list == nullptr) {
    syslog(LOG_DEBUG, "Server dump aborted Server list is NULL!");
    return -1;
  }
  std::string target = sys_path(path);
  std::string temp = target + ".XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) {
    char safe[512];
    strsafe(safe, path, sizeof safe);
    log_numbered("401 Internal error: Cannot open server dump file '%s'!", safe);
    return -1;
  }
  fchmod(fd, 0644);
  std::string text = server_list_format(list);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  bool ok = done == text.size() && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), target.c_str()) != 0) {
    unlink(temp.c_str());
    return -1;
  }
  return 0;
}

void server_list_print(const GOPHER_SERVER* list) {
  for (const GOPHER_SERVER* s = list; s != nullptr; s = s->next)
    syslog(LOG_INFO, "Name=%s\nNumb=%d\nType=%c\nPort=%d\nPath=%s\nHost=%s", s->name, s->number, s->type, s->port,
           s->path, s->host);
}

}  // namespace ostrel
