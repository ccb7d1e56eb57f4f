// Rotation of the shared log file: the daily and the requested archive, the
// "108" line that starts every new file, and the daily shutdown.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/daemon/log.h"
#include "logging/logwriter.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/system/shutdown.h"
#include "platform/sync/sync.h"
#include "platform/base/sysinfo.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

constexpr const char* OSTREL_VERSION = "4.0";
constexpr DWORD SHUTDOWN_DELAY_SECONDS = 30;

// Offset in minutes east of UTC, from the zone's standard offset and the
// daylight-saving flag of a local time.
long offset_minutes(int isdst) { return (timezone - (isdst > 0 ? 3600 : 0)) / -60; }

void append_offset(std::string* text, long minutes) {
  char buffer[48];
  long a = minutes < 0 ? -minutes : minutes;
  snprintf(buffer, sizeof buffer, "%c%02ld%02ld", minutes < 0 ? '-' : '+', a / 60, a % 60);
  *text += buffer;
}

bool copy_file_into(HANDLE to, HANDLE in) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(in, buffer, sizeof buffer, &got, nullptr)) return false;
    if (got == 0) return true;
    DWORD written = 0;
    if (!WriteFile(to, buffer, got, &written, nullptr) || written != got) return false;
  }
}

HANDLE open_to_copy(const char* path) {
  return CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A backup of this date exists already (an archive request and the daily
// rotation of the same date): the log file is appended to it. The joined
// text is built beside it and replaces it in one move, so a failure leaves
// both files as they were. The backup keeps its creation time, which the
// pruning orders by.
// The rotation gate is raised around it (logwriter_rotate): no writer
// appends to the log file or the backup after they were copied.
bool append_to_backup(const char* logfile, const char* backup, const char* oldlogs) {
  HANDLE log = open_to_copy(logfile);
  if (log == INVALID_HANDLE_VALUE) return false;
  HANDLE old = open_to_copy(backup);
  if (old == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    CloseHandle(log);
    SetLastError(error);
    return false;
  }
  char joined[LOGWRITER_PATH_SIZE + 64];
  snprintf(joined, sizeof joined, "%s/.logfile-join-%u-%u", oldlogs, static_cast<unsigned>(GetCurrentProcessId()),
           static_cast<unsigned>(GetTickCount()));
  HANDLE out = INVALID_HANDLE_VALUE;
  WIN32_FILE_ATTRIBUTE_DATA times{};
  bool ok = GetFileAttributesExA(backup, GetFileExInfoStandard, &times) &&
            (out = CreateFileA(joined, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)) !=
                INVALID_HANDLE_VALUE;
  bool made = out != INVALID_HANDLE_VALUE;
  ok = ok && copy_file_into(out, old) && copy_file_into(out, log) && FlushFileBuffers(out) &&
       SetFileTime(out, &times.ftCreationTime, nullptr, nullptr);
  DWORD error = ok ? ERROR_SUCCESS : GetLastError();
  if (made) CloseHandle(out);
  if (ok && !MoveFileExA(joined, backup, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = false;
    error = GetLastError();
  }
  if (!ok && made) DeleteFileA(joined);
  // The lines are in the backup now; the log file must go, or the next
  // rotation would archive them twice.
  if (ok && !DeleteFileA(logfile)) {
    ok = false;
    error = GetLastError();
  }
  CloseHandle(log);
  CloseHandle(old);
  SetLastError(error);
  return ok;
}

DWORD shutdown_thread(void*) {
  HANDLE process = GetCurrentProcess();
  if (process == nullptr) {
    log_numbered("401 Internal error: shutdown thread GetCurrentProcess (%d)", static_cast<int>(GetLastError()));
    return 0;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    log_numbered("401 Internal error: failed to open process token (%d)", static_cast<int>(GetLastError()));
    return 0;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!LookupPrivilegeValueA(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid)) {
    log_numbered("401 Internal error: failed to lookup token privileges (%d)", static_cast<int>(GetLastError()));
    CloseHandle(token);
    return 0;
  }
  if (!AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr) || GetLastError() != ERROR_SUCCESS) {
    log_numbered("401 Internal error: failed to adjust token privileges (%d)", static_cast<int>(GetLastError()));
    CloseHandle(token);
    return 0;
  }
  CloseHandle(token);
  if (!InitiateSystemShutdownA(nullptr, nullptr, SHUTDOWN_DELAY_SECONDS, TRUE, TRUE)) {
    log_numbered("401 Internal error: failed to initiate system shutdown (%d)", static_cast<int>(GetLastError()));
  }
  return 0;
}

}  // namespace

bool logwriter_backup_name(const char* oldlogs, const struct tm& stamp, char* out, size_t size) {
  size_t limit = size < LOGWRITER_PATH_SIZE ? size : LOGWRITER_PATH_SIZE;
  int n = snprintf(out, limit, "%s/%s.%02d%02d%02d", oldlogs, "logfile", stamp.tm_year, stamp.tm_mon + 1,
                   stamp.tm_mday);
  return n >= 0 && static_cast<size_t>(n) < limit;
}

bool logwriter_created_before_today(const struct tm& now, const struct tm& created) {
  if (created.tm_year != now.tm_year) return created.tm_year < now.tm_year;
  return created.tm_yday < now.tm_yday;
}

bool logwriter_zone_text(time_t instant, std::string* text) {
  tzset();
  struct tm before;
  if (localtime_r(&instant, &before) == nullptr) return false;
  text->clear();
  append_offset(text, offset_minutes(before.tm_isdst));
  time_t later_instant = instant + 86400;
  struct tm later;
  if (localtime_r(&later_instant, &later) == nullptr) return false;
  if ((later.tm_isdst > 0) == (before.tm_isdst > 0)) return true;
  // The last second that still has the earlier flag.
  time_t lo = instant;
  time_t hi = later_instant;
  while (lo < hi - 1) {
    time_t mid = lo + (hi - lo) / 2;
    struct tm t;
    if (localtime_r(&mid, &t) == nullptr) return false;
    if ((t.tm_isdst > 0) == (before.tm_isdst > 0)) lo = mid;
    else hi = mid;
  }
  struct tm last;
  if (localtime_r(&lo, &last) == nullptr) return false;
  *text += ", change to ";
  append_offset(text, offset_minutes(later.tm_isdst));
  char when[32];
  snprintf(when, sizeof when, " after %02d:%02d:%02d", last.tm_hour, last.tm_min, last.tm_sec);
  *text += when;
  return true;
}

bool logwriter_rotate(LogWriter* writer, time_t stamp) {
  struct tm local;
  if (localtime_r(&stamp, &local) == nullptr) {
    log_numbered("401 Internal error: can't get local time");
    return false;
  }
  char backup[LOGWRITER_PATH_SIZE];
  if (!logwriter_backup_name(writer->oldlogs, local, backup, sizeof backup)) {
    log_numbered("401 Internal error: backup logfile name create failed");
    return false;
  }
  time_t now = time(nullptr);
  if (now == static_cast<time_t>(-1)) {
    log_numbered("401 Internal error: can't get time");
    return false;
  }
  std::string zone;
  if (!logwriter_zone_text(now - 3600, &zone)) {
    log_numbered("401 Internal error: can't get localtime");
    return false;
  }

  WaitForSingleObject(writer->file_mutex, INFINITE);
  // Lines of every process go to the mutex from here on, and those being
  // written without it are written before the file is moved.
  LOG_ROTATION rotation{};
  log_rotation_begin(&rotation);
  WIN32_FILE_ATTRIBUTE_DATA dir;
  if (!GetFileAttributesExA(writer->oldlogs, GetFileExInfoStandard, &dir)) CreateDirectoryA(writer->oldlogs, nullptr);
  bool moved = MoveFileExA(writer->logfile, backup, MOVEFILE_WRITE_THROUGH);
  if (!moved && GetLastError() == ERROR_ALREADY_EXISTS) moved = append_to_backup(writer->logfile, backup, writer->oldlogs);
  if (!moved) {
    log_numbered("401 Internal error: logfile MoveFileEx failed (%d)", static_cast<int>(GetLastError()));
    log_rotation_end(&rotation);
    ReleaseMutex(writer->file_mutex);
    return false;
  }

  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  GetVersionExA(&version);
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const char* platform = "unknown";
  if (system.wProcessorArchitecture == 0) platform = "Intel x86";
  else if (system.wProcessorArchitecture == 2) platform = "DEC Alpha";
  // Logged while the lock is still held (it is re-entrant for this thread),
  // so this is the first line of the new file.
  log_numbered("108 starting new log file. UTC offset is %s, Year is %d, Ostrel is %s, OS is \"%s %d.%d (Build %d: "
               "%s)\", Platform is \"%s\"",
               zone.c_str(), local.tm_year + 1900, OSTREL_VERSION,
               version.dwPlatformId == VER_PLATFORM_WIN32_NT ? "NT" : "unknown",
               static_cast<int>(version.dwMajorVersion), static_cast<int>(version.dwMinorVersion),
               static_cast<int>(version.dwBuildNumber), version.szCSDVersion, platform);

  HANDLE file = CreateFileA(writer->logfile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD open_error = GetLastError();
  HANDLE done = OpenEventA(EVENT_ALL_ACCESS, FALSE, LOG_DONE_EVENT_NAME);
  if (done != nullptr) {
    if (!SetEvent(done))
      log_numbered("401 Internal error: can't set heraldd event (%d)", static_cast<int>(GetLastError()));
    CloseHandle(done);
  }
  if (file == INVALID_HANDLE_VALUE) {
    log_numbered("401 Internal error: logfile open failed (%d)", static_cast<int>(open_error));
  } else {
    // The next periodic check reads this creation time.
    FILETIME current;
    GetSystemTimeAsFileTime(&current);
    SetFileTime(file, &current, &current, &current);
    CloseHandle(file);
  }
  log_rotation_end(&rotation);
  ReleaseMutex(writer->file_mutex);
  return true;
}

void logwriter_rotation_check(LogWriter* writer, time_t now) {
  if (now == static_cast<time_t>(-1)) {
    log_numbered("401 Internal error: can't get system time");
    return;
  }
  bool requested = WaitForSingleObject(writer->archive_event, 0) == WAIT_OBJECT_0;
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) {
    log_numbered("401 Internal error: can't get local time");
    return;
  }
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(writer->logfile, GetFileExInfoStandard, &data)) {
    log_numbered("401 Internal error: can't stat() logfile");
    return;
  }
  time_t created_at = filetime_to_time(data.ftCreationTime);
  struct tm created;
  if (localtime_r(&created_at, &created) == nullptr) {
    log_numbered("401 Internal error: localtime failed");
    return;
  }
  if (requested) {
    // The event stays set when the rotation failed: the next cycle tries
    // again.
    if (logwriter_rotate(writer, now - 3600) && !ResetEvent(writer->archive_event))
      log_numbered("401 Internal error: can't reset event (%d)", static_cast<int>(GetLastError()));
    return;
  }
  if (!logwriter_created_before_today(local, created)) return;
  if (!logwriter_rotate(writer, now - 86400)) return;
  if (writer->shutdown_daily && local.tm_hour == 0) {
    log_numbered("118 Daemon initiating system shutdown");
    logwriter_start_shutdown();
  }
}

void logwriter_start_shutdown() {
  HANDLE thread = CreateThread(nullptr, 0, shutdown_thread, nullptr, 0, nullptr);
  if (thread == nullptr) {
    log_numbered("401 Internal error: CreateThread for shutdown (%d)", static_cast<int>(GetLastError()));
    return;
  }
  CloseHandle(thread);
}

}  // namespace ostrel
