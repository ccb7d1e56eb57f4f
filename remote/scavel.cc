// The host watchdog: its settings, the service scan, the host check and the
// process check with the log-off of unauthorised users.
#include "remote/scavel.h"

#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "lib/daemon/unixio.h"
#include "platform/files/device.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/handles.h"
#include "platform/security/netapi.h"
#include "platform/base/paths.h"
#include "platform/system/perfdata.h"
#include "platform/base/procstat.h"
#include "platform/system/registry.h"
#include "platform/sync/sync.h"
#include "platform/base/system.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"

namespace ostrel {

namespace {

constexpr const char* kTcpipParameters = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kSourceRoute = "ArpAlwaysSourceRoute";
constexpr const char* kPerflib = "software\\microsoft\\windows nt\\currentversion\\perflib";
constexpr const char* kVpnDevice = "\\\\.\\Vpn";
constexpr DWORD kAllocatedMemoryCount = 0xCD142030u;
constexpr const char* kLogoffProgram = "%systemroot%/system32/velmoff.exe";
constexpr long kMaxPeriod = 86400;
constexpr int kInterrogations = 32;
constexpr int kInterrogateMs = 100;
constexpr DWORD kFirstBuffer = 51200;
constexpr DWORD kBufferStep = 1024;
// Bounds on what the performance data may make us allocate.
constexpr DWORD kMaxBuffer = 64u << 20;
constexpr DWORD kMaxLastCounter = 1u << 20;
constexpr size_t kMaxInstanceName = 260;
constexpr size_t kMaxServiceName = 80;
constexpr unsigned kLogoffLimitMs = 60000;

const char* const kBuiltInServices[] = {
    "Zantrix Kernel", "LanmanWorkstation", "EventLog", "Spooler",     "Ole",     "NetLogon",     "LmHosts",
    "RasMan",         "RasAuto",           "RpcSs",    "TapiSrv",     "PlugPlay", "RemoteAccess",
};

// ---- settings --------------------------------------------------------------

std::vector<unsigned> g_users;
std::vector<std::string> g_runtime_services;
std::string g_first_service;  // machine.cf's ServiceName, once found
bool g_machine_reported = false;
// A unit without machine.cf or without the packet driver has chosen not to
// have them: said once, at the informational level.
bool g_machine_absence_noted = false;
bool g_driver_absence_noted = false;
// The device answered once in this process: a later silence is a failure.
bool g_driver_seen = false;

// Untrusted text for a log line.
std::string safe(const char* text) {
  char out[SCAVEL_MAX_LINE * 4 + 8];
  strsafe(out, text, sizeof out);
  return out;
}

bool is_service(const std::string& name) {
  std::u16string wide = netapi_wide(name);
  BYTE* buffer = nullptr;
  NET_API_STATUS rc = NetServiceControl(nullptr, reinterpret_cast<const WCHAR16*>(wide.c_str()),
                                        SERVICE_CTRL_INTERROGATE, 0, &buffer);
  if (buffer != nullptr) NetApiBufferFree(buffer);
  return rc == NERR_Success;
}

// One name of scavel.runtime: an account, a service, both or neither.
void take_name(const char* name) {
  bool known = false;
  unsigned uid = 0;
  if (sys_user_id(name, &uid)) {
    known = true;
    if (g_users.size() < SCAVEL_MAX_USERS) g_users.push_back(uid);
  }
  if (is_service(name)) {
    known = true;
    if (g_runtime_services.size() < SCAVEL_MAX_SERVICES) g_runtime_services.emplace_back(name);
  }
  if (!known) log_numbered("301 Internal warning: unknown entry `%s' in scavel.runtime", safe(name).c_str());
}

bool permitted_service(const std::string& name) {
  for (const std::string& s : scavel_permitted_services())
    if (strcasecmp(s.c_str(), name.c_str()) == 0) return true;
  return false;
}

// Reads machine.cf while it has not named the unit's service; false when
// it still names none (*missing: because there is no such file).
bool have_first_service(bool* missing) {
  *missing = false;
  if (!g_first_service.empty()) return true;
  FILE* f = fopen(sys_path(SCAVEL_MACHINE_CF).c_str(), "re");
  if (f == nullptr && errno == ENOENT) *missing = true;
  if (f != nullptr) {
    std::string value;
    if (scavel_machine_service(f, &value)) g_first_service = value;
    fclose(f);
  }
  return !g_first_service.empty();
}

// ---- the service scan --------------------------------------------------------

// Interrogates name until (status & mask) == want, at most 32 times 100 ms
// apart; the last interrogation's result, and whether the state was reached.
NET_API_STATUS wait_for_state(const std::u16string& name, DWORD mask, DWORD want, bool* reached) {
  NET_API_STATUS rc = NERR_ServiceCtlNotValid;
  *reached = false;
  for (int i = 0; i < kInterrogations && !*reached; ++i) {
    timespec t{0, kInterrogateMs * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    BYTE* buffer = nullptr;
    rc = NetServiceControl(nullptr, reinterpret_cast<const WCHAR16*>(name.c_str()), SERVICE_CTRL_INTERROGATE, 0,
                           &buffer);
    if (rc == NERR_Success && buffer != nullptr)
      *reached = (reinterpret_cast<SERVICE_INFO_2*>(buffer)->svci2_status & mask) == want;
    if (buffer != nullptr) NetApiBufferFree(buffer);
  }
  return rc;
}

void stop_service(const SERVICE_INFO_1& service) {
  std::string name = netapi_narrow(service.svci1_name);
  std::u16string wide = netapi_wide(name);
  NET_API_STATUS status = NERR_ServiceCtlNotValid;
  bool reached = false;
  DWORD control = 0, mask = 0, want = 0;
  if (service.svci1_status & SERVICE_UNINSTALLABLE) {
    control = SERVICE_CTRL_UNINSTALL;
    mask = SERVICE_INSTALL_STATE;
    want = SERVICE_UNINSTALLED;
  } else if (service.svci1_status & SERVICE_PAUSABLE) {
    control = SERVICE_CTRL_PAUSE;
    mask = SERVICE_PAUSE_STATE;
    want = LM20_SERVICE_PAUSED;
  }
  if (control != 0) {
    BYTE* buffer = nullptr;
    status = NetServiceControl(nullptr, reinterpret_cast<const WCHAR16*>(wide.c_str()), control, 0, &buffer);
    if (buffer != nullptr) NetApiBufferFree(buffer);
    // A refused control is reported as such; a service that never reaches
    // the state is reported as not stopped, whatever the last answer.
    if (status == NERR_Success) status = wait_for_state(wide, mask, want, &reached);
  }
  if (name.size() > kMaxServiceName) name.resize(kMaxServiceName);
  log_numbered("301 Internal warning: scavel %s service %s (status = %d)",
               status == NERR_Success && reached ? "has stopped" : "could not stop", safe(name.c_str()).c_str(),
               static_cast<int>(status));
}

void service_scan() {
  bool missing = false;
  if (!have_first_service(&missing)) {
    if (missing) {
      if (!g_machine_absence_noted)
        log_numbered("110 No machine.cf: the watchdog scans no services until it names the unit's service");
      g_machine_absence_noted = true;
    } else if (!g_machine_reported) {
      log_numbered("401 Internal error: bad machine.cf file detected");
      log_numbered("401 Internal error: scavel service scanning is disabled");
      g_machine_reported = true;
    }
    return;
  }
  DWORD resume = 0;
  for (int round = 0; round < 1000; ++round) {
    BYTE* buffer = nullptr;
    DWORD read = 0, total = 0;
    NET_API_STATUS rc = NetServiceEnum(nullptr, 1, &buffer, MAX_PREFERRED_LENGTH, &read, &total, &resume);
    if (rc != NERR_Success && rc != ERROR_MORE_DATA) {
      if (buffer != nullptr) NetApiBufferFree(buffer);
      return;
    }
    auto* services = reinterpret_cast<SERVICE_INFO_1*>(buffer);
    for (DWORD i = 0; i < read && buffer != nullptr; ++i) {
      if (!permitted_service(netapi_narrow(services[i].svci1_name))) stop_service(services[i]);
    }
    NET_API_STATUS freed = NetApiBufferFree(buffer);
    if (freed != NERR_Success) log_numbered("401 Internal error: NetApiBufferFree (%d)", static_cast<int>(freed));
    if (read >= total || read == 0) return;
  }
}

// ---- the process check ---------------------------------------------------------

struct ProcessCheck {
  PSID administrator = nullptr;
  std::vector<std::string> logged_off;
};

PSID g_local_system = nullptr;
PSID g_service = nullptr;

// Enables or disables a privilege of this process; false after its message.
bool set_privilege(const char* privilege, bool enable) {
  LUID luid;
  if (!LookupPrivilegeValueA(nullptr, privilege, &luid)) {
    log_numbered("401 Internal error: LookupPrivilegeValue failed");
    return false;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    log_numbered("401 Internal error: OpenProcessToken failed");
    return false;
  }
  TOKEN_PRIVILEGES tp{1, {{luid, 0}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = sizeof previous;
  AdjustTokenPrivileges(token, FALSE, &tp, sizeof tp, &previous, &length);
  if (GetLastError() != ERROR_SUCCESS) {
    log_numbered("401 Internal error: AdjustTokenPrivleges get failed");
    CloseHandle(token);
    return false;
  }
  previous.PrivilegeCount = 1;
  previous.Privileges[0].Luid = luid;
  if (enable) {
    previous.Privileges[0].Attributes |= SE_PRIVILEGE_ENABLED;
  } else {
    previous.Privileges[0].Attributes &= ~SE_PRIVILEGE_ENABLED;
  }
  AdjustTokenPrivileges(token, FALSE, &previous, length, nullptr, nullptr);
  bool ok = GetLastError() == ERROR_SUCCESS;
  if (!ok) log_numbered("401 Internal error: AdjustTokenPrivleges set failed");
  CloseHandle(token);
  return ok;
}

bool well_known_sids() {
  if (g_local_system != nullptr && g_service != nullptr) return true;
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                &g_local_system) ||
      !AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 1, SECURITY_SERVICE_RID, 0, 0, 0, 0, 0, 0, 0, &g_service)) {
    log_numbered("401 Internal error: scavel could not initialize SIDs (%d)", static_cast<int>(GetLastError()));
    if (g_local_system != nullptr) FreeSid(g_local_system);
    g_local_system = nullptr;
    return false;
  }
  return true;
}

// The account name of a SID; its numbers when no account has it.
std::string account_name(PSID sid) {
  char name[256], domain[256];
  DWORD name_size = sizeof name, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return name;
  std::string text = "S-1-" + std::to_string(GetSidIdentifierAuthority(sid)->Value[5]);
  for (DWORD i = 0; i < *GetSidSubAuthorityCount(sid); ++i) text += "-" + std::to_string(*GetSidSubAuthority(sid, i));
  return text;
}

bool permitted_user(const std::string& name) {
  for (unsigned uid : g_users) {
    std::string known;
    if (sys_user_name(uid, &known) && name == known) return true;
  }
  return false;
}

// A test or a demo may run the watchdog on a machine whose users are not
// its own: users are logged off only on a real installation (drive root
// "/") or inside a pid namespace of the watchdog's own.
bool logoff_allowed() { return drive_root().empty() || pid_namespace_private(); }

// Runs the log-off program under the user's token and waits for it.
void log_off(HANDLE token, const std::string& user) {
  if (!logoff_allowed()) return;
  if (!ImpersonateLoggedOnUser(token)) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: impersonation failed: %m");
    return;
  }
  char program[1024];
  DWORD n = ExpandEnvironmentStringsA(kLogoffProgram, program, sizeof program);
  if (n == 0 || n > sizeof program) {
    if (n > sizeof program) SetLastError(ERROR_INSUFFICIENT_BUFFER);
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: unable to expand environment string: %m");
    RevertToSelf();
    return;
  }
  std::string command = std::string(program) + " logoff";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The push reaper collects every child that ends; held off until the
  // program's exit code has been read.
  sigset_t chld, saved;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  sigprocmask(SIG_BLOCK, &chld, &saved);
  if (!CreateProcessAsUserA(token, nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                            &pi)) {
    nt_map_error(GetLastError());
    sigprocmask(SIG_SETMASK, &saved, nullptr);
    log_numbered("401 Internal error: unable to run logoff program: %m");
    RevertToSelf();
    return;
  }
  // rulekeeper has one thread: a program that hangs must not stop the rules
  // port for good, so it is ended after the limit and counts as failed.
  bool failed = false;
  if (WaitForSingleObject(pi.hProcess, scavel_logoff_limit_ms()) != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, static_cast<UINT>(-1));
    WaitForSingleObject(pi.hProcess, INFINITE);
    failed = true;
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(pi.hProcess, &code)) failed = true;
  CloseHandle(pi.hProcess);
  sigprocmask(SIG_SETMASK, &saved, nullptr);
  RevertToSelf();
  // exit(-1) reaches a parent here as 255, the status's low byte.
  if (code == static_cast<DWORD>(-1) || code == 255) failed = true;
  if (failed) {
    log_numbered("301 Internal warning: user (%s) not logged off", safe(user.c_str()).c_str());
  } else {
    log_numbered("506 Unauthorized user logged off (%s)", safe(user.c_str()).c_str());
  }
}

