// Start-up: the library entry with its attach (DllBegin) and detach
// (DllEnd), and ZanPreMain, which the program's start stub calls with its
// start record and which ends in main and exit.
//
// On Linux the attach runs from the library's constructor (zan_entry.cc;
// the C library hands constructors the argument vector, which the argument
// expansion needs), the detach from the platform's ExitProcess, through which every
// runtime exit goes, or from the destructor when the process ends on the C
// library's own exit path; thread attach and detach from the platform's
// thread start and end.
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_flock.h"
#include "emulation/kernel/zan_msq.h"
#include "emulation/kernel/zan_panic.h"
#include "emulation/kernel/zan_sem.h"
#include "emulation/kernel/zan_shm.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
#include "emulation/runtime/zan_child.h"
#include "emulation/runtime/zan_env.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_longjmp.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_shmseg.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/forklock.h"
#include "platform/process/heap.h"
#include "platform/process/hostsignals.h"
#include "platform/process/inherit.h"
#include "platform/process/loader.h"
#include "platform/process/memcheck.h"
#include "platform/base/curdir.h"
#include "platform/base/decimal.h"
#include "platform/base/euid.h"
#include "platform/base/fpu.h"
#include "platform/base/paths.h"
#include "platform/base/procstat.h"
#include "platform/base/sysinfo.h"
#include "platform/base/system.h"
#include "platform/net/remote.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"
#include "platform/sync/sync.h"
#include "platform/system/regstore.h"

extern char** environ;

