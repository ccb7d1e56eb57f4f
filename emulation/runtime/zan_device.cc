// Device files: three built-in file types over platform services. The
// clipboard's text is "/dev/clipboard"; a print job goes to a printer named
// by "/dev/lp..." (the first printer) or by its UNC name when the
// descriptor is closed; each write to "/dev/dde/[HOST/]SERVICE/TOPIC" is one
// DDE execute command. COM port names ("/dev/com/N") are only recognised:
// their type comes from an add-in library (zan_ftype.cc loads it).
//
// Clipboard and printer descriptors keep their data in a temporary disk
// file, made exclusively under a name nobody can guess and deleted at once,
// so it lives exactly as long as the descriptor; their read, write and
// fstat run the disk operation with the entry switched to the disk type.
//
// A printer found by a claim is remembered only for the path it was found
// for and on the calling thread, and the thread's next printer operation
// takes it or drops it: a claim whose open never came, or another thread's,
// cannot make a later path a printer.
#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "emulation/kernel/zan_guard.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_errnum.h"
#include "emulation/runtime/zan_fail.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/desktop/clipboard.h"
#include "platform/desktop/dde.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "platform/files/tempfile.h"
#include "platform/desktop/winspool.h"

extern "C" {
uint32_t zan_getuid(void);
uint32_t zan_getgid(void);
// The status of a descriptor (zan_stat.cc).
int zan_fstat(int fd, ZanStatRecord* buf);
}

namespace ostrel::zan {
namespace {

constexpr int kTypePrinter = 8;
constexpr int kTypeClipboard = 9;
constexpr int kTypeDde = 10;
constexpr int ZAN_EIO = 5;
constexpr int ZAN_EFBIG = 27;
constexpr int kReadOnly = 0;
constexpr int kChunk = 1024;
constexpr char kFormFeed = 0x0c;
constexpr DWORD kDdeTimeoutMs = 60000;
// Conversations stand in the entry's handle word as this tag and an index
// of the process's conversation table.
constexpr uint32_t kConversationTag = 0x40000000u;
constexpr size_t kMaxConversations = 1024;

int g_clipboard_slot = kTypeClipboard;
int g_printer_slot = kTypePrinter;
int g_dde_slot = kTypeDde;

uint32_t now() { return static_cast<uint32_t>(time(nullptr)); }

bool is_clipboard(const char* path) { return path && strcmp(path, "/dev/clipboard") == 0; }
bool is_dde(const char* path) { return path && strncmp(path, "/dev/dde/", 9) == 0; }
bool is_unc(const char* path) {
  const char* start = nullptr;
  int offset = 0;
  int kind = ZanClassifyPath(path, &start, &offset);
  return kind == ZAN_PATH_UNC_UNIX || kind == ZAN_PATH_UNC_WIN32;
}

bool writable_status(void* buf) { return buf && !IsBadWritePtr(buf, sizeof(ZanStatRecord)); }

// The entry of fd given another type (and, with text, the text or binary
// flag set as asked); false with errno when fd has no entry.
bool retype(int fd, int type, int text = -1) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) return false;
  e.type = static_cast<uint32_t>(type);
  if (text == 1) e.fl_values = (e.fl_values & ~kOpenBinary) | kOpenText;
  if (text == 0) e.fl_values = (e.fl_values & ~kOpenText) | kOpenBinary;
  ZanSetFmapEntry(fd, &e);
  return true;
}

// A descriptor of the given type on a new temporary file that is already
// deleted: it lives while the descriptor is open. The entry gets the status
// flags fl_values and the path field. -1 with errno.
int open_temporary(const char* prefix, int type, int fl_values, const char* path_field) {
  char dir[300];
  DWORD n = GetTempPathA(sizeof dir, dir);
  if (n == 0) return fail_from_last_error();
  if (n >= sizeof dir) return fail(ZAN_ENAMETOOLONG);
  std::string name;
  HANDLE h = CreateTempFileA(dir, prefix, &name);
  if (h == INVALID_HANDLE_VALUE) return fail_from_last_error();
  DeleteFileA(name.c_str());
  int fd = ZanAllocateFmapEntry();
  if (fd < 0) {
    CloseHandle(h);
    return -1;
  }
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) {
    int error = ZanQueryErrno();
    CloseHandle(h);
    ZanFreeFmapEntry(fd);
    return fail(error);
  }
  ZanInheritHandle(&h);
  ZanFillOpenedEntry(&e, h, path_field, fl_values);
  e.type = static_cast<uint32_t>(type);
  ZanSetFmapEntry(fd, &e);
  return fd;
}