// The user of one process, and its log-off when that user is not permitted.
void check_token(HANDLE token, DWORD pid, const char* name, ProcessCheck* check) {
  DWORD need = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &need);
  std::vector<BYTE> info(need > 0 ? need : 1);
  if (need == 0 || !GetTokenInformation(token, TokenUser, info.data(), need, &need)) {
    log_numbered("401 Internal error: no SID for process %s[0x%x] (%d)", safe(name).c_str(), pid,
                 static_cast<int>(GetLastError()));
    return;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  if (EqualSid(user, check->administrator) || EqualSid(user, g_local_system) || EqualSid(user, g_service)) return;
  std::string account = account_name(user);
  if (permitted_user(account)) return;
  for (const std::string& done : check->logged_off)
    if (done == account) return;
  try {
    check->logged_off.push_back(account);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    log_numbered("401 Internal error: unable to allocate memory for logged off user %m");
    return;
  }
  log_off(token, account);
}

void check_process(DWORD pid, const char* name, void* context) {
  if (pid == 0) return;
  auto* check = static_cast<ProcessCheck*>(context);
  BYTE sid[68];
  DWORD sid_size = sizeof sid;
  char domain[256];
  DWORD domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(nullptr, "Administrator", sid, &sid_size, domain, &domain_size, &use)) {
    log_numbered("401 Internal error: Administrator account not found (%d)", static_cast<int>(GetLastError()));
    return;
  }
  check->administrator = sid;
  if (!well_known_sids()) return;
  if (!set_privilege(SE_DEBUG_NAME, true)) {
    log_numbered("401 Internal error: could not set privilege (%d)", static_cast<int>(GetLastError()));
    return;
  }
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
  if (process == nullptr) {
    DWORD e = GetLastError();
    if (e != ERROR_INVALID_HANDLE && e != ERROR_INVALID_PARAMETER)
      log_numbered("401 Internal error: could not open process %s[0x%x] (%d)", safe(name).c_str(), pid,
                   static_cast<int>(e));
  } else {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_ALL_ACCESS, &token)) {
      if (GetLastError() != ERROR_ACCESS_DENIED)
        log_numbered("401 Internal error: no token for process %s[0x%x] (%d)", safe(name).c_str(), pid,
                     static_cast<int>(GetLastError()));
    } else {
      check_token(token, pid, name, check);
      CloseHandle(token);
    }
    CloseHandle(process);
  }
  set_privilege(SE_DEBUG_NAME, false);
}