namespace ostrel::zan {

int g_slot = -1;
int g_inherited OSTREL_FORK_STATE = 0;
int g_took_over OSTREL_FORK_STATE = 0;
int g_behind_host = 0;
int g_umask = 022;
int g_thread_count = 1;
int g_main_running = 1;
int g_registered OSTREL_FORK_STATE = 0;
DWORD g_pid OSTREL_FORK_STATE = 0;

namespace {

constexpr int kProcessSlotLimit = 556;
// Warning: started in a host directory in no drive (the directory).
constexpr DWORD kEventStartedOffTheDrives = 0x80000BD4;

DWORD g_primary_thread OSTREL_FORK_STATE = 0;
int g_argc = 0;
char** g_argv = nullptr;
int g_attached = 0;
int g_detached OSTREL_FORK_STATE = 0;
bool g_from_exit_process OSTREL_FORK_STATE = false;
// The sweep of remote entries was left to the kernel service.
bool g_remote_sweep_left = false;

// Locations taken from the start record (carried; the C library's own
// variables are the program's here).
char*** g_environ_location = nullptr;
int* g_errno_location = nullptr;

// The argument expansion of globbing modes 1..3.
glob_t g_expansion;
bool g_expanded = false;

// The long-jump unblock delay, kept for the module that uses it.
unsigned g_longjmp_unblock_delay = 0;

// A table slot "%d" in 0..555 from the environment, else -1.
int env_slot(const char* name) {
  const char* text = getenv(name);
  if (!text) return -1;
  char buffer[21];
  snprintf(buffer, sizeof buffer, "%s", text);
  int v = -1;
  if (sscanf(buffer, "%d", &v) != 1 || v < 0 || v >= kProcessSlotLimit) return -1;
  return v;
}

unsigned env_delay(const char* name) {
  const char* text = getenv(name);
  return text ? static_cast<unsigned>(strtoul(text, nullptr, 10)) : 0;
}

// Called by the platform's loader notifications: a process detach from
// here comes from ExitProcess.
void library_routine(DWORD reason) {
  if (reason == DLL_PROCESS_DETACH) g_from_exit_process = true;
  ZanLibraryEntry(reason);
}

// A program started in a host directory that lies in no drive (outside
// the drive root and the drives beside it) starts in the current drive's
// root, host directory and all, so that a relative name means one file to
// the runtime and to the host programs it starts; one event names the
// directory it was started in. Started in a drive, it keeps its directory.
void start_in_a_drive() {
  std::string outside = host_directory_off_drives();
  if (outside.empty()) return;
  char root[] = {current_drive_letter(), ':', '\\', '\0'};
  if (SetCurrentDirectoryA(root)) ZAN_LOG_EVENT(kEventStartedOffTheDrives, kLogString, outside.c_str());
}

// Whether the process reaches the drive root's shared objects itself (as
// root or the root's owner): a process of another user reaches them
// through the kernel service, on connections of its own beside its
// registration's while that is outstanding.
bool reaches_objects_itself() {
  if (platform_geteuid() == 0) return true;
  struct stat st;
  const std::string& root = drive_root();
  return stat(root.empty() ? "/" : root.c_str(), &st) == 0 && st.st_uid == platform_geteuid();
}

// "MAJOR.MINOR.PATCH" read as "%u.%u.%u" reads it (each number as strtoul
// takes it, what follows the third ignored), without the C library's
// scanning or number parsing at every start.
int version_major(const char* version, bool* ok) {
  unsigned parts[3] = {0, 0, 0};
  const char* at = version;
  *ok = false;
  for (int i = 0; i < 3; ++i) {
    if (i > 0 && *at++ != '.') return static_cast<int>(parts[0]);
    unsigned long long v = 0;
    const char* end = read_decimal(at, &v);
    if (!end) return static_cast<int>(parts[0]);
    parts[i] = static_cast<unsigned>(v);
    at = end;
  }
  *ok = true;
  return static_cast<int>(parts[0]);
}

}  // namespace

void ZanForkChildIdentity() {
  g_pid = GetCurrentProcessId();
  g_primary_thread = GetCurrentThreadId();
  g_thread_count = 1;
}

bool ZanHasEmulatedParent() { return ZanQueryProcessTableEntry(static_cast<int>(getppid())) >= 0; }

int DllBegin() {
  // 1..2: event source, diagnostics, error mode, the platform.
  InitializeEventSource("Zantrix DLL");
  ZanReadDiagnostics();
  SetErrorMode(SEM_FAILCRITICALERRORS);
  if (GetVersion() & 0x80000000u) panic("This version of Zantrix requires a version of WIN32 running on NT");
  // Over a drive root of an ordinary user, the program is that user.
  if (!token_run_as_drive_owner()) panic("Unable to run as the owner of the drive root\n");
  // The rest of the attach changes no ids (the runtime's own changes would
  // refresh it): the object table's and folders' checks take the effective
  // user id asked here.
  EuidKept euid_kept;
  // 3: the own pid; the child list's transfer items (start pid, then the
  // list). The handles that the parent, or the image this one replaced,
  // passed on are taken under their values first.
  handle_adopt_inherited();
  g_pid = GetCurrentProcessId();
  // A process whose parent reserved no slot for it registers itself
  // whatever the rest of the start finds: its registration goes to the
  // kernel service now, and the service adds it while the start goes on
  // (the answer is read before main). Of another user than the drive
  // root's owner, it sends it where it did before, once the shared section
  // is made (which such a process asks the service for).
  ZanInitRpcBindingCS();
  bool registration_sent = false;
  if (env_slot("ZAN_PPID") < 0 && reaches_objects_itself()) {
    ZanSendRegistration();
    registration_sent = true;
  }
  ZanRegisterChildTransferItems();
  start_in_a_drive();
  // 4: process-local locks and the shared section. (The security, console,
  // blocking-socket and vfork objects join with their modules.)
  if (!ZanInitializeSecurityCriticalSection()) panic("Unable to initialize security critical section\n");
  // A program of another user than the drive root's owner keeps its objects
  // in the folder that the kernel service makes for its user, from the
  // first one on.
  ZanUseKernelBroker();
  if (!ZanInitSecurityMutex()) panic("Unable to initialize security mutex\n");
  // The IPC families attach with the section (the creator numbers their
  // pools); the semaphores, the message queues and the record locks at
  // their first use, as most programs use none of them.
  ZanRegisterSemFamily();
  ZanRegisterMsqFamily();
  ZanRegisterShmFamily();
  ZanRegisterFlockFamily();
  ZanAttachFamilyOnUse(kSemFamily);
  ZanAttachFamilyOnUse(kMsqFamily);
  ZanAttachFamilyOnUse(kFlockFamily);
  int created = 0;
  if (!ZanInitSharedMemory(&created)) panic("Shared memory failed to initialize\n");
  // 5: the hand-over variables.
  int parent_slot = env_slot("ZAN_PPID");
  int replace_slot = env_slot("ZAN_PID");
  std::string exec_unlock;
  if (const char* text = getenv(kExecUnlockVariable)) exec_unlock = text;
  int console_id = static_cast<int>(g_pid);
  if (const char* text = getenv("ZAN_CID")) {
    char buffer[21];
    snprintf(buffer, sizeof buffer, "%s", text);
    int v = -1;
    if (sscanf(buffer, "%d", &v) == 1 && v != -1) console_id = v;
  }
  // 6: the slot. The slot that a parent reserved for this pid, and named
  // in the hand-over, is inherited; any program may write a slot naming
  // this pid, so no other one is. One that a host program held (this
  // program its new image, or started by it) names descriptors that the
  // host program may have closed or replaced: the taking of the map checks
  // them.
  if (replace_slot >= 0) {
    const _PROCESS_TABLE& reserved = ZanRequestSharedMemoryAddress()->ProcessTable[replace_slot];
    if (reserved.Raise == 1 && reserved.pid == static_cast<int>(g_pid))
      g_behind_host = (reserved.flags & kFlagHostImage) != 0;
  }
  int taken_over = 0;
  g_slot = ZanAllocateProcessTableEntry(static_cast<int>(g_pid), console_id, &taken_over, 1, kFlagNoExitRecord,
                                        replace_slot >= 0 ? replace_slot : kNoPreparedSlot);
  if (g_slot < 0) panic("Zantrix process limit exceeded\n");
  OurProcessTableEntry = g_slot;
  if (parent_slot >= 0 && taken_over) {
    g_inherited = 1;
    g_umask = static_cast<int>(ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].ZanUmask);
  }
  if (!ZanInitSharedResources(created)) panic("IPC and File locking resources failed to initialize\n");
  if (replace_slot >= 0 && replace_slot != g_slot) {
    // The new image of an exec takes over the slot of the image it
    // replaces; the hand-over of the slot's state comes with exec.
    g_took_over = 1;
  }
  // 7. An exec image keeps the slot of the image it replaced.
  const _PROCESS_TABLE& own = ZanRequestSharedMemoryAddress()->ProcessTable[g_slot];
  bool exec_image = (own.flags & kFlagExeced) && own.StackSize == g_pid;
  if (g_inherited && g_slot == parent_slot && !exec_image)
    panic("DllBegin() %d: trying to share process table entry with parent\n", static_cast<int>(g_pid));
  // 9: the environment a program sees, in its own form, apart from the
  // process environment that the platform keeps from here on; less the
  // hand-over variables.
  environment_make_private();
  if (!ZanBuildEnvironment(false)) panic("Unable to initialize the environment\n");
  // (The array is the C library's environ now: a variable it lacks is in
  // neither environment, and a start from a host program has none of them.)
  for (const char* name : {"ZAN_PPID", "ZAN_PID", "ZAN_CID", kExecUnlockVariable})
    if (getenv(name)) zan_unsetenv(name);
  // 10: the kernel service; without it the process runs on unregistered.
  ZanBindKernel();
  if (!registration_sent && (!g_inherited || g_took_over)) ZanSendRegistration();
  // 11..12: descriptors and file types (a fresh map, or the one a parent
  // prepared); signals; the select threads' table.
  ZanInitSelectThreads();
  if (exec_image) {
    ZanDropCloseOnExecFds();
    ZanReleaseExecUnlockedFiles(exec_unlock.c_str());
  }
  if (!ZanInitFileIo(g_inherited)) return 0;
  // The signals' remote entry: the kernel service removes the socket a
  // process leaves when it ends, so a process it watches does not sweep
  // the directory of everyone's sockets at its start.
  g_remote_sweep_left = ZanRegistrationOutstanding();
  remote_entries_leave_sweep(g_remote_sweep_left);
  if (!ZanInitSignals(g_inherited != 0)) return 0;
  // The terminal: the server asks for the signal routine at registration.
  ZanConnectConsoleAtAttach();
  // A handled signal ends a wait for a message, a semaphore or a record
  // lock with EINTR.
  ZanSetMsqInterruptEvent(ZanInterruptEvent());
  ZanSetSemInterruptEvent(ZanInterruptEvent());
  ZanSetFlockInterruptEvent(ZanInterruptEvent());
  ZanInitCRuntimeDescriptors();
  // 13: the cross-thread long jump and the exit lock; the floating-point
  // unit with every exception masked but division by zero.
  ZanInitLongjmp();
  ZanInitExitLock();
  fpu_reset_trapping_divide_by_zero();
  return 1;
}