template <typename F>
auto as_disk(int fd, int type, F f) -> decltype(f()) {
  if (!retype(fd, kTypeDisk)) return -1;
  auto r = f();
  int error = ZanQueryErrno();
  retype(fd, type);
  ZanSetErrno(error);
  return r;
}

void fill_common(ZanStatRecord* st, uint32_t mode, uint32_t dev) {
  uint32_t t = now();
  st->dev = dev;
  st->ino = 0;
  st->mode = mode;
  st->nlink = 1;
  st->uid = zan_getuid();
  st->gid = zan_getgid();
  st->rdev = 0;
  st->size = 0;
  st->atime = t;
  st->mtime = t;
  st->ctime = t;
  st->blksize = 0;
  st->blocks = 0;
}

// ---- Clipboard ----

int clip_claim(const char* path) { return is_clipboard(path) ? 1 : 0; }

int clip_open(const char* path, int flags, int) {
  if (!is_clipboard(path)) return fail(ZAN_EINVAL);
  flags = (flags & ~kOpenBinary) | kOpenText;
  int access_mode = flags & kOpenAccessMask;
  bool holds_text = IsClipboardFormatAvailable(CF_TEXT);
  if (!holds_text && (access_mode == kReadOnly || !(flags & kOpenCreate))) return fail(ZAN_ENOENT);
  if (holds_text && (flags & kOpenCreate) && (flags & kOpenExclusive)) return fail(ZAN_EEXIST);
  std::string contents;
  if (access_mode == kReadOnly || access_mode == kOpenReadWrite) {
    bool read_only = access_mode == kReadOnly;
    HGLOBAL data = nullptr;
    if (!OpenClipboard(nullptr)) {
      if (read_only) return fail(ZAN_ENOENT);
    } else if (!(data = GetClipboardData(CF_TEXT))) {
      CloseClipboard();
      if (read_only) return fail(ZAN_ENOENT);
    } else {
      const char* text = static_cast<const char*>(GlobalLock(data));
      if (!text) {
        CloseClipboard();
        return fail(ZAN_ENOENT);
      }
      contents.assign(text, strnlen(text, GlobalSize(data)));
      GlobalUnlock(data);
      CloseClipboard();
    }
  }
  int fd = open_temporary("Clp", g_clipboard_slot, (flags & 0x30FF) | kOpenText, "");
  if (fd < 0) return -1;
  if (!contents.empty() && !(flags & kOpenTruncate)) {
    HANDLE h = ZanFdToHandle(fd);
    DWORD written = 0;
    if (!WriteFile(h, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) ||
        written != contents.size()) {
      int error = ZanWinErrToPosix(GetLastError());
      retype(fd, kTypeDisk);
      zan_close(fd);
      return fail(error > 0 ? error : ZAN_EIO);
    }
    if (!(flags & kOpenAppend)) SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  }
  return fd;
}

// The descriptor's text onto the clipboard; false with errno.
bool deliver(int fd) {
  HANDLE h = ZanFdToHandle(fd);
  DWORD high = 0;
  DWORD size = GetFileSize(h, &high);
  if (high || size > kClipboardMaxText) {
    ZanSetErrno(ZAN_EFBIG);
    return false;
  }
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, size + 1);
  if (!block) {
    ZanSetErrnoFromLastError();
    return false;
  }
  auto* p = static_cast<char*>(GlobalLock(block));
  if (!p) {
    ZanSetErrnoFromLastError();
    GlobalFree(block);
    return false;
  }
  DWORD got = 0;
  SetFilePointer(h, 0, nullptr, FILE_BEGIN);
  bool read = ReadFile(h, p, size, &got, nullptr) && got == size;
  p[read ? size : 0] = '\0';
  GlobalUnlock(block);
  if (!read) {
    GlobalFree(block);
    return false;
  }
  if (!OpenClipboard(nullptr)) {
    GlobalFree(block);
    ZanSetErrno(ZAN_ETXTBSY);
    return false;
  }
  bool ok = EmptyClipboard() && SetClipboardData(CF_TEXT, block) != nullptr;
  if (!ok) GlobalFree(block);
  CloseClipboard();
  if (!ok) ZanSetErrno(ZAN_ETXTBSY);
  return ok;
}