// The counter names, indexed by number; false after the 401 message.
bool counter_names(std::vector<std::string>* names) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPerflib, 0, KEY_READ, &key);
  DWORD last = 0, type = 0, size = sizeof last;
  if (rc == ERROR_SUCCESS)
    rc = RegQueryValueExA(key, "Last Counter", nullptr, &type, reinterpret_cast<BYTE*>(&last), &size);
  if (rc == ERROR_SUCCESS && last > kMaxLastCounter) rc = static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
  std::string text;
  if (rc == ERROR_SUCCESS) {
    HKEY source = nullptr;
    const char* value = "Counters";
    DWORD version_size = 0;
    if (RegQueryValueExA(key, "Version", nullptr, nullptr, nullptr, &version_size) == ERROR_SUCCESS) {
      source = HKEY_PERFORMANCE_DATA;
      value = "Counter 009";
    } else {
      rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kPerflib) + "\\009").c_str(), 0, KEY_READ, &source);
    }
    DWORD length = 0;
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExA(source, value, nullptr, &type, nullptr, &length);
    if (rc == ERROR_SUCCESS && length > kMaxBuffer) rc = static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
    if (rc == ERROR_SUCCESS) {
      text.resize(length);
      rc = RegQueryValueExA(source, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &length);
      text.resize(rc == ERROR_SUCCESS ? length : 0);
    }
    if (source != nullptr) RegCloseKey(source);
  }
  if (key != nullptr) RegCloseKey(key);
  if (rc != ERROR_SUCCESS) {
    log_numbered("401 Internal error: scavel can't access Registry (%d)", static_cast<int>(rc));
    return false;
  }
  names->assign(static_cast<size_t>(last) + 1, std::string());
  // Number, name, number, name, ... each ended by a NUL.
  size_t at = 0;
  while (at < text.size() && text[at] != '\0') {
    std::string number = text.c_str() + at;
    at += number.size() + 1;
    if (at >= text.size()) break;
    std::string name = text.c_str() + at;
    at += name.size() + 1;
    char* end = nullptr;
    unsigned long n = strtoul(number.c_str(), &end, 10);
    if (*end == '\0' && n <= last) (*names)[n] = name;
  }
  return true;
}

