// The output path of the console server's procedures: for now the bytes go
// to the console unchanged.
#include <mutex>

#include "emulation/console/zt_server.h"
#include "platform/console.h"
#include "platform/error.h"

namespace ostrel::zantty {
namespace {

HANDLE g_conout = nullptr;
std::mutex g_output_lock;

}  // namespace

bool output_start(HANDLE conout) {
  g_conout = conout;
  return true;
}

long output_write(const char* data, long length, long* error) {
  std::lock_guard<std::mutex> g(g_output_lock);
  long done = 0;
  while (done < length) {
    DWORD n = 0;
    if (!WriteConsoleA(g_conout, data + done, static_cast<DWORD>(length - done), &n, nullptr) || n == 0) {
      *error = -static_cast<long>(GetLastError());
      return -1;
    }
    done += n;
  }
  return length;
}

long output_drain() { return 0; }
void output_flush() {}
bool output_start_flusher() { return true; }

}  // namespace ostrel::zantty
