// Reads and writes posted on a connection's record: each posted I/O counts
// in the record's outstanding count, which keeps the record from the pool
// until it has come back; an I/O that fails at once closes the record.
#include <cstring>

#include "lib/daemon/log.h"
#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "proxies/http/http.h"

namespace ostrel {

Post post_io(TC* tc, SOCKET s, bool write, void* buffer, DWORD size, OVERLAPPED* block, const char* warning,
             bool* freed) {
  memset(block, 0, sizeof *block);
  BOOL ok = write ? WriteFile(s, buffer, size, nullptr, block) : ReadFile(s, buffer, size, nullptr, block);
  DWORD err = ok ? 0 : GetLastError();
  if (ok || err == ERROR_IO_PENDING) {
    InterlockedIncrement(&tc->outstanding);
    return Post::kDone;
  }
  if (err != ERROR_HANDLE_EOF && err != ERROR_NETNAME_DELETED && webward_settings().verbosity == 1 && warning)
    syslog(LOG_WARNING, warning, static_cast<int>(err));
  *freed = CloseTC(tc, true);
  return Post::kClosed;
}

Post post_server_read(TC* tc, bool* freed, const char* warning) {
  if (tc->held >= HTTP_IO_BUFFER) {
    // A line longer than the buffer: nothing more can be read into it.
    *freed = CloseTC(tc, true);
    return Post::kClosed;
  }
  return post_io(tc, tc->server_sock, false, tc->s2c + tc->held, static_cast<DWORD>(HTTP_IO_BUFFER - tc->held),
                 &tc->server_read, warning, freed);
}

Post post_client_read(TC* tc, bool* freed, const char* warning) {
  return post_io(tc, tc->client_sock, false, tc->c2s, HTTP_IO_BUFFER, &tc->client_read, warning, freed);
}

Post post_client_write(TC* tc, int length, bool* freed) {
  return post_io(tc, tc->client_sock, true, tc->client_out, static_cast<DWORD>(length), &tc->client_write,
                 "301 Internal warning: WriteFile failed (%d).", freed);
}

void post_take_body_start(TC* tc) {
  int n = tc->body_length;
  if (!tc->https) {
    if (n > tc->body_left) n = static_cast<int>(tc->body_left);
    if (n < tc->body_length && !tc->body_excess_logged) {
      tc->body_excess_logged = 1;
      if (webward_settings().verbosity == 1)
        syslog(LOG_WARNING, "%s", "301 Internal warning: client data after the request dropped");
    }
    tc->body_left -= n;
  }
  tc->pending_body = n;
}

Post post_continue_client_side(TC* tc, bool* freed) {
  if (tc->pending_body > 0) {
    int n = tc->pending_body;
    memcpy(tc->c2s, tc->body_start, static_cast<size_t>(n));
    tc->pending_body = 0;
    return post_io(tc, tc->server_sock, true, tc->c2s, static_cast<DWORD>(n), &tc->server_write,
                   "301 Internal warning: WriteFile to server failed (%d).", freed);
  }
  if (tc->client_eof) return Post::kDone;
  if (tc->https || !tc->response_started)
    return post_client_read(tc, freed, "301 Internal warning: ReadFile to client failed (%d).");
  return Post::kDone;
}

Post post_file_read(TC* tc, bool* freed) {
  memset(&tc->server_read, 0, sizeof tc->server_read);
  tc->server_read.Offset = static_cast<DWORD>(tc->file_offset & 0xFFFFFFFF);
  tc->server_read.OffsetHigh = static_cast<DWORD>(tc->file_offset >> 32);
  tc->held = 0;
  BOOL ok = ReadFile(tc->local_file, tc->s2c, HTTP_IO_BUFFER, nullptr, &tc->server_read);
  DWORD err = ok ? 0 : GetLastError();
  if (ok || err == ERROR_IO_PENDING) {
    InterlockedIncrement(&tc->outstanding);
    return Post::kDone;
  }
  if (err == ERROR_HANDLE_EOF) {
    *freed = CloseTC(tc, false);
    return Post::kClosed;
  }
  if (err != ERROR_NETNAME_DELETED)
    syslog(LOG_WARNING, "301 Internal warning: ReadFile from server failed (%d).", static_cast<int>(err));
  *freed = CloseTC(tc, true);
  return Post::kClosed;
}

}  // namespace ostrel