DWORD find_name(const std::vector<std::string>& names, const char* wanted) {
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && strcasecmp(names[i].c_str(), wanted) == 0) return static_cast<DWORD>(i);
  return 0;
}

void process_check() {
  std::vector<std::string> names;
  if (!counter_names(&names)) return;
  DWORD process = find_name(names, "Process");
  DWORD id = find_name(names, "ID Process");
  std::vector<BYTE> data;
  LONG rc = process == 0 || id == 0 ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : static_cast<LONG>(ERROR_MORE_DATA);
  std::string value = std::to_string(process);
  for (DWORD size = kFirstBuffer; rc == ERROR_MORE_DATA; size += kBufferStep) {
    if (size > kMaxBuffer) {
      rc = static_cast<LONG>(ERROR_NOT_ENOUGH_MEMORY);
      break;
    }
    data.resize(size);
    DWORD got = size, type = 0;
    rc = RegQueryValueExA(HKEY_PERFORMANCE_DATA, value.c_str(), nullptr, &type, data.data(), &got);
    if (rc == ERROR_SUCCESS) data.resize(got);
  }
  RegCloseKey(HKEY_PERFORMANCE_DATA);
  if (rc != ERROR_SUCCESS) {
    log_numbered("401 Internal error: scavel can't enumerate processes (%d)", static_cast<int>(rc));
    return;
  }
  ProcessCheck check;
  scavel_walk_processes(data.data(), data.size(), process, id, check_process, &check);
}

