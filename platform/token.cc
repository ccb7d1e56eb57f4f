// Access tokens over the ids of processes. A token handle records the uid
// and gid of the process it was opened for; privileges are process-wide
// flags that only root may raise.
#include "platform/token.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/procstat.h"
#include "platform/thread.h"

namespace ostrel {

namespace {

constexpr uint32_t TOKEN_TAG = 0x544F4B4Eu;  // "TOKN"

struct Token {
  unsigned uid;
  unsigned gid;
};

std::atomic<bool> shutdown_enabled{false};
std::atomic<bool> debug_enabled{false};

void close_token(const HandleInfo& info) { delete static_cast<Token*>(info.data); }

bool token_of(HANDLE handle, HandleInfo* info) {
  if (!handle_lookup(handle, info) || info->kind != HandleKind::kCustom || info->tag != TOKEN_TAG) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

std::atomic<bool>* privilege_flag(DWORD privilege) {
  if (privilege == SE_SHUTDOWN_PRIVILEGE) return &shutdown_enabled;
  if (privilege == SE_DEBUG_PRIVILEGE) return &debug_enabled;
  return nullptr;
}

}  // namespace

bool token_privilege_enabled(DWORD privilege) {
  std::atomic<bool>* flag = privilege_flag(privilege);
  return flag != nullptr && flag->load();
}

bool token_user_sid(unsigned uid, PSID sid, DWORD* size) {
  if (uid >= 1000) return host_user_sid(uid, sid, size);
  DWORD rid = uid == 0 ? SECURITY_LOCAL_SYSTEM_RID : SECURITY_SERVICE_RID;
  constexpr DWORD need = 12;  // a SID of one sub-authority
  DWORD room = *size;
  *size = need;
  if (sid == nullptr || room < need) return false;
  auto* s = static_cast<SID*>(sid);
  s->Revision = SID_REVISION;
  s->SubAuthorityCount = 1;
  s->IdentifierAuthority = SECURITY_NT_AUTHORITY;
  memcpy(reinterpret_cast<BYTE*>(s) + 8, &rid, 4);
  return true;
}

BOOL OpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  if (platform_should_fail("OpenProcessToken")) return FALSE;
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Token ids{static_cast<unsigned>(getuid()), static_cast<unsigned>(getgid())};
  if (process != GetCurrentProcess()) {
    DWORD pid = process_id_of(process);
    if (pid == 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (!process_real_ids(static_cast<int>(pid), &ids.uid, &ids.gid)) {
      SetLastError(ERROR_INVALID_PARAMETER);  // the process has ended
      return FALSE;
    }
    if (ids.uid != getuid() && !(geteuid() == 0 && debug_enabled.load())) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = TOKEN_TAG;
  info.access = access;
  info.data = new Token(ids);
  info.on_close = close_token;
  HANDLE h = handle_insert(info);
  if (h == nullptr) {
    delete static_cast<Token*>(info.data);
    return FALSE;
  }
  *token = h;
  return TRUE;
}

BOOL LookupPrivilegeValueA(const char* system, const char* name, LUID* luid) {
  if (platform_should_fail("LookupPrivilegeValueA")) return FALSE;
  if (system != nullptr && system[0] != '\0') {
    SetLastError(ERROR_BAD_NETPATH);
    return FALSE;
  }
  DWORD value = 0;
  if (name != nullptr && strcmp(name, SE_SHUTDOWN_NAME) == 0) value = SE_SHUTDOWN_PRIVILEGE;
  if (name != nullptr && strcmp(name, SE_DEBUG_NAME) == 0) value = SE_DEBUG_PRIVILEGE;
  if (value == 0 || luid == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return FALSE;
  }
  *luid = LUID{value, 0};
  return TRUE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disable_all, TOKEN_PRIVILEGES* state, DWORD length,
                           TOKEN_PRIVILEGES* previous, DWORD* return_length) {
  if (platform_should_fail("AdjustTokenPrivileges")) return FALSE;
  HandleInfo info;
  if (!token_of(token, &info)) return FALSE;
  auto* t = static_cast<Token*>(info.data);
  if (!(info.access & TOKEN_ADJUST_PRIVILEGES) || t->uid != getuid()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (return_length) *return_length = 0;
  if (disable_all) {
    shutdown_enabled = false;
    debug_enabled = false;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (state == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (previous != nullptr) {
    if (length < sizeof(TOKEN_PRIVILEGES)) {
      if (return_length) *return_length = sizeof(TOKEN_PRIVILEGES);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    previous->PrivilegeCount = 0;
    if (return_length) *return_length = sizeof(TOKEN_PRIVILEGES);
  }
  bool all = true;
  for (DWORD i = 0; i < state->PrivilegeCount && i < 1; ++i) {
    const LUID_AND_ATTRIBUTES& p = state->Privileges[i];
    std::atomic<bool>* flag = p.Luid.HighPart == 0 ? privilege_flag(p.Luid.LowPart) : nullptr;
    bool enable = p.Attributes & SE_PRIVILEGE_ENABLED;
    if (flag == nullptr || (enable && geteuid() != 0)) {
      all = false;
      continue;
    }
    // The previous state of the privilege changed (one at most here).
    if (previous != nullptr) {
      previous->PrivilegeCount = 1;
      previous->Privileges[0] = {p.Luid, flag->load() ? SE_PRIVILEGE_ENABLED : 0u};
    }
    *flag = enable;
  }
  SetLastError(all ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* buffer, DWORD size,
                         DWORD* return_length) {
  if (platform_should_fail("GetTokenInformation")) return FALSE;
  HandleInfo info;
  if (!token_of(token, &info)) return FALSE;
  if (!(info.access & TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (kind != TokenUser || return_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto* t = static_cast<Token*>(info.data);
  DWORD sid_size = 0;
  token_user_sid(t->uid, nullptr, &sid_size);
  DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER)) + sid_size;
  *return_length = need;
  if (buffer == nullptr || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(buffer);
  user->User.Sid = static_cast<BYTE*>(buffer) + sizeof(TOKEN_USER);
  user->User.Attributes = 0;
  token_user_sid(t->uid, user->User.Sid, &sid_size);
  return TRUE;
}

// The file-system ids are the thread's own (the kernel keeps them per
// thread), which is what acting for another user in one thread needs.
BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (platform_should_fail("ImpersonateLoggedOnUser")) return FALSE;
  HandleInfo info;
  if (!token_of(token, &info)) return FALSE;
  auto* t = static_cast<Token*>(info.data);
  if (t->uid != getuid() && geteuid() != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  setfsgid(t->gid);
  setfsuid(t->uid);
  if (static_cast<unsigned>(setfsuid(static_cast<uid_t>(-1))) != t->uid) {
    setfsuid(geteuid());
    setfsgid(getegid());
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL RevertToSelf() {
  if (platform_should_fail("RevertToSelf")) return FALSE;
  setfsuid(geteuid());
  setfsgid(getegid());
  return TRUE;
}

BOOL CreateProcessAsUserA(HANDLE token, const char* application, char* command_line, SECURITY_ATTRIBUTES*,
                          SECURITY_ATTRIBUTES*, BOOL, DWORD flags, void*, const char* cwd, STARTUPINFOA* si,
                          PROCESS_INFORMATION* pi) {
  if (platform_should_fail("CreateProcessAsUserA")) return FALSE;
  HandleInfo info;
  if (!token_of(token, &info)) return FALSE;
  auto* t = static_cast<Token*>(info.data);
  if ((t->uid != getuid() || t->gid != getgid()) && geteuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  ProcessIdentity identity{t->uid, t->gid};
  return process_create_line(&identity, application, command_line, flags, cwd, si, pi);
}

}  // namespace ostrel
