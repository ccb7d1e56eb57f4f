// Dynamic loading over the platform's loader, and what a program asks of
// the system: uname, sysconf, confstr, times, ulimit, gettimeofday and
// nl_langinfo, by the runtime's numbers.
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_env.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/fileinfo.h"
#include "platform/process/library.h"
#include "platform/process/process.h"
#include "platform/sync/sync.h"
#include "platform/base/sysinfo.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr size_t kMaxPath = 260;
constexpr size_t kLangBuffer = 80;

// The last failed dlopen, dlsym or dlclose.
DWORD g_dll_error = 0;

void* dll_failure() {
  g_dll_error = GetLastError();
  ZanSetErrnoFromLastError();
  return nullptr;
}

// The runtime's uname record.
struct UnameRecord {
  char sysname[32];
  char nodename[16];
  char release[16];
  char version[16];
  char machine[16];
};

const char* machine_of(DWORD processor) {
  switch (processor) {
    case 386: return "iAPX386";
    case 486: return "iAPX486";
    case 586: return "Pentium";
    case 4000: return "MIPS_R4000";
    case 21064: return "Alpha_21064";
    default: return "Unknown_Processor";
  }
}

// The names sysconf answers beyond its table (the runtime's headers give
// them these numbers): the page size, by which programs size their
// mappings, and the signal stack sizes, which the C library's signal.h
// reads through sysconf (sizes ample for a signal frame of any processor).
constexpr int kScPageSize = 0x101e;
constexpr int kScMinSigStackSize = 0x10f9;
constexpr int kScSigStackSize = 0x10fa;
constexpr long kMinSigStackSize = 16384;
constexpr long kSigStackSize = 65536;

// sysconf's table.
long sysconf_value(int name, bool* known) {
  *known = true;
  switch (name) {
    case kScPageSize: {
      SYSTEM_INFO si = {};
      GetSystemInfo(&si);
      return static_cast<long>(si.dwPageSize);
    }
    case kScMinSigStackSize: return kMinSigStackSize;
    case kScSigStackSize: return kSigStackSize;
    case 0: return 1024;
    case 1: case 15: return 32;
    case 2: return 60;
    case 3: case 19: case 21: case 22: case 23: case 24: case 25: return -1;
    case 4: case 17: return 255;
    case 5: case 13: return 1000;
    case 6: case 20: return 1;
    case 7: return 20;
    case 8: return 10;
    case 9: return 199009;
    case 10: case 12: return 99;
    case 11: case 16: return 2048;
    case 14: return 2;
    case 18: return 199209;
    default: *known = false; return -1;
  }
}

// The ticks (1/60 s) of a FILETIME duration.
uint32_t ticks(const FILETIME& t) { return static_cast<uint32_t>(ZanFileTimeToTicks(&t)); }

char g_lang[kLangBuffer + 1];

// strftime of the fixed time with one field changed into the result
// buffer; an empty or too long text leaves it empty.
char* lang_time(const char* format, int hour, int weekday, int month) {
  struct tm t = {};
  t.tm_sec = t.tm_min = t.tm_hour = 1;
  t.tm_year = 95;
  if (hour >= 0) t.tm_hour = hour;
  if (weekday >= 0) t.tm_wday = weekday;
  if (month >= 0) t.tm_mon = month;
  size_t n = strftime(g_lang, sizeof g_lang, format, &t);
  if (n == 0 || n > kLangBuffer) g_lang[0] = '\0';
  return g_lang;
}

