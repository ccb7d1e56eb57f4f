// The shutdown request.
#include "platform/system/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

constexpr const char* SHUTDOWN_PROGRAM = "/sbin/shutdown";

}  // namespace

BOOL InitiateSystemShutdownA(const char* machine, const char* message, DWORD timeout_seconds, BOOL force,
                             BOOL reboot) {
  if (platform_should_fail("InitiateSystemShutdownA")) return FALSE;
  if (machine != nullptr && machine[0] != '\0') {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  if (!token_privilege_enabled(SE_SHUTDOWN_PRIVILEGE)) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  if (!drive_root().empty()) {
    std::string text = message != nullptr ? message : "";
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    std::string path = map_path(SHUTDOWN_REQUESTS_PATH);
    FILE* fp = fopen(path.c_str(), "a");
    if (fp == nullptr) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
    fprintf(fp, "shutdown delay=%u force=%d reboot=%d message=%s\n", timeout_seconds, force ? 1 : 0,
            reboot ? 1 : 0, text.c_str());
    if (fclose(fp) != 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
    return TRUE;
  }
  // A real installation: the system's shutdown program, which warns the
  // users and closes every program itself.
  DWORD minutes = (timeout_seconds + 59) / 60;
  std::vector<std::string> argv = {"shutdown", reboot ? "-r" : "-h",
                                   minutes == 0 ? std::string("now") : "+" + std::to_string(minutes)};
  if (message != nullptr && message[0] != '\0') argv.emplace_back(message);
  PROCESS_INFORMATION pi{};
  if (!process_create(SHUTDOWN_PROGRAM, argv, DETACHED_PROCESS, nullptr, nullptr, &pi)) return FALSE;
  CloseHandle(pi.hProcess);
  return TRUE;
}

}  // namespace ostrel
