// The trash cleaner over the platform's drop folders: entries are reached
// inside the folder's own descriptors and links are never followed, so a
// sweep never leaves the folder it started in; the only right it grants
// is delete, to the service alone, and an entry it cannot remove keeps its
// access list.
#include "emulation/kernel/zk_trash.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "platform/base/drives.h"
#include "platform/files/dropfolder.h"
#include "platform/base/error.h"
#include "platform/process/process.h"
#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventTakeOverFailed = 0xC0000FB6u;
constexpr DWORD kEventRemoveDirectoryFailed = 0xC0000FB7u;
constexpr DWORD kEventDeleteFailed = 0xC0000FB8u;
constexpr DWORD kEventNoServiceAccount = 0xC0000FB9u;
constexpr DWORD kFirstSweepMs = 120000;
constexpr DWORD kSweepPeriodMs = 3600000;
constexpr const char* kTrashFolder = "ZanTrash";

std::vector<BYTE> g_proc_owner;

}  // namespace

bool ZanTrashSweepTimes(const char* text, DWORD* first_ms, DWORD* period_ms) {
  if (!text || !isdigit(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  unsigned long a = strtoul(text, &end, 10);
  if (!end || *end != ',' || !isdigit(static_cast<unsigned char>(end[1]))) return false;
  unsigned long b = strtoul(end + 1, &end, 10);
  if (!end || *end != '\0' || b == 0 || a > 86400 || b > 86400) return false;
  *first_ms = static_cast<DWORD>(a * 1000);
  *period_ms = static_cast<DWORD>(b * 1000);
  return true;
}

bool InitProcOwner() {
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, GetCurrentProcessId());
  if (!process) return false;
  HANDLE token = nullptr;
  BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  DWORD error = GetLastError();
  CloseHandle(process);
  if (!opened) {
    SetLastError(error);
    return false;
  }
  DWORD need = 0;
  bool ok = false;
  if (!GetTokenInformation(token, TokenUser, nullptr, 0, &need) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    std::vector<BYTE> buffer(need);
    if (GetTokenInformation(token, TokenUser, buffer.data(), need, &need)) {
      auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
      DWORD length = GetLengthSid(user->User.Sid);
      g_proc_owner.assign(static_cast<BYTE*>(user->User.Sid), static_cast<BYTE*>(user->User.Sid) + length);
      ok = length > 0;
    }
  }
  error = GetLastError();
  CloseHandle(token);
  SetLastError(error);
  return ok;
}

void FreeProcOwner() { g_proc_owner.clear(); }

int deldirectory(const std::string& folder) {
  auto report = [](DropSweepFailure what, const std::string& path, DWORD error) {
    DWORD id = what == DropSweepFailure::kTakeOver          ? kEventTakeOverFailed
               : what == DropSweepFailure::kRemoveDirectory ? kEventRemoveDirectoryFailed
                                                            : kEventDeleteFailed;
    ZAN_LOG_EVENT(id, kLogString, path.c_str(), kLogInt, static_cast<int>(error));
  };
  return drop_folder_sweep(folder.c_str(), g_proc_owner, report) ? 1 : 0;
}

DWORD ZanCleanTrash(void*) {
  if (!InitProcOwner()) {
    ZAN_LOG_EVENT(kEventNoServiceAccount, kLogInt, static_cast<int>(GetLastError()));
    return 1;
  }
  DWORD first = kFirstSweepMs, period = kSweepPeriodMs;
  ZanTrashSweepTimes(getenv(kTrashSweepVariable), &first, &period);
  Sleep(first);
  for (;;) {
    for (char letter = 'c'; letter <= 'z'; ++letter) {
      // Letters that name no drive are skipped.
      std::string host;
      if (!drive_host_dir(letter, &host)) continue;
      char folder[16];
      snprintf(folder, sizeof folder, "%c:\\%s", letter, kTrashFolder);
      deldirectory(folder);
    }
    Sleep(period);
  }
}

int InitCleanTrsThread() {
  HANDLE thread = CreateThread(nullptr, 0, ZanCleanTrash, nullptr, 0, nullptr);
  if (!thread) return 0;
  SetThreadPriority(thread, THREAD_PRIORITY_LOWEST);
  CloseHandle(thread);
  return 1;
}

}  // namespace ostrel::zan
