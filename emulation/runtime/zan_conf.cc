// ZanConf, the runtime's process-wide switches and sizes, and the
// diagnostics: the diagnostic level, the pipe-type switch, debug_break,
// DBPrintf and ZanDumpVmmap.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/process/heap.h"
#include "platform/process/memcheck.h"
#include "platform/process/memory.h"
#include "platform/desktop/user.h"

namespace ostrel::zan {
namespace {

constexpr int kItems = 15;
constexpr int kSetOffset = 128;
constexpr int kMinPipeBuffer = 576;

// Item 11 is a pointer, kept apart; its slot here is unused.
int32_t g_items[kItems + 1] = {0, 1, 1, 0, 0, 0, 1, 0, 0, 12, 10, 0, 0, 576, 576, 576};
const char* const* g_item11 = nullptr;

int g_diagnostic_level = 0;
int g_pipe_type_bug = 0;

char g_debug_buffer[1024 + 64];

// A name of up to 260 characters that can be read.
bool readable_name(const char* name) {
  char c = 0;
  for (int i = 0; i <= 260; ++i) {
    if (!CopyMemoryChecked(&c, name + i, 1)) return false;
    if (c == 0) return true;
  }
  return false;
}

const char* code_of(DWORD value, char* buffer, size_t size) {
  struct Code {
    DWORD value;
    const char* text;
  };
  static const Code kCodes[] = {
      {PAGE_NOACCESS, "PNA"}, {PAGE_READONLY, "PRO"}, {PAGE_READWRITE, "PRW"}, {PAGE_WRITECOPY, "PWC"},
      {PAGE_EXECUTE, "PE"}, {PAGE_EXECUTE_READ, "PER"}, {PAGE_EXECUTE_READWRITE, "PERW"},
      {PAGE_EXECUTE_WRITECOPY, "PEWC"}, {PAGE_GUARD, "PG"}, {PAGE_NOCACHE, "PNC"}, {MEM_COMMIT, "MC"},
      {MEM_RESERVE, "MR"}, {MEM_FREE, "MF"}, {MEM_IMAGE, "MI"}, {MEM_MAPPED, "MM"}, {MEM_PRIVATE, "MP"}};
  for (const Code& c : kCodes)
    if (c.value == value) return c.text;
  snprintf(buffer, size, "%d", static_cast<int>(value));
  return buffer;
}

}  // namespace

void ZanReadDiagnostics() {
  g_diagnostic_level = 0;
  g_pipe_type_bug = 0;
  const char* level = getenv("ZAN_DIAGNOSTIC_LEVEL");
  if (!level) return;
  char text[1024];
  snprintf(text, sizeof text, "%s", level);
  int v = atoi(text);
  g_diagnostic_level = v < 0 || v > 2 ? 1 : v;
  if (getenv("ZAN_MS_FILETYPE_PIPE_BUG_NOT_FIXED")) g_pipe_type_bug = 1;
}

int ZanConfValue(int item) { return item >= 1 && item <= kItems ? g_items[item] : 0; }

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanConf(int item, ...) {
  va_list args;
  va_start(args, item);
  int result = 0;
  if ((item >= 1 && item <= 10) || (item >= 12 && item <= kItems)) {
    int32_t* out = va_arg(args, int32_t*);
    if (!CopyMemoryChecked(out, &g_items[item], sizeof(int32_t))) result = fail(ZAN_EFAULT);
  } else if (item == 11) {
    const char* const** out = va_arg(args, const char* const**);
    if (!CopyMemoryChecked(out, &g_item11, sizeof g_item11)) result = fail(ZAN_EFAULT);
  } else if ((item >= 129 && item <= 136) || item == 140) {
    int value = va_arg(args, int);
    if (value != 0 && value != 1) result = fail(ZAN_EINVAL);
    else g_items[item - kSetOffset] = value;
    // Item 6 also switches the security attributes of new objects; that
    // module reads the item when it creates one.
  } else if (item == 137 || item == 138 || (item >= 141 && item <= 143)) {
    int value = va_arg(args, int);
    if (value == 0 || (item >= 141 && value < kMinPipeBuffer)) result = fail(ZAN_EINVAL);
    else g_items[item - kSetOffset] = value;
  } else if (item == 139) {
    const char* const* names = va_arg(args, const char* const*);
    const char* first = nullptr;
    if (names && !CopyMemoryChecked(&first, names, sizeof first)) result = fail(ZAN_EFAULT);
    else if (first && !readable_name(first)) result = fail(ZAN_EFAULT);
    else g_item11 = names;
  } else {
    result = fail(ZAN_EINVAL);
  }
  va_end(args);
  return result;
}

int _ZanConf(int item, ...) __attribute__((alias("ZanConf")));

int ZanGetDiagnosticLevel(void) { return g_diagnostic_level; }
int ZanIsPipeTypeBugPresent(void) { return g_pipe_type_bug; }

void DBPrintf(const char* format, ...) { (void)format; }

void debug_break(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vsnprintf(g_debug_buffer, 1024, format, args);
  va_end(args);
  strcat(g_debug_buffer, "\n\nPress OK to Exit or Cancel to Continue");
  HWND owner = GetActiveWindow();
  if (!owner) owner = GetFocus();
  if (!owner) owner = GetDesktopWindow();
  if (MessageBoxA(owner, g_debug_buffer, "Debugging Break", MB_OKCANCEL | MB_ICONSTOP | MB_SETFOREGROUND) == IDOK)
    exit(1);
}

void ZanDumpVmmap(void* process, const char* title) {
  fprintf(stdout, "%s\n\n", title ? title : "");
  fprintf(stdout, "BaseAddress AllocBase AllocProtect RegionSize State Protect Type\n");
  // The whole user address space of the machine (x86_64 here).
  const uintptr_t limit = 0x7FFFFFFFF000ull;
  uintptr_t address = 0;
  char b1[16], b2[16], b3[16], b4[16];
  while (address < limit) {
    MEMORY_BASIC_INFORMATION mbi;
    if (!VirtualQueryEx(process, reinterpret_cast<void*>(address), &mbi, sizeof mbi) || mbi.RegionSize == 0) break;
    fprintf(stdout, "%11lX ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mbi.BaseAddress)));
    fprintf(stdout, "%9lX ", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(mbi.AllocationBase)));
    fprintf(stdout, "%12s ", code_of(mbi.AllocationProtect, b1, sizeof b1));
    fprintf(stdout, "%10lX ", static_cast<unsigned long>(mbi.RegionSize));
    fprintf(stdout, "%5s ", code_of(mbi.State, b2, sizeof b2));
    fprintf(stdout, "%7s ", code_of(mbi.Protect, b3, sizeof b3));
    fprintf(stdout, "%4s\n", code_of(mbi.Type, b4, sizeof b4));
    address = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
  }
  fprintf(stdout, "\f");
  HANDLE application = nullptr, runtime = nullptr;
  ZanGetHeapHandles(&application, &runtime);
  fprintf(stdout, "Application Heap = %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(application)));
  fprintf(stdout, "Zantrix Heap = %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(runtime)));
  fprintf(stdout, "Process Heap = %lx\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(GetProcessHeap())));
}

void _ZanDumpVmmap(void* process, const char* title) __attribute__((alias("ZanDumpVmmap")));

}  // extern "C"