int clip_close(int fd) {
  if (!retype(fd, kTypeDisk, 0)) return -1;
  int access_mode = ZanFdToFlValues(fd) & kOpenAccessMask;
  if ((access_mode == kOpenWriteOnly || access_mode == kOpenReadWrite) && !deliver(fd)) {
    // Not delivered: the descriptor stays open as it was.
    int error = ZanQueryErrno();
    retype(fd, g_clipboard_slot, 1);
    return fail(error);
  }
  return zan_close(fd);
}

int clip_read(int fd, void* buffer, unsigned count) {
  return as_disk(fd, g_clipboard_slot, [&] { return ZanReadFile(fd, buffer, count); });
}

int clip_write(int fd, const void* buffer, unsigned count) {
  return as_disk(fd, g_clipboard_slot, [&] { return ZanWriteFile(fd, buffer, count); });
}

int clip_fstat(int fd, void* status) {
  return as_disk(fd, g_clipboard_slot, [&] { return zan_fstat(fd, static_cast<ZanStatRecord*>(status)); });
}

int clip_unlink(const char* path) {
  if (!is_clipboard(path)) return fail(ZAN_EINVAL);
  if (!OpenClipboard(nullptr)) return fail(ZAN_ETXTBSY);
  bool ok = EmptyClipboard();
  DWORD error = GetLastError();
  CloseClipboard();
  if (ok) return 0;
  SetLastError(error);
  return fail_from_last_error();
}

int clip_access(const char* path, int amode) {
  if (amode & 1) return fail(ZAN_EACCES);
  if (!is_clipboard(path)) return fail(ZAN_EINVAL);
  return IsClipboardFormatAvailable(CF_TEXT) ? 0 : fail(ZAN_ENOENT);
}

int clip_stat(const char* path, void* status) {
  if (!is_clipboard(path)) return fail(ZAN_EINVAL);
  if (!writable_status(status)) return fail(ZAN_EFAULT);
  if (!IsClipboardFormatAvailable(CF_TEXT)) return fail(ZAN_ENOENT);
  if (!OpenClipboard(nullptr)) return fail(ZAN_ETXTBSY);
  HGLOBAL data = GetClipboardData(CF_TEXT);
  const char* text = data ? static_cast<const char*>(GlobalLock(data)) : nullptr;
  if (!text) {
    CloseClipboard();
    return fail(ZAN_ETXTBSY);
  }
  size_t size = strnlen(text, GlobalSize(data));
  GlobalUnlock(data);
  CloseClipboard();
  auto* st = static_cast<ZanStatRecord*>(status);
  fill_common(st, 0x81b6, static_cast<uint32_t>(g_clipboard_slot));
  st->size = static_cast<uint32_t>(size);
  st->blksize = 512;
  st->blocks = static_cast<uint32_t>((size + 511) / 512);
  return 0;
}

// ---- Printers ----

struct Printer {
  std::string name;
  std::string port;
  DWORD start_time = 0;
  DWORD until_time = 0;
  DWORD jobs = 0;
};

// The printer a claim found, for the path it was found for, on this thread.
struct Remembered {
  bool valid = false;
  std::string path;
  Printer printer;
};
thread_local Remembered t_remembered;

void remember(const char* path, const Printer& p) {
  t_remembered.valid = true;
  t_remembered.path = path ? path : "";
  t_remembered.printer = p;
}

// The printer remembered for path, taken; any other remembered one is
// dropped.
bool take_remembered(const char* path, Printer* out) {
  bool match = t_remembered.valid && path && t_remembered.path == path;
  if (match) *out = t_remembered.printer;
  t_remembered = Remembered{};
  return match;
}

