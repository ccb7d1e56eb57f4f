// Exec and spawn. One engine starts every new program: the spawn family
// (ZanForkExec*) starts it as a child and returns its pid; the exec family
// replaces the caller's image. Exec keeps the host process: the new image
// keeps the pid, the slot, the descriptors that are not close-on-exec, the
// ids, group, umask, mask, pending and ignored signals and the alarm's
// rest; its handlers are back to default. The child list and the start pid
// cross through the transfer zone.
//
// Arguments reach the program as given: the command line the families
// build quotes them so that the splitting rule gives back each argument,
// backslashes before a quote (and at the end of a quoted argument) doubled.
// An interpreter script is started as its interpreter, found through path
// translation, with its option, the script and the remaining arguments as
// one vector; never through a shell.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_env.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/process/exception.h"
#include "platform/process/hostsignals.h"
#include "platform/process/image.h"
#include "platform/files/file.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/files/pipe.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"
#include "platform/files/volume.h"

extern char** environ;

namespace ostrel::zan {
namespace {

constexpr DWORD kEventExecFailed = 0xC0000FEF;
constexpr int kScriptLevels = 4;
constexpr size_t kMaxPath = 260;
constexpr size_t kScriptLine = 260;
// The library every program over the runtime needs; a program without it
// is a host program.
constexpr char kRuntimeLibrary[] = "libzanc.so";

constexpr int kModeList = 0x1, kModeListEnv = 0x2, kModeListPath = 0x4, kModeVector = 0x8, kModeVectorEnv = 0x10,
              kModeVectorPath = 0x20, kModeSpawn = 0x100;

bool has_separator(const char* p) { return strchr(p, '/') || strchr(p, '\\'); }

bool is_file(const std::string& win32) {
  DWORD a = GetFileAttributesA(win32.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// Step 3: the first element of the list that holds name as a file (not a
// directory); with suffixed searching the list once more with ".exe".
bool search(const std::string& name, const std::string& list, std::string* found) {
  bool absolute = name.size() > 2 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' && name[2] == '\\';
  if (absolute || name[0] == '\\') {
    if (is_file(name)) {
      *found = name;
      return true;
    }
  }
  for (int pass = 0; pass < (ZanConfValue(5) ? 2 : 1); ++pass) {
    std::string wanted = pass ? name + ".exe" : name;
    if (!absolute && name[0] != '\\') {
      size_t at = 0;
      while (at <= list.size()) {
        size_t end = list.find(';', at);
        if (end == std::string::npos) end = list.size();
        std::string dir = list.substr(at, end - at);
        at = end + 1;
        size_t lead = dir.find_first_not_of(' ');
        if (lead == std::string::npos) continue;
        dir = dir.substr(lead);
        std::string candidate = dir + (dir.back() == '\\' ? "" : "\\") + wanted;
        if (is_file(candidate)) {
          *found = candidate;
          return true;
        }
      }
    } else if (pass && is_file(wanted)) {
      *found = wanted;
      return true;
    }
  }
  return false;
}

// Step 4: "#!interpreter option" of a found file; false when it is none.
bool read_script_line(const std::string& win32, std::string* interpreter, std::string* option) {
  HANDLE f = CreateFileA(win32.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char line[kScriptLine + 3] = {};
  DWORD n = 0;
  BOOL ok = ReadFile(f, line, sizeof line - 1, &n, nullptr);
  CloseHandle(f);
  if (!ok || n < 2 || line[0] != '#' || line[1] != '!') return false;
  line[n] = 0;
  char* end = strchr(line, '\n');
  if (end) *end = 0;
  char* p = line + 2;
  while (*p == ' ' || *p == '\t') ++p;
  char* word_end = p;
  while (*word_end && *word_end != ' ' && *word_end != '\t' && *word_end != '\r') ++word_end;
  *interpreter = std::string(p, word_end);
  p = word_end;
  while (*p == ' ' || *p == '\t') ++p;
  std::string rest = p;
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.pop_back();
  *option = rest;
  return !interpreter->empty();
}

// A host program's PATH: the program's own list as host paths, then the
// host's directories that the first program of the tree was started with
// (ZAN_HOST_PATH) and the list lacks. Those lie outside the drive when
// its root is not "/", so a program cannot name them, yet the host
// programs it starts (the shell of system(), and the commands that shell
// runs) find the host's commands there.
std::string host_search_path(const std::string& converted, char* const* envp) {
  const char* host_path = nullptr;
  for (char* const* e = envp; e && *e; ++e)
    if (strncmp(*e, "ZAN_HOST_PATH=", 14) == 0) host_path = *e + 14;
  if (!host_path) return converted;
  std::string result = converted;
  std::string list = ":" + converted + ":";
  std::string element;
  for (const char* p = host_path;; ++p) {
    if (*p != ':' && *p != '\0') {
      element += *p;
      continue;
    }
    if (!element.empty() && list.find(":" + element + ":") == std::string::npos) {
      if (!result.empty()) result += ':';
      result += element;
      list += element + ":";
    }
    element.clear();
    if (*p == '\0') break;
  }
  return result;
}

// The child's environment block: the array's entries (the path variables
// as host paths; a host program's PATH with the host's directories) and
// the hand-over variables, unless the array holds the same string.
std::string environment_block(char* const* envp, int parent_slot, int child_slot, int console, bool host_child) {
  std::string block;
  std::vector<std::string> hand_over = {"ZAN_PPID=" + std::to_string(parent_slot),
                                        "ZAN_PID=" + std::to_string(child_slot),
                                        "ZAN_CID=" + std::to_string(console)};
  std::vector<bool> present(hand_over.size(), false);
  for (char* const* e = envp; e && *e; ++e) {
    // A hand-over variable of another value (left from the caller's own
    // start) does not pass.
    bool stale = false;
    for (size_t i = 0; i < hand_over.size(); ++i) {
      std::string name = hand_over[i].substr(0, hand_over[i].find('=') + 1);
      if (strncmp(*e, name.c_str(), name.size()) == 0) {
        if (hand_over[i] == *e) present[i] = true;
        else stale = true;
      }
    }
    if (stale) continue;
    // Native children read host paths.
    std::string host;
    if (!ZanEnvironmentValueToHost(*e, &host)) host = *e;
    if (host_child && host.rfind("PATH=", 0) == 0) host = "PATH=" + host_search_path(host.substr(5), envp);
    block += host;
    block += '\0';
  }
  for (size_t i = 0; i < hand_over.size(); ++i)
    if (!present[i]) {
      block += hand_over[i];
      block += '\0';
    }
  block += '\0';
  return block;
}

// An exec's environment block with the files whose record locks the new
// image releases (zan_fd.h); an entry of that name the caller left in the
// array does not pass.
std::string with_exec_unlock(const std::string& block) {
  std::string name = std::string(kExecUnlockVariable) + "=";
  std::string out;
  for (size_t at = 0; at < block.size() && block[at];) {
    size_t end = block.find('\0', at);
    if (block.compare(at, name.size(), name) != 0) out.append(block, at, end - at + 1);
    at = end + 1;
  }
  std::string entry = ZanExecUnlockEntry();
  if (!entry.empty()) {
    out += entry;
    out += '\0';
  }
  out += '\0';
  return out;
}

// Whether the interpreter a script names is a host program: a file that
// does not need the runtime's library.
bool host_interpreter(const std::string& interpreter) {
  char win32[kMaxPath + 8];
  if (interpreter.size() > kMaxPath || !ZanPathToWin32(interpreter.c_str(), win32, 0) || !is_file(win32)) return false;
  return !program_needs_library(map_path(win32).c_str(), kRuntimeLibrary);
}

// Whether the interpreter of a script names the calling program itself:
// both names in Win32 form, the same.
bool is_own_program(const std::string& interpreter) {
  char own[kMaxPath + 8];
  DWORD n = GetModuleFileNameA(nullptr, own, sizeof own);
  if (n == 0 || n >= sizeof own) return false;
  char own_win32[kMaxPath + 8], wanted_win32[kMaxPath + 8];
  if (strlen(own) > kMaxPath || interpreter.size() > kMaxPath) return false;
  if (!ZanPathToWin32(own, own_win32, 0) || !ZanPathToWin32(interpreter.c_str(), wanted_win32, 0)) return false;
  return strcmp(own_win32, wanted_win32) == 0;
}

int own_console_id() {
  if (g_slot < 0) return static_cast<int>(g_pid);
  return ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].ConsoleId;
}

// What a host program gets of this process's handles: the descriptors
// that are not close-on-exec, each at its own number (from 3 in a start,
// whose standard descriptors come apart), as a native exec passes them on.
// Nothing else that is inheritable goes with it: neither the handles at
// their numbers here (a copy of the terminal, say, that a daemon which
// redirects its standard descriptors and becomes another user would keep)
// nor the console's data pipe, as only programs over the runtime speak to
// the console server.
std::vector<PlacedHandle> host_placements(int first) {
  std::vector<PlacedHandle> placed;
  for (int fd = first; fd < ZanMaxFmapUsed(); ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanCachedEntry(fd, &e) || (e.fd_flags & kFdCloseOnExec) || e.handle == kNoHandle ||
        (e.handle & kRemoteHandle))
      continue;
    placed.push_back({handle_from_value(e.handle), fd});
  }
  return placed;
}

int fail_event(const char* path, int e) {
  ZAN_LOG_EVENT(kEventExecFailed, kLogString, path ? path : "(null)", kLogInt, e, kLogInt, static_cast<int>(g_pid));
  ZanSetErrno(e);
  return -1;
}

// Replaces this image: close-on-exec descriptors closed, the slot marked
// for the new image, the child list handed over, then the exec. Returns
// only on failure, everything given back.
int replace_image(const std::string& found, const std::vector<std::string>& argv, char* const* envp,
                  const char* shown_path) {
  // Host signals from here on meet the new image's actions: once the slot
  // shows a host program, kill sends them.
  host_signals_exec_begin();
  uint32_t mask = 0, pending = 0;
  zan_sigprocmask(1, nullptr, &mask);
  zan_sigpending(&pending);
  unsigned left = zan_alarm(0);
  std::string host = map_path(found);
  bool host_program = !program_needs_library(host.c_str(), kRuntimeLibrary);
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  _PROCESS_TABLE& e = s->ProcessTable[g_slot];
  uint32_t saved_flags = e.flags, saved_raise = e.Raise, saved_stack = e.StackSize;
  // The new image (a host program's, or one whose start writes a record
  // before it marks the slot again) owes the parent no mark.
  e.flags = (e.flags & ~(kFlagForked | kFlagExeced | kFlagNoExitRecord)) | kFlagExeced;
  // A host program never takes the slot over; its signals go to it as
  // host signals.
  if (host_program) e.flags |= kFlagHostImage;
  e.StackSize = static_cast<uint32_t>(g_pid);
  e.signal_mask = mask;
  e.signals_pending = pending;
  e.alarm_left = left;
  // Taken without a raise routine: the new image's attach takes it over,
  // with no tree pipe to close (the process stays the same).
  e.Raise = 1;
  uint32_t saved_tree_pipe = e.ProcessTreePipe;
  e.ProcessTreePipe = 0;
  ZanReleaseSharedMemoryAccess();
  // The close-on-exec descriptors stay open until the exec itself: their
  // handles are not inherited, so the host closes them as the new image
  // starts (a parent that waits for a pipe's end finds the slot marked
  // already), and a failed exec leaves them open, as natively. A new image
  // over the runtime drops their entries at its start.
  ZanHandChildrenToExec();
  std::string block = environment_block(envp, g_slot, g_slot, own_console_id(), host_program);
  if (!host_program) block = with_exec_unlock(block);
  ZanSetSharedMemoryInheritance(false);
  // A host program ends none of the holds this image leaves (of the shared
  // section among them, whose memory it does not keep): they end once it
  // has replaced this image, so that the next program finds the objects as
  // if this process had ended.
  std::vector<PlacedHandle> placed = host_program ? host_placements(0) : std::vector<PlacedHandle>();
  process_exec(host.c_str(), argv, block.c_str(), host_program ? ZanHostIgnoredSignals() : 0, host_program,
               host_program ? &placed : nullptr);
  int error = ZanWinErrToPosixCode(GetLastError());
  ZanSetSharedMemoryInheritance(true);
  s = ZanRequestSharedMemoryAccess();
  e.flags = saved_flags;
  e.StackSize = saved_stack;
  e.Raise = saved_raise;
  e.ProcessTreePipe = saved_tree_pipe;
  ZanReleaseSharedMemoryAccess();
  ZanResumeChildWatchers();
  host_signals_exec_end();
  if (left) zan_alarm(left);
  return fail_event(shown_path, error);
}

int spawn(const std::string& found, const std::string& command_line, char* const* envp, bool forked,
          const char* shown_path) {
  // A slot for the child, under a stand-in pid until its own is known.
  int taken_over = 0;
  int placeholder = -static_cast<int>(g_pid);
  int slot = ZanAllocateProcessTableEntry(placeholder, own_console_id(), &taken_over, 1, 0, kFreshSlot);
  if (slot < 0 || taken_over) return fail_event(shown_path, ZAN_EPROCLIM);
  // A host program starts with the signals this process ignores ignored,
  // and finds the host's commands.
  bool host_program = !forked && !program_needs_library(map_path(found).c_str(), kRuntimeLibrary);
  std::string block = environment_block(envp, g_slot, slot, own_console_id(), host_program);
  STARTUPINFOA si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = static_cast<HANDLE>(ZanFdToHandle(0));
  si.hStdOutput = static_cast<HANDLE>(ZanFdToHandle(1));
  si.hStdError = static_cast<HANDLE>(ZanFdToHandle(2));
  for (HANDLE* h : {&si.hStdInput, &si.hStdOutput, &si.hStdError})
    if (*h == INVALID_HANDLE_VALUE) *h = nullptr;
  std::vector<char> line(command_line.begin(), command_line.end());
  line.push_back('\0');
  // The process-tree pipe: the child inherits the write end until it takes
  // its slot over (the slot names it, and the take-over closes it), the
  // kernel service holds the read end; the pipe breaks when the child has
  // attached or is gone. A fork child has none.
  HANDLE tree_read = nullptr, tree_write = nullptr;
  if (!forked) {
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    if (!CreatePipe(&tree_read, &tree_write, &sa, 512)) {
      int error = ZanWinErrToPosixCode(GetLastError());
      ZanReleaseProcessTableEntry(slot, placeholder);
      return fail_event(shown_path, error);
    }
    SetHandleInformation(tree_read, HANDLE_FLAG_INHERIT, 0);
  }
  auto close_tree_pipe = [&] {
    if (tree_read) CloseHandle(tree_read);
    if (tree_write) CloseHandle(tree_write);
  };
  ProcessStartExtras extras;
  extras.inherit_handles = true;
  extras.environment = block.data();
  extras.ignored_signals = host_program ? ZanHostIgnoredSignals() : 0;
  std::vector<PlacedHandle> placed = host_program ? host_placements(3) : std::vector<PlacedHandle>();
  if (host_program) {
    // A host program holds its tree pipe's end as any child does, at its
    // number here unless a descriptor stands there, else above them all.
    int at = handle_fd_of(tree_write);
    for (const PlacedHandle& p : placed)
      if (p.fd == at) at = -1;
    if (at < 3) at = std::max(3, ZanMaxFmapUsed());
    placed.push_back({tree_write, at});
    extras.placed = &placed;
  }
  PROCESS_INFORMATION pi = {};
  if (!process_create_line(nullptr, found.c_str(), line.data(), CREATE_SUSPENDED, nullptr, &si, &pi, &extras)) {
    int error = ZanWinErrToPosixCode(GetLastError());
    close_tree_pipe();
    ZanReleaseProcessTableEntry(slot, placeholder);
    return fail_event(shown_path, error);
  }
  int pid = static_cast<int>(pi.dwProcessId);
  ZanAddChild(slot, pi.hProcess, pid, forked ? 1 : 0, 0, tree_read, tree_write);
  close_tree_pipe();
  if (host_program) {
    _SHARED_MEMORY* shared = ZanRequestSharedMemoryAccess();
    if (shared->ProcessTable[slot].pid == pid) shared->ProcessTable[slot].flags |= kFlagHostImage;
    ZanReleaseSharedMemoryAccess();
  }
  DWORD resumed = ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  if (resumed == 0xFFFFFFFFu) {
    // The exec failed in the child, which ends with 127 and is reaped as
    // any child.
    return fail_event(shown_path, ZanWinErrToPosixCode(GetLastError()));
  }
  return pid;
}

int engine(int mode, const char* path, const char* command_line, char* const* envp, int level) {
  // 1: the path.
  if (!path || IsBadReadPtr(path, 1) || strnlen(path, kMaxPath + 1) > kMaxPath) return fail_event(nullptr, ZAN_EFAULT);
  std::string name = path;
  if (has_separator(path)) {
    char win32[kMaxPath + 8];
    if (ZanPathToWin32(path, win32, 0)) {
      name = win32;
    } else if (ZanQueryErrno() == ZAN_ENAMETOOLONG) {
      return fail_event(path, ZAN_ENAMETOOLONG);
    }
  }
  if (name.empty()) return fail_event(path, ZAN_ENOENT);
  // 2: the search list.
  std::string list = ".";
  if (mode & (kModeListPath | kModeVectorPath)) {
    const char* unix_path = getenv("PATH");
    if (unix_path) {
      std::vector<char> converted(strlen(unix_path) * 2 + 1);
      if (ZanPathListToWin32(unix_path, converted.data())) list = converted.data();
    }
  }
  // 3.
  std::string found;
  if (!search(name, list, &found)) return fail_event(path, ZAN_ENOENT);
  std::vector<std::string> argv = split_command_line(command_line);
  if (argv.empty()) argv.push_back(path);
  // 4: an interpreter script runs as its interpreter.
  std::string interpreter, option;
  if (read_script_line(found, &interpreter, &option)) {
    if (level >= kScriptLevels) return fail_event(path, ZAN_ENOEXEC);
    // A script of the calling program itself is started as it is. A script
    // is no program image, and its first line names a path of this system,
    // not of the host, so the host is never asked to run it: the start
    // fails with ENOEXEC and the caller, being its interpreter, reads the
    // script itself.
    if (is_own_program(interpreter)) return fail_event(path, ZAN_ENOEXEC);
    std::vector<std::string> args = {interpreter};
    if (!option.empty()) args.push_back(option);
    // A host interpreter (a shell of the host) opens the script by the
    // host's path; a program over the runtime by the system's.
    args.push_back(host_interpreter(interpreter) ? map_path(found) : std::string(path));
    args.insert(args.end(), argv.begin() + 1, argv.end());
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    pointers.push_back(nullptr);
    char* line = ZanBuildCommandLine(pointers.data());
    if (!line) return fail_event(path, ZAN_ENOMEM);
    int r = engine(mode & ~(kModeListPath | kModeVectorPath), interpreter.c_str(), line, envp, level + 1);
    ZanFree(line);
    return r;
  }
  char* const* env = envp ? envp : environ;
  if (mode & kModeSpawn) return spawn(found, command_line, env, mode == kModeSpawn, path);
  return replace_image(found, argv, env, path);
}

// The list forms' arguments up to the null, and the environment after it.
std::vector<const char*> list_arguments(const char* first, va_list args, char* const** envp) {
  std::vector<const char*> v;
  for (const char* a = first; a; a = va_arg(args, const char*)) v.push_back(a);
  v.push_back(nullptr);
  if (envp) *envp = va_arg(args, char* const*);
  return v;
}

int run(int mode, const char* path, const char* const* argv, char* const* envp) {
  // An exec inside a vfork child starts the program as a child and ends
  // the vfork child with its pid.
  bool vfork_exec = !(mode & kModeSpawn) && ZanIsInVfork();
  if (vfork_exec) mode |= kModeSpawn;
  char* line = ZanBuildCommandLine(argv);
  if (!line) {
    ZanSetErrno(ZAN_ENOMEM);
    return -1;
  }
  int r = ZanExecEngine(mode, path, line, envp);
  int e = ZanQueryErrno();
  ZanFree(line);
  if (vfork_exec && r > 0) ZanEndVforkChild(r);
  ZanSetErrno(e);
  return vfork_exec ? -1 : r;
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

char* ZanBuildCommandLine(const char* const* argv) {
  std::string line;
  for (int i = 0; argv && argv[i]; ++i) {
    const char* a = argv[i];
    if (i) line += ' ';
    bool quote = *a == '\0' || strpbrk(a, " \t") != nullptr;
    if (i == 0 && !quote && !strchr(a, '"')) {
      line += a;
      continue;
    }
    if (quote) line += '"';
    size_t backslashes = 0;
    for (const char* p = a; *p; ++p) {
      if (*p == '\\') {
        ++backslashes;
        continue;
      }
      if (*p == '"') {
        line.append(backslashes * 2 + 1, '\\');
        line += '"';
      } else {
        line.append(backslashes, '\\');
        line += *p;
      }
      backslashes = 0;
    }
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line += '"';
  }
  auto* out = static_cast<char*>(ZanMalloc(line.size() + 1));
  if (out) memcpy(out, line.c_str(), line.size() + 1);
  return out;
}

int ZanExecEngine(int mode, const char* path, const char* command_line, char* const* envp) {
  return engine(mode, path, command_line, envp, 0);
}

int ZanPathListToWin32(const char* list, char* out) {
  if (!list || IsBadReadPtr(list, 1) || strnlen(list, 4097) > 4096) {
    ZanSetErrno(ZAN_EFAULT);
    return 0;
  }
  size_t n = strlen(list);
  if (!out || IsBadWritePtr(out, n * 2 + 1)) {
    ZanSetErrno(ZAN_EFAULT);
    return 0;
  }
  std::string result;
  std::string element;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && list[i] != ':' && list[i] != ';') {
      element += list[i];
      continue;
    }
    if (!result.empty() || i > element.size()) result += ';';
    if (!element.empty()) {
      char converted[kMaxPath * 2];
      if (ZanPathElementToWin32(element.c_str(), converted)) result += converted;
      else result += element;
    }
    element.clear();
  }
  if (result.size() > n * 2) {
    ZanSetErrno(ZAN_ENOMEM);
    return 0;
  }
  memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}

int ZanPathListToUnix(const char* list, char* out) {
  if (!list || IsBadReadPtr(list, 1) || strnlen(list, 4097) > 4096) {
    ZanSetErrno(ZAN_EFAULT);
    return 0;
  }
  size_t n = strlen(list);
  if (!out || IsBadWritePtr(out, n + 1)) {
    ZanSetErrno(ZAN_EFAULT);
    return 0;
  }
  std::string result;
  std::string element;
  for (size_t i = 0; i <= n; ++i) {
    if (i < n && list[i] != ';') {
      element += list[i];
      continue;
    }
    if (!result.empty() || i > element.size()) result += ':';
    if (!element.empty()) {
      char converted[kMaxPath * 2];
      if (ZanPathElementToUnix(element.c_str(), converted)) result += converted;
      else result += element;
    }
    element.clear();
  }
  if (result.size() > n) {
    ZanSetErrno(ZAN_ENOMEM);
    return 0;
  }
  memcpy(out, result.c_str(), result.size() + 1);
  return 1;
}

// The exec family: returns only on failure.
int zan_execv(const char* path, char* const* argv) { return run(kModeVector, path, argv, nullptr); }
int zan_execve(const char* path, char* const* argv, char* const* envp) {
  return run(kModeVectorEnv, path, argv, envp);
}
int zan_execvp(const char* file, char* const* argv) { return run(kModeVectorPath, file, argv, nullptr); }
int zan_execvpe(const char* file, char* const* argv, char* const* envp) {
  return run(kModeVectorPath | kModeVectorEnv, file, argv, envp);
}
int zan_execl(const char* path, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  std::vector<const char*> v = list_arguments(arg, args, nullptr);
  va_end(args);
  return run(kModeList, path, v.data(), nullptr);
}
int zan_execle(const char* path, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  char* const* envp = nullptr;
  std::vector<const char*> v = list_arguments(arg, args, &envp);
  va_end(args);
  return run(kModeListEnv, path, v.data(), envp);
}
int zan_execlp(const char* file, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  std::vector<const char*> v = list_arguments(arg, args, nullptr);
  va_end(args);
  return run(kModeListPath, file, v.data(), nullptr);
}
int zan_execlpe(const char* file, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  char* const* envp = nullptr;
  std::vector<const char*> v = list_arguments(arg, args, &envp);
  va_end(args);
  return run(kModeListPath | kModeListEnv, file, v.data(), envp);
}

// The spawn family: the new pid or -1.
int ZanForkExecv(const char* path, char* const* argv) { return run(kModeSpawn | kModeVector, path, argv, nullptr); }
int ZanForkExecve(const char* path, char* const* argv, char* const* envp) {
  return run(kModeSpawn | kModeVectorEnv, path, argv, envp);
}
int ZanForkExecvp(const char* file, char* const* argv) {
  return run(kModeSpawn | kModeVectorPath, file, argv, nullptr);
}
int ZanForkExecvpe(const char* file, char* const* argv, char* const* envp) {
  return run(kModeSpawn | kModeVectorPath | kModeVectorEnv, file, argv, envp);
}
int ZanForkExecl(const char* path, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  std::vector<const char*> v = list_arguments(arg, args, nullptr);
  va_end(args);
  return run(kModeSpawn | kModeList, path, v.data(), nullptr);
}
int ZanForkExecle(const char* path, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  char* const* envp = nullptr;
  std::vector<const char*> v = list_arguments(arg, args, &envp);
  va_end(args);
  return run(kModeSpawn | kModeListEnv, path, v.data(), envp);
}
int ZanForkExeclp(const char* file, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  std::vector<const char*> v = list_arguments(arg, args, nullptr);
  va_end(args);
  return run(kModeSpawn | kModeListPath, file, v.data(), nullptr);
}
int ZanForkExeclpe(const char* file, const char* arg, ...) {
  va_list args;
  va_start(args, arg);
  char* const* envp = nullptr;
  std::vector<const char*> v = list_arguments(arg, args, &envp);
  va_end(args);
  return run(kModeSpawn | kModeListPath | kModeListEnv, file, v.data(), envp);
}
int _ZanForkExecv(const char* path, char* const* argv) { return ZanForkExecv(path, argv); }
int _ZanForkExecve(const char* path, char* const* argv, char* const* envp) { return ZanForkExecve(path, argv, envp); }
int _ZanForkExecvp(const char* file, char* const* argv) { return ZanForkExecvp(file, argv); }
int _ZanForkExecvpe(const char* file, char* const* argv, char* const* envp) {
  return ZanForkExecvpe(file, argv, envp);
}

// The list forms cannot pass their arguments on: the same code by a
// second name.
int _ZanForkExecl(const char* path, const char* arg, ...) __attribute__((alias("ZanForkExecl")));
int _ZanForkExecle(const char* path, const char* arg, ...) __attribute__((alias("ZanForkExecle")));
int _ZanForkExeclp(const char* file, const char* arg, ...) __attribute__((alias("ZanForkExeclp")));
int _ZanForkExeclpe(const char* file, const char* arg, ...) __attribute__((alias("ZanForkExeclpe")));

}  // extern "C"