void DllEnd() {
  // The child watcher ends first. Descriptors are released without their
  // closes.
  ZanShutdownChildWatcher();
  ZanSetMsqInterruptEvent(nullptr);
  ZanSetSemInterruptEvent(nullptr);
  ZanSetFlockInterruptEvent(nullptr);
  bool socket_removed = ZanTermSignals();
  if (g_slot >= 0) ZanReleaseAllFds();
  if (g_slot >= 0) {
    // The process's semaphore adjustments are taken back and its segments
    // detached; then the IPC tables' sections that exit took are left.
    // Adjustments are left by this image's semaphore calls or by the
    // image that exec replaced, which this one may never have used.
    if (ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].SemUndoOffset >= 0) ZanUseFamily(kSemFamily);
    semexit(static_cast<int>(g_pid));
    ZanDetachAllShm();
    if (ZanFamilyAttached(kFlockFamily)) ZanReleaseFlockResources();
    ZanReleaseIpcResources();
    // Its record locks end with it: descriptors were released without
    // their closes, and the kernel service cleans up only after a process
    // that still held its slot. Locks are this image's (the family is
    // attached) or the exec'd image's before it (the list is not empty).
    if (ZanFamilyAttached(kFlockFamily) || (ZanAnyRecordLock() && ZanUseFamily(kFlockFamily)))
      ZanProcessLockCleanup(static_cast<int>(g_pid));
    // The freed slot tells the kernel service that the socket is gone.
    ZanReleaseProcessTableEntry(g_slot, static_cast<int>(g_pid), socket_removed);
    g_slot = -1;
    OurProcessTableEntry = -1;
  }
  if (ZanFinishRegistration()) ZanDeregisterFromKernel();
  ZanTerminateSharedMemory();
  ShutdownEventSource();
  // What the process still holds in the object table ends with it: an
  // object only it held (a fork child's own events and mutexes) is freed by
  // the next creation once the process is gone, not left in the table
  // until a sweep of the full table.
  sync_end_holds_at_exit();
  // The heaps go last (the platform's records live in them), and only when
  // the process ends through ExitProcess: on the C library's exit path its
  // own clean-up still reads memory from them. Nor while another thread is
  // left (a parked primary thread, a thread handing back its record): its
  // next free would reach a heap already unmapped. The process's end takes
  // them with it then. A started host-signal thread is such a thread until
  // the end: known here, the kernel is not asked for the count.
  if (g_from_exit_process && !host_signals_started() && process_thread_count() == 1) ZanHeapsEnd();
}