// The printers, in the enumeration's order; false with errno.
bool enumerate(std::vector<Printer>* out) {
  DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, returned = 0;
  if (EnumPrintersA(flags, nullptr, 2, nullptr, 0, &needed, &returned)) {
    // Nothing to enumerate: there is no printer.
    SetLastError(ERROR_FILE_NOT_FOUND);
    ZanSetErrnoFromLastError();
    return false;
  }
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    ZanSetErrnoFromLastError();
    return false;
  }
  auto* buffer = static_cast<BYTE*>(ZanMalloc(needed));
  if (!buffer) {
    ZanSetErrno(ZAN_ENOMEM);
    return false;
  }
  bool ok = EnumPrintersA(flags, nullptr, 2, buffer, needed, &needed, &returned);
  if (!ok) ZanSetErrnoFromLastError();
  auto* records = reinterpret_cast<PRINTER_INFO_2A*>(buffer);
  for (DWORD i = 0; ok && i < returned; ++i) {
    const PRINTER_INFO_2A& r = records[i];
    out->push_back(Printer{r.pPrinterName ? r.pPrinterName : "", r.pPortName ? r.pPortName : "", r.StartTime,
                           r.UntilTime, r.cJobs});
  }
  ZanFree(buffer);
  return ok;
}

bool find_printer(const char* name, Printer* out) {
  std::string wanted = name ? name : "";
  for (char& c : wanted)
    if (c == '/') c = '\\';
  std::vector<Printer> printers;
  if (!enumerate(&printers)) return false;
  for (const Printer& p : printers) {
    if (strcasecmp(p.name.c_str(), wanted.c_str()) == 0) {
      *out = p;
      return true;
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  ZanSetErrnoFromLastError();
  return false;
}

bool first_printer(Printer* out) {
  std::vector<Printer> printers;
  if (!enumerate(&printers)) return false;
  *out = printers.front();
  return true;
}

// The printer of a path: the one remembered for it, else looked up (its
// UNC name, or the first printer for "/dev/lp...").
bool printer_for(const char* path, Printer* out) {
  if (take_remembered(path, out)) return true;
  return is_unc(path) ? find_printer(path, out) : first_printer(out);
}

bool print_spool(const char* printer, HANDLE file) {
  HANDLE h = nullptr;
  if (!OpenPrinterA(printer, &h, nullptr)) {
    ZanSetErrnoFromLastError();
    return false;
  }
  FlushFileBuffers(file);
  SetFilePointer(file, 0, nullptr, FILE_BEGIN);
  DOC_INFO_1A doc{const_cast<char*>("Raw LP"), nullptr, const_cast<char*>("RAW")};
  bool ok = StartDocPrinterA(h, 1, reinterpret_cast<BYTE*>(&doc)) != 0;
  char chunk[kChunk];
  char last = 0;
  uint64_t total = 0;
  while (ok) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    DWORD written = 0;
    ok = WritePrinter(h, chunk, got, &written) && written == got;
    last = chunk[got - 1];
    total += got;
  }
  // A job that does not end a page gets one form feed.
  if (ok && total > 0 && last != kFormFeed) {
    DWORD written = 0;
    ok = WritePrinter(h, &kFormFeed, 1, &written) && written == 1;
  }
  if (ok) ok = EndDocPrinter(h);
  DWORD error = GetLastError();
  ClosePrinter(h);
  if (!ok) {
    SetLastError(error);
    ZanSetErrnoFromLastError();
  }
  return ok;
}

// The number just before the port's ':' ("LPT1:" gives 1).
uint32_t port_number(const std::string& port) {
  size_t colon = port.find(':');
  if (colon == std::string::npos || colon == 0) return 0;
  size_t start = colon;
  while (start > 0 && port[start - 1] >= '0' && port[start - 1] <= '9' && colon - start < 9) --start;
  return start == colon ? 0 : static_cast<uint32_t>(strtoul(port.substr(start, colon - start).c_str(), nullptr, 10));
}

void printer_status(const Printer& p, ZanStatRecord* st) {
  uint32_t today = now() / 86400 * 86400;
  fill_common(st, 0xa092, port_number(p.port));
  st->ino = p.start_time;
  st->nlink = p.jobs;
  st->mtime = st->ctime = today + p.start_time % 1440 * 60;
  st->atime = today + p.until_time % 1440 * 60;
  st->blksize = 512;
}

int lp_claim(const char* path) { return ZanIsPrinterPath(path); }

int lp_open(const char* path, int flags, int) {
  Printer p;
  if (!printer_for(path, &p)) return -1;
  if ((flags & kOpenAccessMask) != kOpenWriteOnly) return fail(ZAN_EINVAL);
  return open_temporary("Lp", g_printer_slot, kOpenReadWrite | kOpenText, p.name.c_str());
}

int lp_write(int fd, const void* buffer, unsigned count) {
  return as_disk(fd, g_printer_slot, [&] { return ZanWriteFile(fd, buffer, count); });
}

int lp_close(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  if (!retype(fd, kTypeDisk)) return -1;
  e.path[sizeof e.path - 1] = '\0';
  bool printed = ZanPrintSpoolFile(e.path, ZanHandleOf(e.handle)) != 0;
  int error = ZanQueryErrno();
  zan_close(fd);
  if (printed) return 0;
  return fail(error);
}

int lp_stat(const char* path, void* status) {
  if (!writable_status(status)) return fail(ZAN_EFAULT);
  Printer p;
  if (!printer_for(path, &p)) return -1;
  printer_status(p, static_cast<ZanStatRecord*>(status));
  return 0;
}

int lp_fstat(int fd, void* status) {
  t_remembered = Remembered{};
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  if (!writable_status(status)) return fail(ZAN_EFAULT);
  e.path[sizeof e.path - 1] = '\0';
  Printer p;
  if (!find_printer(e.path, &p)) return -1;
  printer_status(p, static_cast<ZanStatRecord*>(status));
  return 0;
}

int lp_access(const char* path, int amode) {
  if (amode & 5) {
    t_remembered = Remembered{};
    return fail(ZAN_EACCES);
  }
  Printer p;
  return printer_for(path, &p) ? 0 : -1;
}

// ---- DDE conversations ----

ZAN_CRITICAL_SECTION g_dde_cs;
DWORD g_dde_instance = 0;
bool g_dde_ready = false;
std::vector<HCONV> g_conversations;

HDDEDATA dde_client_callback(UINT, UINT, HCONV, HSZ, HSZ, HDDEDATA, ULONG_PTR, ULONG_PTR) { return nullptr; }

bool dde_ready() {
  ZanEnterCriticalSection(&g_dde_cs);
  if (!g_dde_ready) {
    DWORD instance = 0;
    if (DdeInitializeA(&instance, dde_client_callback, CBF_FAIL_ALLSVRXACTIONS, 0) == DMLERR_NO_ERROR) {
      g_dde_instance = instance;
      g_dde_ready = true;
    }
  }
  bool ready = g_dde_ready;
  ZanLeaveCriticalSection(&g_dde_cs);
  if (!ready) ZanSetErrnoFromLastError();
  return ready;
}

uint32_t keep_conversation(HCONV c) {
  ZanEnterCriticalSection(&g_dde_cs);
  size_t i = 0;
  while (i < g_conversations.size() && g_conversations[i]) ++i;
  uint32_t value = 0;
  if (i < kMaxConversations) {
    if (i == g_conversations.size()) g_conversations.push_back(nullptr);
    g_conversations[i] = c;
    value = kConversationTag | static_cast<uint32_t>(i);
  }
  ZanLeaveCriticalSection(&g_dde_cs);
  return value;
}

// The conversation of an entry's handle word (taken out of the table with
// forget), null when it names none.
HCONV conversation_of(uint32_t value, bool forget = false) {
  if ((value & ~0xFFFFu) != kConversationTag) return nullptr;
  size_t i = value & 0xFFFFu;
  ZanEnterCriticalSection(&g_dde_cs);
  HCONV c = i < g_conversations.size() ? g_conversations[i] : nullptr;
  if (c && forget) g_conversations[i] = nullptr;
  ZanLeaveCriticalSection(&g_dde_cs);
  return c;
}

int dde_claim(const char* path) { return is_dde(path) ? 1 : 0; }

int dde_open(const char* path, int flags, int) {
  if (!dde_ready()) return -1;
  if (!is_dde(path)) return fail(ZAN_EINVAL);
  if ((flags & kOpenAccessMask) != kOpenWriteOnly) return fail(ZAN_ENOSYS);
  std::string rest = path + 9;
  std::vector<std::string> words;
  size_t at = 0;
  while (words.size() < 2) {
    size_t slash = rest.find('/', at);
    if (slash == std::string::npos) break;
    words.push_back(rest.substr(at, slash - at));
    at = slash + 1;
  }
  words.push_back(rest.substr(at));
  // HOST/SERVICE/TOPIC or SERVICE/TOPIC; the host is not used.
  if (words.size() == 3) words.erase(words.begin());
  if (words.size() != 2 || words[0].empty() || words[1].empty()) return fail(ZAN_EINVAL);
  int fd = ZanAllocateFmapEntry();
  if (fd < 0) return fail(ZAN_EMFILE);
  HSZ service = DdeCreateStringHandleA(g_dde_instance, words[0].c_str(), CP_WINANSI);
  HSZ topic = DdeCreateStringHandleA(g_dde_instance, words[1].c_str(), CP_WINANSI);
  HCONV c = service && topic ? DdeConnect(g_dde_instance, service, topic, nullptr) : nullptr;
  DWORD error = GetLastError();
  if (service) DdeFreeStringHandle(g_dde_instance, service);
  if (topic) DdeFreeStringHandle(g_dde_instance, topic);
  uint32_t value = c ? keep_conversation(c) : 0;
  ZAN_FILE_MAP e;
  if (!value || !ZanGetFmapEntry(fd, 1, &e)) {
    if (c) {
      conversation_of(value, true);
      DdeDisconnect(c);
    }
    ZanFreeFmapEntry(fd);
    if (!c) {
      SetLastError(error);
      return fail_from_last_error();
    }
    return fail(ZAN_EMFILE);
  }
  e.type = static_cast<uint32_t>(g_dde_slot);
  e.handle = value;
  e.AtEof = 0;
  e.fd_flags = kFdCloseOnExec;
  e.fl_values = kOpenWriteOnly;
  e.path[0] = '\0';
  e.atime = e.ctime = e.mtime = now();
  e.async_handle = kNoHandle;
  ZanSetFmapEntry(fd, &e);
  return fd;
}

int dde_write(int fd, const void* buffer, unsigned count) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EINVAL);
  HCONV c = conversation_of(e.handle);
  if (!c) return fail(ZAN_EINVAL);
  if (count > kDdeMaxData) return fail(ZAN_EIO);
  auto* copy = static_cast<BYTE*>(ZanMalloc(count + 1));
  if (!copy) return fail(ZAN_ENOMEM);
  memcpy(copy, buffer, count);
  copy[count] = '\0';
  HDDEDATA data = DdeCreateDataHandle(g_dde_instance, copy, count + 1, 0, nullptr, 0, 0);
  ZanFree(copy);
  DWORD result = 0;
  // A command the server did not acknowledge is an I/O error.
  if (!data || !DdeClientTransaction(static_cast<BYTE*>(data), 0xFFFFFFFFu, c, nullptr, 0, XTYP_EXECUTE,
                                     kDdeTimeoutMs, &result))
    return fail(ZAN_EIO);
  if (ZanGetFmapEntry(fd, 1, &e)) {
    e.mtime = now();
    ZanSetFmapEntry(fd, &e);
  }
  return static_cast<int>(count);
}

