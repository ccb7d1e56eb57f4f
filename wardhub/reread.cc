// The re-read (R) with its rules text gathered by the loop: the connection
// to the configuration server is one more descriptor of the poll loop, so
// that queries are answered while the server is slow or silent. The reload
// itself runs once the text is complete, the server has closed, or the time
// limit has passed (then from gateway.cf), and the waiting clients get its
// answer in the order of their requests.
#include <unistd.h>

#include <string>

#include "wardhub/gwfile.h"
#include "wardhub/handlers.h"
#include "wardhub/server.h"
#include "wardhub/server_internal.h"

namespace ostrel {

namespace {

int g_fetch_fd = -1;       // the fetch under way, -1 for none
std::string g_text;        // what it has gathered
time_t g_deadline = 0;     // when it is given up
bool g_again = false;      // an R came during it: another fetch follows

enum START { STARTED, FILE_ONLY, NOT_STARTED };

START start_fetch() {
  int fd = rules_fetch_start();
  if (fd < 0) return FILE_ONLY;
  fddesc* r = fd_add(fd, FD_RULES, WANT_READ);
  if (!r) {
    // No room for another descriptor: the fetch is made the blocking way.
    close(fd);
    return NOT_STARTED;
  }
  reread_announce();
  g_fetch_fd = fd;
  g_text.clear();
  int wait_ms = open_rules_wait();
  g_deadline = wh_now() + (wait_ms + 999) / 1000;
  return STARTED;
}

// Reloads with what the fetch brought (none: the file) and answers the
// clients that wait for it.
void finish(const std::string* text, START how) {
  if (how == STARTED) {
    fddesc* r = fd_find(g_fetch_fd);
    if (r) fd_close(r);
    g_fetch_fd = -1;
  }
  if (how != NOT_STARTED) open_rules_preset(text);
  std::string result = reread_config(false);
  g_text.clear();
  fd_each([&](fddesc* d) {
    if (d->type != FD_QUERY_CLIENT || d->reread_wait != 1) return;
    d->reread_wait = 0;
    fd_apply(d, query_reread_answered(d, result.c_str()));
  });
}

// Starts the fetch that the R requests made during the last one wait for.
void start_next() {
  while (g_again && g_fetch_fd < 0) {
    g_again = false;
    fd_each([](fddesc* d) {
      if (d->reread_wait == 2) d->reread_wait = 1;
    });
    START how = start_fetch();
    if (how != STARTED) finish(nullptr, how);
  }
}

}  // namespace

const char* reread_request(fddesc* d) {
  if (g_fetch_fd >= 0) {
    d->reread_wait = 2;
    g_again = true;
    return nullptr;
  }
  START how = start_fetch();
  if (how == STARTED) {
    d->reread_wait = 1;
    return nullptr;
  }
  if (how == FILE_ONLY) open_rules_preset(nullptr);
  return reread_config(false);
}

int reread_read(fddesc* r) {
  int rc = rules_fetch_read(r->fd, &g_text);
  if (rc == 1) return WANT_READ;
  finish(rc == 0 ? &g_text : nullptr, STARTED);
  start_next();
  return -1;  // the record is gone
}

void reread_timer(time_t now) {
  if (g_fetch_fd < 0 || now < g_deadline) return;
  rules_fetch_expired();
  finish(nullptr, STARTED);
  start_next();
}

bool reread_running() { return g_fetch_fd >= 0; }

void reread_reset() {
  g_fetch_fd = -1;
  g_text.clear();
  g_deadline = 0;
  g_again = false;
}

}  // namespace ostrel
