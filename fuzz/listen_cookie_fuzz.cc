// Listen cookies as a successor receives them, and the control server's
// line framing over a socket pair.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_root.h"
#include "lib/daemon/connection.h"
#include "lib/daemon/listen.h"
#include "lib/daemon/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::kept_log("listen_cookie_fuzz");
  ostrel_fuzz::trim_log();
  std::string text(reinterpret_cast<const char*>(data), size > 1023 ? 1023 : size);
  ostrel::LISTENER* list = nullptr;
  // Type-99 items stay entries: the fuzzer adopts no handle as a mutex.
  ostrel::user_listen_parse_cookie(&list, text.c_str(), 1);
  free(list);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  ostrel::CONNECTION* conn = ostrel::conn_new(pair[0], 64, 128, 0);
  if (conn) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = write(pair[1], text.data() + sent, text.size() - sent > 100 ? 100 : text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
      for (int i = 0; i < 64; ++i) {
        char* line;
        int length;
        if (ostrel::conn_read_line(conn, &line, &length) < 0 || !line) break;
        if (length <= 0 || line[length - 1] != '\n') abort();
      }
    }
    ostrel::conn_free(conn);
  }
  close(pair[0]);
  close(pair[1]);
  return 0;
}