template <typename T>
bool record_at(const BYTE* data, size_t size, size_t at, T* out) {
  if (at > size || size - at < sizeof(T)) return false;
  memcpy(out, data + at, sizeof(T));
  return true;
}

}  // namespace

// ---- settings ------------------------------------------------------------------

void scavel_runtime_stream(FILE* f, int* period, bool* disabled) {
  long first = 0;
  if (fscanf(f, "%ld", &first) == 1) {
    if (first == -1) {
      *disabled = true;
    } else if (first >= 1 && first <= kMaxPeriod) {
      *period = static_cast<int>(first);
      *disabled = false;
    }
  }
  g_users.clear();
  g_runtime_services.clear();
  // Room for a line of the longest length with CR LF, and one more byte to
  // tell a longer line.
  char line[SCAVEL_MAX_LINE + 3];
  while (fgets_crlf(line, sizeof line, f) != nullptr) {
    size_t n = strlen(line);
    bool too_long = false;
    if (n > 0 && line[n - 1] == '\n') {
      line[--n] = '\0';
    } else if (n == sizeof line - 1) {
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      too_long = true;
    }
    if (too_long || n > SCAVEL_MAX_LINE) {
      // A line longer than a line may be names nothing: reported (cut) as
      // unknown, never read as two names.
      line[SCAVEL_MAX_LINE] = '\0';
      log_numbered("301 Internal warning: unknown entry `%s' in scavel.runtime", safe(line).c_str());
      continue;
    }
    char* start = line;
    while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\f' || *start == '\v') ++start;
    trim_white(start);
    if (*start == '\0') continue;
    take_name(start);
  }
}

