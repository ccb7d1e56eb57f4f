// Pruning of old logs: the oldest backups go while the log file and its
// backups together are over the configured limit.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "logging/logwriter.h"
#include "platform/files/file.h"
#include "platform/files/fileinfo.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

constexpr const char* BACKUP_PATTERN = "logfile.*";

// Sizes count by their low 32 bits, as the listing's size field gives them.
uint64_t backups_size(const char* pattern) {
  uint64_t total = 0;
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(pattern, &data);
  if (find == INVALID_HANDLE_VALUE) return 0;
  do {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) total += data.nFileSizeLow;
  } while (FindNextFileA(find, &data));
  FindClose(find);
  return total;
}

bool earlier(const FILETIME& a, const FILETIME& b) {
  uint64_t x = static_cast<uint64_t>(a.dwHighDateTime) << 32 | a.dwLowDateTime;
  uint64_t y = static_cast<uint64_t>(b.dwHighDateTime) << 32 | b.dwLowDateTime;
  return x < y;
}

// Deletes the backup (in the working directory) with the earliest creation
// time, the first listed on equal times. False when nothing was deleted.
bool delete_oldest(uint64_t* deleted) {
  WIN32_FIND_DATAA data;
  HANDLE find = FindFirstFileA(BACKUP_PATTERN, &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  WIN32_FIND_DATAA oldest{};
  bool found = false;
  do {
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!found || earlier(data.ftCreationTime, oldest.ftCreationTime)) {
      oldest = data;
      found = true;
    }
  } while (FindNextFileA(find, &data));
  FindClose(find);
  if (!found) return false;
  log_numbered("301 Internal warning: deleting old logfile (%s)", oldest.cFileName);
  if (!DeleteFileA(oldest.cFileName)) return false;
  *deleted += oldest.nFileSizeLow;
  return true;
}

}  // namespace

void logwriter_prune(const LogWriter& writer) {
  if (writer.limit == 0) return;
  char pattern[LOGWRITER_PATH_SIZE + 16];
  snprintf(pattern, sizeof pattern, "%s/%s", writer.oldlogs, BACKUP_PATTERN);
  bool in_backups = SetCurrentDirectoryA(writer.oldlogs);
  for (;;) {
    WIN32_FILE_ATTRIBUTE_DATA log{};
    uint64_t total = GetFileAttributesExA(writer.logfile, GetFileExInfoStandard, &log) ? log.nFileSizeLow : 0;
    total += backups_size(pattern);
    if (total <= writer.limit || !in_backups) break;
    // One pass: delete until enough is gone. A pass that deletes nothing
    // (no backup left, the log file alone over the limit) ends the pruning;
    // the live log file is never deleted.
    uint64_t deleted = 0;
    bool any = false;
    while (deleted <= total - writer.limit && delete_oldest(&deleted)) any = true;
    if (!any) break;
  }
  SetCurrentDirectoryA(CONFIG_DIR);
}

}  // namespace ostrel
