// The network management calls of services, over the drive root's services
// table: enumeration of the running services and their controls.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/security/netapi.h"
#include "platform/system/service.h"

namespace ostrel {

namespace {

DWORD status_word(const ServiceRecord& r) {
  DWORD install = SERVICE_INSTALLED;
  DWORD pause = LM20_SERVICE_ACTIVE;
  switch (r.status.dwCurrentState) {
    case SERVICE_STOPPED: install = SERVICE_UNINSTALLED; break;
    case SERVICE_START_PENDING: install = SERVICE_INSTALL_PENDING; break;
    case SERVICE_STOP_PENDING: install = SERVICE_UNINSTALL_PENDING; break;
    case SERVICE_PAUSED: pause = LM20_SERVICE_PAUSED; break;
    case SERVICE_PAUSE_PENDING: pause = LM20_SERVICE_PAUSE_PENDING; break;
    case SERVICE_CONTINUE_PENDING: pause = LM20_SERVICE_CONTINUE_PENDING; break;
  }
  return install | pause | (r.lm_flags & (SERVICE_UNINSTALLABLE | SERVICE_PAUSABLE));
}

size_t wide_bytes(const std::string& text) { return (text.size() + 1) * sizeof(WCHAR16); }

}  // namespace

std::string netapi_narrow(const WCHAR16* text) {
  std::string out;
  for (; text != nullptr && *text; ++text) out.push_back(*text > 0xFF ? '?' : static_cast<char>(*text));
  return out;
}

std::u16string netapi_wide(const std::string& text) {
  std::u16string out;
  for (unsigned char c : text) out.push_back(static_cast<char16_t>(c));
  return out;
}

NET_API_STATUS NetServiceEnum(const WCHAR16* server, DWORD level, BYTE** buffer, DWORD prefmaxlen,
                              DWORD* entries_read, DWORD* total_entries, DWORD* resume) {
  if (platform_should_fail("NetServiceEnum")) return GetLastError();
  if (buffer == nullptr || entries_read == nullptr || total_entries == nullptr) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  *entries_read = *total_entries = 0;
  if (!netapi_server_is_local(server)) return NERR_InvalidComputer;
  if (level != 1) return ERROR_INVALID_LEVEL;
  std::vector<ServiceRecord> running;
  for (const std::string& name : service_table_names()) {
    ServiceRecord r;
    if (service_table_read(name, &r) && r.status.dwCurrentState != SERVICE_STOPPED) running.push_back(r);
  }
  size_t first = resume != nullptr ? *resume : 0;
  if (first > running.size()) first = running.size();
  // As many records as fit in prefmaxlen (at least one).
  size_t count = 0, bytes = 0;
  for (size_t i = first; i < running.size(); ++i) {
    size_t more = sizeof(SERVICE_INFO_1) + wide_bytes(running[i].name);
    if (count > 0 && prefmaxlen != MAX_PREFERRED_LENGTH && bytes + more > prefmaxlen) break;
    bytes += more;
    ++count;
  }
  *total_entries = static_cast<DWORD>(running.size() - first);
  if (count > 0) {
    auto* out = static_cast<BYTE*>(malloc(bytes));
    if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    auto* records = reinterpret_cast<SERVICE_INFO_1*>(out);
    BYTE* text = out + count * sizeof(SERVICE_INFO_1);
    for (size_t i = 0; i < count; ++i) {
      const ServiceRecord& r = running[first + i];
      records[i].svci1_name = netapi_put_wide(&text, r.name);
      records[i].svci1_status = status_word(r);
      records[i].svci1_code = 0;
      records[i].svci1_pid = static_cast<DWORD>(r.pid);
    }
    *buffer = out;
  }
  *entries_read = static_cast<DWORD>(count);
  bool all = first + count == running.size();
  if (resume != nullptr) *resume = all ? 0 : static_cast<DWORD>(first + count);
  return all ? NERR_Success : ERROR_MORE_DATA;
}

NET_API_STATUS NetServiceControl(const WCHAR16* server, const WCHAR16* service, DWORD opcode, DWORD,
                                 BYTE** buffer) {
  if (platform_should_fail("NetServiceControl")) return GetLastError();
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  *buffer = nullptr;
  if (!netapi_server_is_local(server)) return NERR_InvalidComputer;
  std::string name = netapi_narrow(service);
  ServiceRecord r;
  if (!service_name_ok(name) || !service_table_read(name, &r)) return NERR_BadServiceName;
  if (opcode != SERVICE_CTRL_INTERROGATE) {
    DWORD control = 0, needed = 0;
    switch (opcode) {
      case SERVICE_CTRL_PAUSE: control = SERVICE_CONTROL_PAUSE; needed = SERVICE_PAUSABLE; break;
      case SERVICE_CTRL_CONTINUE: control = SERVICE_CONTROL_CONTINUE; needed = SERVICE_PAUSABLE; break;
      case SERVICE_CTRL_UNINSTALL: control = SERVICE_CONTROL_STOP; needed = SERVICE_UNINSTALLABLE; break;
      default: return NERR_ServiceCtlNotValid;
    }
    if (r.status.dwCurrentState == SERVICE_STOPPED) return NERR_ServiceNotInstalled;
    if (!(r.lm_flags & needed)) return NERR_ServiceCtlNotValid;
    // No wait for the new state: the caller interrogates until it shows.
    DWORD err = service_control(name, control, 0, &r);
    if (err == ERROR_SERVICE_NOT_ACTIVE) return NERR_ServiceNotInstalled;
    if (err == ERROR_SERVICE_CANNOT_ACCEPT_CTRL || err == ERROR_INVALID_SERVICE_CONTROL) return NERR_ServiceCtlNotValid;
    if (err != 0 && err != ERROR_SERVICE_REQUEST_TIMEOUT) return err;
    if (!service_table_read(name, &r)) return NERR_BadServiceName;
  }
  size_t bytes = sizeof(SERVICE_INFO_2) + 3 * wide_bytes(r.name);
  auto* out = static_cast<BYTE*>(malloc(bytes));
  if (out == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
  auto* info = reinterpret_cast<SERVICE_INFO_2*>(out);
  BYTE* text = out + sizeof(SERVICE_INFO_2);
  info->svci2_name = netapi_put_wide(&text, r.name);
  info->svci2_text = netapi_put_wide(&text, "");
  info->svci2_display_name = netapi_put_wide(&text, r.name);
  info->svci2_status = status_word(r);
  info->svci2_code = r.status.dwCurrentState == SERVICE_STOPPED ? r.status.dwWin32ExitCode : 0;
  info->svci2_pid = static_cast<DWORD>(r.pid);
  info->svci2_specific_error = r.status.dwServiceSpecificExitCode;
  *buffer = out;
  return NERR_Success;
}

}  // namespace ostrel