void read_scavel_runtime(int* period, bool* disabled) {
  FILE* f = fopen(sys_path(SCAVEL_RUNTIME).c_str(), "re");
  if (f == nullptr) return;
  scavel_runtime_stream(f, period, disabled);
  fclose(f);
}

bool scavel_machine_service(FILE* f, std::string* value) {
  char key[256], text[256];
  int got;
  while ((got = fscanf(f, "%255s = %255s", key, text)) != EOF) {
    // A value that begins with a NUL byte names nothing.
    if (got == 2 && strcasecmp(key, "ServiceName") == 0 && text[0] != '\0') {
      *value = text;
      return true;
    }
    if (got == 0 && fgetc(f) == EOF) break;  // never stall on a byte no word takes
  }
  return false;
}

const std::vector<unsigned>& scavel_permitted_users() { return g_users; }

std::vector<std::string> scavel_permitted_services() {
  std::vector<std::string> out;
  if (!g_first_service.empty()) out.push_back(g_first_service);
  for (const char* s : kBuiltInServices) out.emplace_back(s);
  out.insert(out.end(), g_runtime_services.begin(), g_runtime_services.end());
  return out;
}

// ---- the checks ---------------------------------------------------------------------

void scavel_host_check() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTcpipParameters, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) {
    log_numbered("301 Internal warning: could not access TCP/IP parameters");
    return;
  }
  if (!g_driver_seen && !vpn_driver_installed()) {
    // A unit without the driver: nothing to ask.
    if (!g_driver_absence_noted) log_numbered("110 No packet driver installed: the host check does not ask it");
    g_driver_absence_noted = true;
  } else {
    HANDLE device = CreateFileA(kVpnDevice, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (device == INVALID_HANDLE_VALUE || device == nullptr) {
      log_numbered("610 Internal error: Ostrel driver is not responding");
    } else {
      g_driver_seen = true;
      DWORD count = 0, returned = 0;
      if (!DeviceIoControl(device, kAllocatedMemoryCount, nullptr, 0, &count, sizeof count, &returned, nullptr)) {
        log_numbered("610 Internal error: Ostrel driver is not responding");
      } else if (returned != sizeof count) {
        log_numbered("301 Internal warning: check for VPN driver returned an invalid length");
      }
      CloseHandle(device);
    }
  }
  DWORD value = 0, type = 0, size = sizeof value;
  if (RegQueryValueExA(key, kSourceRoute, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof value && value != 0) {
    DWORD zero = 0;
    if (RegSetValueExA(key, kSourceRoute, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&zero), sizeof zero) ==
        ERROR_SUCCESS) {
      log_numbered("301 Internal warning: source routing was on, now off");
    } else {
      log_numbered("301 Internal warning: could not stop source routing");
    }
  }
  RegCloseKey(key);
}