int dde_read(int, void*, unsigned) { return fail(ZAN_ENOSYS); }

int dde_close(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EINVAL);
  if (HCONV c = conversation_of(e.handle, true)) DdeDisconnect(c);
  return ZanFreeFmapEntry(fd) ? 0 : -1;
}

int dde_unlink(const char*) { return fail(ZAN_EINVAL); }

int dde_fstat(int fd, void* status) {
  ZAN_FILE_MAP e;
  if (!ZanCachedEntry(fd, &e)) return fail(ZAN_EBADF);
  if (!writable_status(status)) return fail(ZAN_EFAULT);
  fill_common(static_cast<ZanStatRecord*>(status), 0x21b6, static_cast<uint32_t>(g_dde_slot));
  return 0;
}

int dde_stat(const char* path, void* status) {
  int fd = dde_open(path, kOpenWriteOnly, 0);
  if (fd < 0) return fail(ZAN_ENOENT);
  int r = dde_fstat(fd, status);
  int error = ZanQueryErrno();
  dde_close(fd);
  ZanSetErrno(error);
  return r;
}

int dde_access(const char* path, int amode) {
  if (amode & 5) return fail(ZAN_EACCES);
  int fd = dde_open(path, kOpenWriteOnly, 0);
  if (fd < 0) return fail(ZAN_ENOENT);
  dde_close(fd);
  return 0;
}

