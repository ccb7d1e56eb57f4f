// The event log: event sources and their reports, appended as one line per
// record to "/Velmor/Ostrel/eventlog/Application.evt" under the drive root,
// and read back for the evtlog tool.
#include "platform/system/eventlog.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"

namespace ostrel {

namespace {

constexpr const char* kEventLogDir = "/Velmor/Ostrel/eventlog";
constexpr const char* kEventLogFile = "/Velmor/Ostrel/eventlog/Application.evt";
constexpr uint32_t kEventSourceTag = 0x45564C47;  // 'EVLG'
// Bounds of one record: the number of strings and the size of the line.
constexpr WORD kMaxStrings = 256;
constexpr size_t kMaxRecord = 64 * 1024;
// Bound of a line read back; longer lines are skipped as malformed.
constexpr size_t kMaxReadLine = 2 * kMaxRecord;

struct EventSource {
  std::atomic<int> refs{1};
  std::string name;
};

void source_retain(void* data) { static_cast<EventSource*>(data)->refs.fetch_add(1); }
void source_release(void* data) {
  auto* s = static_cast<EventSource*>(data);
  if (s->refs.fetch_sub(1) == 1) delete s;
}
void source_on_close(const HandleInfo& info) { source_release(info.data); }

const char* type_word(WORD type) {
  switch (type) {
    case EVENTLOG_SUCCESS: return "Success";
    case EVENTLOG_ERROR_TYPE: return "Error";
    case EVENTLOG_WARNING_TYPE: return "Warning";
    case EVENTLOG_INFORMATION_TYPE: return "Information";
    case 0x0008: return "AuditSuccess";
    case 0x0010: return "AuditFailure";
    default: return nullptr;
  }
}

// mkdir -p of a Linux path.
bool make_dirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    i = j + 1;
  }
  return true;
}

std::string local_time_text() {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

bool parse_unsigned(const std::string& s, unsigned* out) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *out = static_cast<unsigned>(v);
  return true;
}

}  // namespace

std::string eventlog_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char buf[5];
          snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        }
    }
  }
  return out;
}

std::string eventlog_unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char n = text[++i];
    switch (n) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        if (n >= '0' && n <= '3' && i + 2 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7' &&
            text[i + 2] >= '0' && text[i + 2] <= '7') {
          out += static_cast<char>(((n - '0') << 6) | ((text[i + 1] - '0') << 3) | (text[i + 2] - '0'));
          i += 2;
        } else {
          out += '\\';
          out += n;
        }
    }
  }
  return out;
}

std::string eventlog_format_record(const EventRecord& r) {
  std::string line = r.time + "\t" + eventlog_escape(r.source) + "\t" + r.type + "\t" +
                     std::to_string(r.category) + "\t" + std::to_string(r.event_id);
  for (const std::string& s : r.strings) {
    std::string e = eventlog_escape(s);
    // Keep the record within its bound: cut the string at an escape
    // boundary so the rest of the line still parses.
    if (line.size() + 1 + e.size() + 1 > kMaxRecord) {
      size_t room = kMaxRecord > line.size() + 2 ? kMaxRecord - line.size() - 2 : 0;
      size_t cut = 0, k = 0;
      while (k < e.size()) {
        size_t len = 1;
        if (e[k] == '\\') len = (k + 1 < e.size() && e[k + 1] >= '0' && e[k + 1] <= '3') ? 4 : 2;
        if (k + len > room) break;
        k += len;
        cut = k;
      }
      line += "\t" + e.substr(0, cut);
      break;
    }
    line += "\t" + e;
  }
  line += "\n";
  return line;
}

bool eventlog_parse_record(const std::string& line, EventRecord* r) {
  std::vector<std::string> f;
  size_t i = 0;
  while (true) {
    size_t j = line.find('\t', i);
    if (j == std::string::npos) {
      f.push_back(line.substr(i));
      break;
    }
    f.push_back(line.substr(i, j - i));
    i = j + 1;
  }
  if (f.size() < 5) return false;
  EventRecord rec;
  rec.time = f[0];
  rec.source = eventlog_unescape(f[1]);
  rec.type = f[2];
  if (!parse_unsigned(f[3], &rec.category) || !parse_unsigned(f[4], &rec.event_id)) return false;
  for (size_t k = 5; k < f.size(); ++k) rec.strings.push_back(eventlog_unescape(f[k]));
  *r = std::move(rec);
  return true;
}

const char* eventlog_path() {
  thread_local std::string path;
  path = map_path(kEventLogFile);
  return path.c_str();
}