int ZanLibraryEntry(DWORD reason) {
  switch (reason) {
    case DLL_PROCESS_ATTACH: {
      if (getenv("ZAN_DISABLE_PANIC_DIALOG")) SetPanicType(kPanicEventLog, "Zanc.DLL Fatal (Panic) Error");
      if (!ZanHeapsInit()) panic("Unable to initialize application heap\n");
      g_primary_thread = GetCurrentThreadId();
      loader_register(library_routine);
      // The start reads the drive table and its settings from the registry
      // many times over (every path of the environment names its drive):
      // one reading of the store serves them all. Its kernel objects are
      // held by the kernel service: its state is read once too.
      int ok = 0;
      {
        RegStoreReadScope one_reading;
        SyncLivenessScope one_look;
        ok = DllBegin();
      }
      g_attached = ok;
      // A position-independent library has no preferred address: every
      // load is accepted and no event is written.
      return ok;
    }
    case DLL_THREAD_ATTACH:
      ++g_thread_count;
      return 1;
    case DLL_THREAD_DETACH:
      ZanFreeThreadRecord();
      if (g_thread_count > 0) --g_thread_count;
      return 1;
    case DLL_PROCESS_DETACH:
      // A child that the C library's fork made holds none of its parent's
      // slot or registration (fork of the runtime's own comes with its
      // process model).
      if (!g_attached || g_detached || GetCurrentProcessId() != g_pid) return 1;
      g_detached = 1;
      ZanMarkProcessEnd();
      ZanDllExiting();
      {
        // Closing the kernel objects looks at their other holders (the
        // kernel service) each time: once is enough.
        SyncLivenessScope one_look;
        DllEnd();
      }
      return 1;
    default:
      return 0;
  }
}

namespace {

std::string both_cases(const std::string& text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    out += static_cast<char>(isupper(u) ? tolower(u) : islower(u) ? toupper(u) : u);
  }
  return text + out;
}