void dde_shutdown() {
  if (g_dde_ready) DdeUninitialize(g_dde_instance);
  g_dde_ready = false;
  ZanDeRegisterFileType(g_dde_slot);
}

}  // namespace

int ZanRegisterDeviceTypes() {
  ZanInitializeCriticalSection(&g_dde_cs);
  int ok = 1;
  ZanFileTypeOperations clip{};
  snprintf(clip.name, sizeof clip.name, "%s", "Clipboard");
  clip.claim = clip_claim;
  clip.open = clip_open;
  clip.close = clip_close;
  clip.read = clip_read;
  clip.write = clip_write;
  clip.unlink = clip_unlink;
  clip.stat = clip_stat;
  clip.fstat = clip_fstat;
  clip.access = clip_access;
  int t = ZanRegisterOwnFileType(&clip, sizeof clip);
  if (t < 0) ok = 0;
  else g_clipboard_slot = t;

  ZanFileTypeOperations lp{};
  snprintf(lp.name, sizeof lp.name, "%s", "Printer");
  lp.claim = lp_claim;
  lp.open = lp_open;
  lp.close = lp_close;
  lp.write = lp_write;
  lp.stat = lp_stat;
  lp.fstat = lp_fstat;
  lp.access = lp_access;
  t = ZanRegisterOwnFileType(&lp, sizeof lp);
  if (t < 0) ok = 0;
  else g_printer_slot = t;

  // The DDE type's registration is not checked: without it, DDE names are
  // ordinary paths.
  ZanFileTypeOperations dde{};
  snprintf(dde.name, sizeof dde.name, "%s", "DDE transaction");
  dde.claim = dde_claim;
  dde.open = dde_open;
  dde.close = dde_close;
  dde.read = dde_read;
  dde.write = dde_write;
  dde.unlink = dde_unlink;
  dde.stat = dde_stat;
  dde.fstat = dde_fstat;
  dde.access = dde_access;
  dde.process_shutdown = dde_shutdown;
  t = ZanRegisterOwnFileType(&dde, sizeof dde);
  if (t >= 0) g_dde_slot = t;
  return ok;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanIsPrinterPath(const char* path) {
  if (!path) return 0;
  if (!is_unc(path)) {
    t_remembered = Remembered{};
    return strncmp(path, "/dev/lp", 7) == 0 ? 1 : 0;
  }
  if (t_remembered.valid && t_remembered.path == path) return 1;
  return ZanFindPrinter(path) ? 1 : 0;
}

int ZanFindPrinter(const char* name) {
  t_remembered = Remembered{};
  Printer p;
  if (!find_printer(name, &p)) return 0;
  remember(name, p);
  return 1;
}

int ZanFirstPrinter(void) {
  t_remembered = Remembered{};
  Printer p;
  if (!first_printer(&p)) return 0;
  remember("", p);
  return 1;
}

int ZanPrintSpoolFile(const char* printer, void* file) {
  if (!printer || !file) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  return print_spool(printer, file) ? 1 : 0;
}

int ZanIsComPortName(const char* path) {
  if (!path || strncmp(path, "/dev/com/", 9) != 0) return 0;
  // The port number is the decimal number the rest begins with.
  const char* p = path + 9;
  long n = 0;
  while (*p >= '0' && *p <= '9' && n < 1000000) n = n * 10 + (*p++ - '0');
  return n >= 1 ? 1 : 0;
}

}  // extern "C"
