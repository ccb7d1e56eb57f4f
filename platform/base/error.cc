// The thread's last error, the errno mapping and failures on demand.
#include "platform/base/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <atomic>

namespace ostrel {
namespace {

thread_local DWORD t_last_error = ERROR_SUCCESS;

struct ArmedFailure {
  std::string function;
  DWORD error;
};

std::mutex& armed_lock() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<ArmedFailure>& armed() {
  static auto* v = new std::vector<ArmedFailure>;
  return *v;
}
std::atomic<int> g_armed_count{0};

}  // namespace

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

DWORD set_last_error_from_errno(int err) {
  DWORD code;
  switch (err) {
    case 0: code = ERROR_SUCCESS; break;
    case ENOENT: code = ERROR_FILE_NOT_FOUND; break;
    case ENOTDIR: code = ERROR_PATH_NOT_FOUND; break;
    case ELOOP: code = ERROR_PATH_NOT_FOUND; break;
    case EMFILE:
    case ENFILE: code = ERROR_TOO_MANY_OPEN_FILES; break;
    case EACCES:
    case EPERM:
    case EISDIR:
    case ETXTBSY: code = ERROR_ACCESS_DENIED; break;
    case EBADF: code = ERROR_INVALID_HANDLE; break;
    case ENOMEM: code = ERROR_NOT_ENOUGH_MEMORY; break;
    case EEXIST: code = ERROR_FILE_EXISTS; break;
    case EXDEV: code = ERROR_NOT_SAME_DEVICE; break;
    case EROFS: code = ERROR_WRITE_PROTECT; break;
    case EBUSY: code = ERROR_BUSY; break;
    case EINVAL:
    case ESRCH:
    case ERANGE:
    case EOVERFLOW: code = ERROR_INVALID_PARAMETER; break;
    case EPIPE: code = ERROR_BROKEN_PIPE; break;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: code = ERROR_DISK_FULL; break;
    case ENAMETOOLONG: code = ERROR_FILENAME_EXCED_RANGE; break;
    case ENOTEMPTY: code = ERROR_DIR_NOT_EMPTY; break;
    case ECHILD: code = ERROR_WAIT_NO_CHILDREN; break;
    case ENOSYS:
    case EOPNOTSUPP: code = ERROR_NOT_SUPPORTED; break;
    case ETIMEDOUT: code = ERROR_TIMEOUT; break;
    case EAGAIN: code = ERROR_NO_DATA; break;
    case EIO: code = ERROR_GEN_FAILURE; break;
    // Socket errors: on the platform the last error of a failed socket call
    // is its Winsock code.
    case EINTR: code = 10004; break;
    case EFAULT: code = 10014; break;
    case EINPROGRESS: code = 10036; break;
    case EALREADY: code = 10037; break;
    case ENOTSOCK: code = 10038; break;
    case EDESTADDRREQ: code = 10039; break;
    case EMSGSIZE: code = 10040; break;
    case EPROTOTYPE: code = 10041; break;
    case ENOPROTOOPT: code = 10042; break;
    case EPROTONOSUPPORT: code = 10043; break;
    case ESOCKTNOSUPPORT: code = 10044; break;
    case EPFNOSUPPORT: code = 10046; break;
    case EAFNOSUPPORT: code = 10047; break;
    case EADDRINUSE: code = 10048; break;
    case EADDRNOTAVAIL: code = 10049; break;
    case ENETDOWN: code = 10050; break;
    case ENETUNREACH: code = 10051; break;
    case ENETRESET: code = 10052; break;
    case ECONNABORTED: code = 10053; break;
    case ECONNRESET: code = 10054; break;
    case ENOBUFS: code = 10055; break;
    case EISCONN: code = 10056; break;
    case ENOTCONN: code = 10057; break;
    case ESHUTDOWN: code = 10058; break;
    case ECONNREFUSED: code = 10061; break;
    case EHOSTDOWN: code = 10064; break;
    case EHOSTUNREACH: code = 10065; break;
    default: code = ERROR_GEN_FAILURE; break;
  }
  t_last_error = code;
  return code;
}

void platform_fail_next(const char* function, DWORD win32_error) {
  std::lock_guard<std::mutex> g(armed_lock());
  armed().push_back({function, win32_error});
  g_armed_count.fetch_add(1, std::memory_order_release);
}

std::vector<PlatformFailure> platform_fail_list(const std::string& text) {
  std::vector<PlatformFailure> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(at, end - at);
    size_t colon = item.find(':');
    if (colon != std::string::npos && colon > 0)
      out.push_back({item.substr(0, colon), static_cast<DWORD>(strtoul(item.c_str() + colon + 1, nullptr, 10))});
    at = end + 1;
  }
  return out;
}

namespace {

[[maybe_unused]] const bool g_armed_from_environment = [] {
  const char* list = getenv("OSTREL_TEST_FAIL_NEXT");
  if (!list) return false;
  for (const PlatformFailure& f : platform_fail_list(list)) platform_fail_next(f.function.c_str(), f.error);
  return true;
}();

}  // namespace

namespace {

// The search of the armed failures, apart from the check before it, so a
// call with nothing armed (every call outside tests, several a frame on the
// packet paths) costs a load and a branch, not this function's frame.
[[gnu::noinline]] bool fire_armed(const char* function) {
  // The fired entry's name is freed once the lock is left: in a program
  // over the runtime, freeing goes through HeapFree, which asks here again.
  std::string fired;
  {
    std::lock_guard<std::mutex> g(armed_lock());
    auto& v = armed();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it->function == function) {
        t_last_error = it->error;
        fired = std::move(it->function);
        v.erase(it);
        g_armed_count.fetch_sub(1, std::memory_order_release);
        return true;
      }
    }
  }
  return false;
}

}  // namespace

bool platform_should_fail(const char* function) {
  if (g_armed_count.load(std::memory_order_acquire) == 0) return false;
  return fire_armed(function);
}

bool platform_should_fail_errno(const char* function) {
  if (!platform_should_fail(function)) return false;
  switch (t_last_error) {
    case 4: errno = EMFILE; break;    // ERROR_TOO_MANY_OPEN_FILES
    case 5: errno = EACCES; break;    // ERROR_ACCESS_DENIED
    case 8: errno = ENOMEM; break;    // ERROR_NOT_ENOUGH_MEMORY
    case 87: errno = EINVAL; break;   // ERROR_INVALID_PARAMETER
    default: errno = EIO; break;
  }
  return true;
}

}  // namespace ostrel
