// The log reader and the repeat slots.
#include "logging/heraldd/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace ostrel {

namespace {

// Seconds a run of repeats is collected, by back-off step.
constexpr int64_t kBackoff[4] = {30, 120, 600, 3600};

void copy_line(char* destination, const char* source) { snprintf(destination, HERALD_LINE_MAX, "%s", source); }

// Sends the slot's pending run: its stored line, or the repeat text behind
// the stored line's time stamp when more than one line was collected.
void send_run(HERALD_REPEATS* r, int priority) {
  REPEAT_SLOT* s = &r->slots[priority];
  if (s->count > 1) {
    char stamp[17];
    snprintf(stamp, sizeof stamp, "%.16s", s->line);
    snprintf(s->line, HERALD_LINE_MAX, "%s%s %s: %ld message repeated %d times", stamp, r->host, "heraldd", s->last,
             s->count);
  }
  r->send(priority, s->line, r->context);
}

}  // namespace

void herald_repeats_init(HERALD_REPEATS* r, const char* host, int64_t second_ms, herald_send_fn send,
                         void* context) {
  memset(r, 0, sizeof *r);
  for (REPEAT_SLOT& s : r->slots) {
    s.last = -1;
    s.count = -1;
  }
  snprintf(r->host, sizeof r->host, "%s", host);
  r->second_ms = second_ms;
  r->send = send;
  r->context = context;
}

void herald_repeats_tick(HERALD_REPEATS* r, int64_t now_ms) {
  for (int p = 0; p < HERALD_PRIORITIES; ++p) {
    REPEAT_SLOT* s = &r->slots[p];
    if (s->count <= 0 || now_ms - s->start < kBackoff[s->step] * r->second_ms) continue;
    send_run(r, p);
    if (s->step < 3) ++s->step;
    s->count = -1;
  }
}

void herald_repeats_take(HERALD_REPEATS* r, const char* line, int64_t now_ms) {
  HERALD_MESSAGE m;
  if (!herald_parse_log_line(line, &m)) return;
  REPEAT_SLOT* s = &r->slots[m.priority];
  if (m.number != s->last) s->step = 0;
  if (m.number == s->last && s->count >= 0) {
    copy_line(s->line, line);
    ++s->count;
    return;
  }
  if (s->count > 0) send_run(r, m.priority);
  s->last = m.number;
  s->count = 0;
  s->start = now_ms;
  copy_line(s->line, line);
  r->send(m.priority, line, r->context);
}

bool herald_log_open(HERALD_LOG* log, const std::string& path, bool at_end) {
  herald_log_close(log);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  off_t position = at_end ? lseek(fd, 0, SEEK_END) : 0;
  if (position < 0) position = 0;
  log->fd = fd;
  log->position = position;
  return true;
}

void herald_log_close(HERALD_LOG* log) {
  if (log->fd >= 0) close(log->fd);
  log->fd = -1;
  log->pending.clear();
  log->discarding = false;
  log->position = 0;
}

bool herald_log_next(HERALD_LOG* log, char* line) {
  if (log->fd < 0) return false;
  for (;;) {
    size_t nl = log->pending.find('\n');
    if (nl != std::string::npos) {
      bool tail = log->discarding;
      log->discarding = false;
      if (tail) {
        // The end of a line whose start was handed out already.
        log->pending.erase(0, nl + 1);
        continue;
      }
      size_t n = nl < HERALD_LINE_MAX - 1 ? nl : HERALD_LINE_MAX - 1;
      memcpy(line, log->pending.data(), n);
      line[n] = '\0';
      if (n > 0 && line[n - 1] == '\r') line[n - 1] = '\0';
      log->pending.erase(0, nl + 1);
      return true;
    }
    if (log->discarding) {
      log->pending.clear();
    } else if (log->pending.size() >= HERALD_LINE_MAX - 1) {
      // An over-long line: its start is the line, its tail is read and
      // dropped up to its end, never taken as a line of its own.
      memcpy(line, log->pending.data(), HERALD_LINE_MAX - 1);
      line[HERALD_LINE_MAX - 1] = '\0';
      log->pending.clear();
      log->discarding = true;
      return true;
    }
    char buffer[4096];
    ssize_t n = read(log->fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    log->position += n;
    log->pending.append(buffer, static_cast<size_t>(n));
  }
}

bool herald_log_replaced(const HERALD_LOG* log, const std::string& path) {
  struct stat now, open_file;
  if (log->fd < 0 || fstat(log->fd, &open_file) != 0) return true;
  if (stat(path.c_str(), &now) != 0) return false;  // not there yet: keep reading the old one
  return now.st_ino != open_file.st_ino || now.st_dev != open_file.st_dev || now.st_size < log->position;
}

}  // namespace ostrel