HANDLE RegisterEventSourceA(const char* server, const char* source) {
  if (platform_should_fail("RegisterEventSourceA")) return nullptr;
  // Only the local event log is kept.
  if (server != nullptr && *server != '\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  if (source == nullptr || *source == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* s = new EventSource;
  s->name = source;
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = kEventSourceTag;
  info.data = s;
  info.on_close = source_on_close;
  info.retain = source_retain;
  info.release = source_release;
  HANDLE h = handle_insert(info);
  if (h == nullptr) delete s;
  return h;
}

BOOL DeregisterEventSource(HANDLE source) {
  HandleInfo info;
  if (!handle_lookup(source, &info) || info.kind != HandleKind::kCustom || info.tag != kEventSourceTag) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!handle_remove(source, &info)) return FALSE;
  source_release(info.data);
  return TRUE;
}

namespace {

// The record's fields are valid: a known type, the strings given.
bool fields_valid(WORD type, WORD num_strings, const char** strings) {
  if (type_word(type) == nullptr || num_strings > kMaxStrings || (num_strings > 0 && strings == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  for (WORD k = 0; k < num_strings; ++k) {
    if (strings[k] == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
  }
  return true;
}

// Appends one record of valid fields.
BOOL append_record(const std::string& source, WORD type, WORD category, DWORD event_id, WORD num_strings,
                   const char** strings) {
  EventRecord rec;
  rec.time = local_time_text();
  rec.source = source;
  rec.type = type_word(type);
  rec.category = category;
  rec.event_id = event_id;
  for (WORD k = 0; k < num_strings; ++k) rec.strings.emplace_back(strings[k]);
  std::string line = eventlog_format_record(rec);

  if (!make_dirs(map_path(kEventLogDir))) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  int fd = open(map_path(kEventLogFile).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  // One write under an exclusive lock, so records of several processes never
  // interleave.
  int err = 0;
  if (flock(fd, LOCK_EX) != 0) {
    err = errno;
  } else {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = write(fd, line.data() + done, line.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      done += static_cast<size_t>(n);
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  if (err != 0) {
    set_last_error_from_errno(err);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

BOOL ReportEventA(HANDLE source, WORD type, WORD category, DWORD event_id, void* user_sid,
                  WORD num_strings, DWORD data_size, const char** strings, void* raw_data) {
  (void)user_sid;
  (void)data_size;
  (void)raw_data;
  if (platform_should_fail("ReportEventA")) return FALSE;
  if (!fields_valid(type, num_strings, strings)) return FALSE;
  HandleInfo info;
  if (!handle_acquire(source, &info)) return FALSE;
  if (info.kind != HandleKind::kCustom || info.tag != kEventSourceTag) {
    handle_release(info);
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::string name = static_cast<EventSource*>(info.data)->name;
  handle_release(info);
  return append_record(name, type, category, event_id, num_strings, strings);
}

BOOL eventlog_report(const char* source, WORD type, WORD category, DWORD event_id, WORD num_strings,
                     const char** strings) {
  if (platform_should_fail("ReportEventA")) return FALSE;
  if (source == nullptr || *source == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!fields_valid(type, num_strings, strings)) return FALSE;
  return append_record(source, type, category, event_id, num_strings, strings);
}

bool eventlog_read(const std::string& source, size_t max_count, std::vector<EventRecord>* out) {
  out->clear();
  FILE* f = fopen(eventlog_path(), "re");
  if (f == nullptr) return errno == ENOENT;
  // A shared lock keeps a record that is being appended out of this read.
  flock(fileno(f), LOCK_SH);
  std::deque<EventRecord> kept;
  std::string line;
  bool too_long = false;
  int c;
  auto finish_line = [&]() {
    EventRecord r;
    if (!too_long && eventlog_parse_record(line, &r) && (source.empty() || r.source == source)) {
      kept.push_back(std::move(r));
      if (max_count > 0 && kept.size() > max_count) kept.pop_front();
    }
    line.clear();
    too_long = false;
  };
  while ((c = getc(f)) != EOF) {
    if (c == '\n') {
      finish_line();
    } else if (line.size() < kMaxReadLine) {
      line += static_cast<char>(c);
    } else {
      too_long = true;
    }
  }
  if (!line.empty()) finish_line();  // a last line without its line feed
  flock(fileno(f), LOCK_UN);
  fclose(f);
  out->assign(kept.begin(), kept.end());
  return true;
}

}  // namespace ostrel