void scavel_scan() {
  service_scan();
  scavel_host_check();
  process_check();
}

bool scavel_walk_processes(const BYTE* data, size_t size, DWORD object_index, DWORD counter_index,
                           void (*each)(DWORD pid, const char* name, void* context), void* context) {
  PERF_DATA_BLOCK block;
  if (!record_at(data, size, 0, &block) || block.TotalByteLength > size) return false;
  size = block.TotalByteLength;
  size_t at = block.HeaderLength;
  for (DWORD o = 0; o < block.NumObjectTypes; ++o) {
    PERF_OBJECT_TYPE object;
    if (!record_at(data, size, at, &object) || object.TotalByteLength < sizeof object ||
        object.TotalByteLength > size - at)
      return false;
    if (object.ObjectNameTitleIndex != object_index) {
      at += object.TotalByteLength;
      continue;
    }
    const size_t end = at + object.TotalByteLength;
    size_t def_at = at + object.HeaderLength;
    bool found = false;
    DWORD offset = 0, counter_size = 0;
    for (DWORD c = 0; c < object.NumCounters; ++c) {
      PERF_COUNTER_DEFINITION def;
      if (!record_at(data, end, def_at, &def) || def.ByteLength == 0) return false;
      if (def.CounterNameTitleIndex == counter_index) {
        found = true;
        offset = def.CounterOffset;
        counter_size = def.CounterSize;
        break;
      }
      def_at += def.ByteLength;
    }
    if (!found || counter_size < sizeof(DWORD) || object.NumInstances < 0) return false;
    size_t inst_at = at + object.DefinitionLength;
    for (LONG i = 0; i < object.NumInstances; ++i) {
      PERF_INSTANCE_DEFINITION inst;
      if (!record_at(data, end, inst_at, &inst) || inst.ByteLength < sizeof inst) return false;
      // The name, UTF-16, cut to what a process name may hold.
      std::string name;
      for (size_t k = 0; k + 1 < inst.NameLength && name.size() < kMaxInstanceName - 1; k += 2) {
        uint16_t ch;
        if (!record_at(data, end, inst_at + inst.NameOffset + k, &ch) || ch == 0) break;
        name.push_back(ch > 0xFF ? '?' : static_cast<char>(ch));
      }
      size_t block_at = inst_at + inst.ByteLength;
      PERF_COUNTER_BLOCK counters;
      DWORD pid;
      if (!record_at(data, end, block_at, &counters) || counters.ByteLength < sizeof counters ||
          offset > counters.ByteLength - sizeof pid || !record_at(data, end, block_at + offset, &pid))
        return false;
      each(pid, name.c_str(), context);
      inst_at = block_at + counters.ByteLength;
    }
    return true;
  }
  return false;
}

unsigned scavel_logoff_limit_ms() {
  const char* text = getenv("OSTREL_SCAVEL_LOGOFF_MS");
  if (text != nullptr) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (*text != '\0' && *end == '\0' && v > 0 && v <= kLogoffLimitMs) return static_cast<unsigned>(v);
  }
  return kLogoffLimitMs;
}

}  // namespace ostrel
