// Token privileges and the shutdown request.
#include "platform/shutdown.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace ostrel {

namespace {

constexpr uint32_t TOKEN_TAG = 0x544F4B4Eu;  // "TOKN"
constexpr DWORD SHUTDOWN_PRIVILEGE = 19;     // the shutdown privilege's number
constexpr const char* SHUTDOWN_PROGRAM = "/sbin/shutdown";

std::atomic<bool> shutdown_enabled{false};

bool is_token(HANDLE token, DWORD* access) {
  HandleInfo info;
  if (!handle_lookup(token, &info) || info.kind != HandleKind::kCustom || info.tag != TOKEN_TAG) return false;
  *access = info.access;
  return true;
}

}  // namespace

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (platform_should_fail("OpenProcessToken")) return FALSE;
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = TOKEN_TAG;
  info.access = access;
  HANDLE h = handle_insert(info);
  if (h == nullptr) return FALSE;
  *token = h;
  return TRUE;
}

BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid) {
  if (platform_should_fail("LookupPrivilegeValueA")) return FALSE;
  if (system != nullptr && system[0] != '\0') {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  if (name == nullptr || luid == nullptr || strcmp(name, SE_SHUTDOWN_NAME) != 0) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  *luid = LUID{SHUTDOWN_PRIVILEGE, 0};
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* state, DWORD, TOKEN_PRIVILEGES*,
                           DWORD* return_length) {
  if (platform_should_fail("AdjustTokenPrivileges")) return FALSE;
  DWORD access = 0;
  if (!is_token(token, &access)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!(access & TOKEN_ADJUST_PRIVILEGES)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (return_length) *return_length = 0;
  if (disable_all) {
    shutdown_enabled = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  bool all = true;
  for (DWORD i = 0; i < state->PrivilegeCount && i < 1; ++i) {
    const LUID_AND_ATTRIBUTES& p = state->Privileges[i];
    if (p.Luid.LowPart != SHUTDOWN_PRIVILEGE || p.Luid.HighPart != 0) {
      all = false;
      continue;
    }
    bool enable = p.Attributes & SE_PRIVILEGE_ENABLED;
    if (enable && geteuid() != 0) {
      all = false;
      continue;
    }
    shutdown_enabled = enable;
  }
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL InitiateSystemShutdownA(const char* machine, const char* message, DWORD timeout_seconds, BOOL force,
                             BOOL reboot) {
  if (platform_should_fail("InitiateSystemShutdownA")) return FALSE;
  if (machine != nullptr && machine[0] != '\0') {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  if (!shutdown_enabled) {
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