// A glob pattern that matches names without regard to case: each letter
// becomes a bracket of both its cases, and a bracket expression takes its
// letters in both cases (a class such as [:alpha:] stays as it is); an
// escaped character stays escaped.
std::string case_folded(const char* word, bool escapes) {
  std::string out;
  for (size_t i = 0; word[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    if (escapes && c == '\\' && word[i + 1]) {
      out += word[i];
      out += word[++i];
    } else if (c == '[') {
      size_t start = i + 1;
      if (word[start] == '!' || word[start] == '^') ++start;
      size_t end = word[start] == ']' ? start + 1 : start;
      while (word[end] && word[end] != ']') ++end;
      if (!word[end]) {  // no end: a plain '['
        out += '[';
        continue;
      }
      std::string inside(word + i + 1, word + end);
      std::string lead = start > i + 1 ? inside.substr(0, 1) : std::string();
      std::string body = inside.substr(lead.size());
      out += "[" + lead + (body.find("[:") == std::string::npos ? both_cases(body) : body) + "]";
      i = end;
    } else if (isalpha(c)) {
      out += '[';
      out += static_cast<char>(tolower(c));
      out += static_cast<char>(toupper(c));
      out += ']';
    } else {
      out += word[i];
    }
  }
  return out;
}

}  // namespace

bool ZanExpandArguments(int mode, int* argc, char*** argv) {
  // The runtime's glob flags: 0x1 append, 0x10 keep a word that matches
  // nothing, 0x100 no backslash escapes; 0x400 has no meaning here.
  int base = mode == 2 ? 0x510 : 0x110;
  if (mode == 1) base = 0x10;
  // Runtime setting 2: whether names match with regard to case.
  bool any_case = ZanConfValue(2) == 0;
  memset(&g_expansion, 0, sizeof g_expansion);
  for (int i = 0; i < *argc; ++i) {
    int flags = base | (i > 0 ? 0x1 : 0);
    int native = 0;
    if (flags & 0x1) native |= GLOB_APPEND;
    if (flags & 0x10) native |= GLOB_NOCHECK;
    if (flags & 0x100) native |= GLOB_NOESCAPE;
    int r = 0;
    if (any_case) {
      // A word that matches nothing is kept as it was given, not folded.
      std::string folded = case_folded((*argv)[i], !(flags & 0x100));
      r = glob(folded.c_str(), native & ~GLOB_NOCHECK, nullptr, &g_expansion);
      if (r == GLOB_NOMATCH) r = glob((*argv)[i], native | GLOB_APPEND, nullptr, &g_expansion);
    } else {
      r = glob((*argv)[i], native, nullptr, &g_expansion);
    }
    if (r != 0) {
      globfree(&g_expansion);
      return false;
    }
  }
  g_expanded = true;
  *argc = static_cast<int>(g_expansion.gl_pathc);
  *argv = g_expansion.gl_pathv;
  return true;
}