char* lang_text(const char* text) {
  snprintf(g_lang, sizeof g_lang, "%s", text);
  return g_lang;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

void* zan_dlopen(const char* path, int mode) {
  if (path && (IsBadStringPtrA(path, kMaxPath + 1) || strnlen(path, kMaxPath + 1) > kMaxPath)) {
    ZanSetErrno(ZAN_EFAULT);
    return nullptr;
  }
  if (mode != 1) {
    ZanSetErrno(ZAN_EINVAL);
    return nullptr;
  }
  // A null path is the program's own image.
  void* module;
  if (!path) {
    module = LoadLibraryA(nullptr);
  } else {
    char win32[kMaxPath * 2];
    if (!ZanPathToWin32(path, win32, 0)) return nullptr;
    module = LoadLibraryA(win32);
  }
  return module ? module : dll_failure();
}

void* zan_dlsym(void* module, const char* name) {
  void* p = GetProcAddress(module, name);
  return p ? p : dll_failure();
}

char* zan_dlerror(void) {
  static char none[] = "Error 0";
  if (g_dll_error == 0) return none;
  return zan_strerror(-static_cast<int>(g_dll_error));
}

int zan_dlclose(void* module) {
  if (FreeLibrary(module)) return 0;
  dll_failure();
  return -1;
}

int zan_uname(UnameRecord* buf) {
  if (!buf) return fail(ZAN_ENOENT);
  if (IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EFAULT);
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  snprintf(buf->machine, sizeof buf->machine, "%s", machine_of(info.dwProcessorType));
  char name[16];
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return fail(ZAN_ENOSYS);
  snprintf(buf->nodename, sizeof buf->nodename, "%s", name);
  DWORD version = GetVersion();
  snprintf(buf->sysname, sizeof buf->sysname, "%s", (version & 0x80000000u) ? "Windows" : "Windows_NT");
  snprintf(buf->release, sizeof buf->release, "%u", static_cast<unsigned>((version >> 8) & 0xFF));
  snprintf(buf->version, sizeof buf->version, "%u", static_cast<unsigned>(version & 0xFF));
  return 0;
}

long zan_sysconf(int name) {
  bool known;
  long v = sysconf_value(name, &known);
  if (!known) return fail(ZAN_EINVAL);
  return v;
}

size_t zan_confstr(int name, char* buf, size_t len) {
  if (name == 0) {
    ZanSetErrno(ZAN_ENOSYS);
    return 0;
  }
  if (name != 1 && name != 2) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  const char* dir = zan_getenv("ZRDIR");
  if (!dir) return 0;
  std::string value = std::string(dir) + "/bin" + (name == 1 ? "/sh" : "/cpp");
  if (buf && len > 0) {
    size_t n = value.size() < len - 1 ? value.size() : len - 1;
    memcpy(buf, value.data(), n);
    buf[n] = '\0';
  }
  return value.size() + 1;
}

// The program's struct tms (clock_t words).
struct TimesRecord {
  long utime, stime, cutime, cstime;
};

long zan_times(TimesRecord* buf) {
  if (!buf || IsBadWritePtr(buf, sizeof *buf)) return fail(ZAN_EFAULT);
  FILETIME creation, exit_time, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit_time, &kernel, &user)) return fail_from_last_error();
  uint64_t children_user = 0, children_system = 0;
  ZanChildrenTicks(&children_user, &children_system);
  buf->utime = ticks(user);
  buf->stime = ticks(kernel);
  buf->cutime = static_cast<long>(children_user);
  buf->cstime = static_cast<long>(children_system);
  return static_cast<long>(static_cast<uint64_t>(GetTickCount()) * 60 / 1000);
}

long zan_ulimit(int command, long value) {
  switch (command) {
    case 0: return 0x7FFFFFFF;
    case 1: return value;
    case 2: return static_cast<long>(ZanHeapReserve());
    case 3: return 1000;
    default: return fail(ZAN_EINVAL);
  }
}

// The UNIX time from the system clock, milliseconds in tv_usec; the zone
// argument is not used.
int zan_gettimeofday(ZanTimeval* tv, void* zone) {
  (void)zone;
  if (!tv || IsBadWritePtr(tv, sizeof *tv)) return fail(ZAN_EFAULT);
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t units = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns units since 1601
  uint64_t ms = (units - kEpoch) / 10000;
  tv->tv_sec = static_cast<long>(ms / 1000);
  tv->tv_usec = static_cast<long>(ms % 1000) * 1000;
  return 0;
}

char* zan_nl_langinfo(int item) {
  g_lang[0] = '\0';
  if (static_cast<unsigned>(item - 1) > 99) return nullptr;
  if (item == 1) return lang_text(".OCP");
  if (item == 2) return lang_text("%x");
  if (item == 3) return lang_text("%c");
  if (item == 4 || item == 5) return lang_text("%X");
  if (item == 6 || item == 7) return lang_time("%p", item == 6 ? 1 : 22, -1, -1);
  if (item == 10 || item == 11 || item == 12) {
    struct lconv* l = localeconv();
    if (item == 10) return lang_text(l->decimal_point);
    if (item == 11) return *l->thousands_sep ? lang_text(l->thousands_sep) : nullptr;
    if (!*l->currency_symbol) return nullptr;
    snprintf(g_lang, sizeof g_lang, "%c%s", l->p_cs_precedes ? '-' : '+', l->currency_symbol);
    return g_lang;
  }
  if (item >= 33 && item <= 39) return lang_time("%A", -1, item - 33, -1);
  if (item >= 49 && item <= 55) return lang_time("%a", -1, item - 49, -1);
  if (item == 65 || item == 66) return lang_time("%B", -1, -1, item - 65);
  if (item >= 68 && item <= 77) return lang_time("%B", -1, -1, item - 66);
  if (item >= 81 && item <= 92) return lang_time("%b", -1, -1, item - 81);
  if (item == 97) return lang_text("^[yY]");
  if (item == 98) return lang_text("^[nN]");
  if (item == 99) return lang_text("Yes");
  if (item == 100) return lang_text("No");
  return nullptr;
}

}  // extern "C"