void ZanFreeExpansion() {
  if (g_expanded) globfree(&g_expansion);
  g_expanded = false;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;


extern "C" {

unsigned long ZanGetPrimaryThreadId(void) { return g_primary_thread; }

void zan_library_attach(int argc, char** argv) {
  ZanHoldHostSignals();
  g_argc = argc;
  g_argv = argv;
  if (!ZanLibraryEntry(DLL_PROCESS_ATTACH)) {
    fprintf(stderr, "libzanc: the runtime could not attach\n");
    _exit(1);
  }
}

void zan_library_detach() { ZanLibraryEntry(DLL_PROCESS_DETACH); }

void ZanPreMain(const char* import_version, ZanStartRecord* record) {
  // 1: umask and the first switches.
  if (const char* text = getenv("UMASK")) {
    char buffer[10];
    snprintf(buffer, sizeof buffer, "%s", text);
    int v = 0;
    g_umask = sscanf(buffer, "%i", &v) == 1 ? v : 18;
  }
  umask(static_cast<mode_t>(g_umask & 0777));
  if (g_slot >= 0) ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].ZanUmask = static_cast<uint32_t>(g_umask);
  if (getenv("ZAN_SEC_ATTR_OFF")) ZanConf(134, 0);
  if (getenv("ZAN_NT_LIMITED_LOCKING")) ZanConf(135, 1);
  if (getenv("ZAN_SIGNALS_IN_SEPARATE_THREAD")) ZanConf(136, 1);
  // 2: what the identities are built from (they are built before main, or
  // at an earlier need) and the child watcher (which reads the child list
  // an exec image takes over).
  ZanStartSecurityThread(g_inherited, g_umask);
  if (!ZanStartChildWatcher()) {
    ZanReleaseProcessTableEntry(g_slot, static_cast<int>(g_pid));
    ZanTerminateSharedMemory();
    ZanDeleteSecurityCriticalSection();
    panic("Unable to initialize child watcher thread\n");
  }
  // The objects of the image that this one replaced (its transfer zone,
  // read just now, among them) are not needed any more: the holds its
  // handles left on them end here, so execs do not gather them.
  handle_end_replaced_holds();
  // 3: the record and the version.
  uint32_t size = 0;
  bool ok_runtime = false, ok_import = false;
  int runtime_major = version_major(kRuntimeVersion, &ok_runtime);
  int import_major = import_version ? version_major(import_version, &ok_import) : -1;
  if (!record || !CopyMemoryChecked(&size, &record->size, sizeof size) || size != sizeof(ZanStartRecord) ||
      !ok_runtime || !ok_import || runtime_major != import_major) {
    fprintf(stderr,
            "The Zantrix DLL installed in this system (version %s) is\nincompatible with the import library "
            "(version %s) linked\nagainst this application.\nThe application is terminated.\n",
            kRuntimeVersion, import_version ? import_version : "(null)");
    fflush(stderr);
    zan_exit(254);
  }
  // 4: the program's locations.
  g_environ_location = record->environ_location;
  ZanSetEnvironmentLocation(g_environ_location);
  g_errno_location = record->errno_location;
  // 5: an alarm handed over in the slot runs on (file types re-arm with
  // exec); the default file mode sets item 1 (text when bits 0x60 are
  // 0x20), and in a process started afresh its open descriptors too (the
  // new image of an exec keeps the modes its descriptors came with).
  if (g_slot >= 0) {
    uint32_t left = ZanRequestSharedMemoryAddress()->ProcessTable[g_slot].alarm_left;
    if (left) zan_alarm(left);
  }
  ZanSetDefaultFileMode(record->default_file_mode, g_inherited ? 0 : 1);
  // 6: the program's early set-up.
  tzset();
  if (record->allocation_failure_handler) ZanSetAllocationFailureHandler(record->allocation_failure_handler);
  if (record->early_routine) record->early_routine();
  if (record->initialiser) record->initialiser();
  if (record->exit_routine) zan_atexit(record->exit_routine);
  // 7: the remaining switches.
  if (getenv("ZAN_TEXT_MODE")) ZanConf(129, 0);
  if (getenv("ZAN_CASE_INSENSITIVE")) ZanConf(130, 0);
  if (getenv("ZAN_IGNORE_INPUT_CR")) ZanConf(131, 1);
  if (getenv("ZAN_IGNORE_OUTPUT_CR")) ZanConf(132, 1);
  if (getenv("ZAN_SUFFIXED_SEARCHING")) ZanConf(133, 1);
  ZanSetForkDelays(env_delay("ZAN_FORK_CHILD_SETUP_DELAY"), env_delay("ZAN_FORK_CHILD_CLEANUP_DELAY"));
  if (unsigned d = env_delay("ZAN_LONGJMP_HOOK_UNBLOCK_DELAY")) ZanSetLongjmpUnblockDelay(g_longjmp_unblock_delay = d);
  if (const char* text = getenv("ZAN_PIPE_BUFFER_SIZE")) {
    int v = 0;
    if (sscanf(text, "%i", &v) == 1) {
      ZanConf(141, v);
      ZanConf(142, v);
      ZanConf(143, v);
    }
  }
  // Add-in file types that inherited descriptors need.
  ZanLoadFileTypeDlls();
  // 8: the parent counts as emulated when it holds a slot of the table.
  bool emulated_parent = ZanHasEmulatedParent();
  int argc = g_argc;
  char** argv = g_argv;
  int mode = record->globbing_mode;
  bool expanded = false;
  if (mode >= 1 && mode <= 3 && !emulated_parent) expanded = ZanExpandArguments(mode, &argc, &argv);
  // The program starts with its identities built: what it does first
  // (signal another process, check its heap) meets no half-built ids.
  if (!ZanWaitForSecurityThread()) panic("Security thread did not initialise correctly");
  // The service has added the process by the time main runs. One that
  // refused it does not watch it: the sweep left to it is done here.
  if (!ZanFinishRegistration() && g_remote_sweep_left) {
    g_remote_sweep_left = false;
    remote_entries_leave_sweep(false);
    remote_entries_sweep();
  }
  // 9: error numbers reach the program from here on, and so do other
  // processes' signals.
  ZanSetErrnoScratch(false);
  ZanPublishRaiseEntry();
  int result = record->main(argc, argv, environ);
  // 10.
  if (expanded) ZanFreeExpansion();
  zan_exit(result);
}

}  // extern "C"
