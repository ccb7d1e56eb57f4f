// Access tokens over the ids of processes and over logons. A token handle
// records its user's SID and, for a process's token, the uid and gid of the
// process it was opened for; privileges are process-wide flags that only
// root may raise.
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
  std::atomic<int> refs{1};
  std::vector<BYTE> user;  // the user's SID
  bool has_ids = false;    // a process's token, which acts with the ids below
  unsigned uid = 0;
  unsigned gid = 0;
};

std::atomic<bool> shutdown_enabled{false};
std::atomic<bool> debug_enabled{false};

void token_retain(void* data) { static_cast<Token*>(data)->refs.fetch_add(1); }
void token_release(void* data) {
  auto* t = static_cast<Token*>(data);
  if (t->refs.fetch_sub(1) == 1) delete t;
}
void close_token(const HandleInfo& info) { token_release(info.data); }

// A token handle's token, held until the end of the call so that a
// concurrent CloseHandle does not free it; null with ERROR_INVALID_HANDLE
// for any other handle.
class TokenRef {
 public:
  explicit TokenRef(HANDLE handle) {
    if (!handle_acquire(handle, &info_)) return;
    if (info_.kind != HandleKind::kCustom || info_.tag != TOKEN_TAG) {
      handle_release(info_);
      SetLastError(ERROR_INVALID_HANDLE);
      return;
    }
    token_ = static_cast<Token*>(info_.data);
  }
  ~TokenRef() {
    if (token_) handle_release(info_);
  }
  TokenRef(const TokenRef&) = delete;
  TokenRef& operator=(const TokenRef&) = delete;
  Token* get() const { return token_; }
  DWORD access() const { return info_.access; }

 private:
  HandleInfo info_;
  Token* token_ = nullptr;
};

// A process's token that acts with its ids; ERROR_ACCESS_DENIED for a
// logon's token, which has no ids on this host.
Token* acting_token(const TokenRef& ref) {
  Token* t = ref.get();
  if (t && !t->has_ids) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return t;
}

HANDLE insert_token(Token* t, DWORD access) {
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = TOKEN_TAG;
  info.access = access;
  info.data = t;
  info.on_close = close_token;
  info.retain = token_retain;
  info.release = token_release;
  HANDLE h = handle_insert(info);
  if (h == nullptr) delete t;
  return h;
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
  auto* t = new Token;
  t->has_ids = true;
  t->uid = static_cast<unsigned>(getuid());
  t->gid = static_cast<unsigned>(getgid());
  if (process != GetCurrentProcess()) {
    DWORD pid = process_id_of(process);
    DWORD error = ERROR_SUCCESS;
    if (pid == 0)
      error = ERROR_INVALID_HANDLE;
    else if (!process_real_ids(static_cast<int>(pid), &t->uid, &t->gid))
      error = ERROR_INVALID_PARAMETER;  // the process has ended
    else if (t->uid != getuid() && !(geteuid() == 0 && debug_enabled.load()))
      error = ERROR_ACCESS_DENIED;
    if (error != ERROR_SUCCESS) {
      delete t;
      SetLastError(error);
      return FALSE;
    }
  }
  DWORD size = 0;
  token_user_sid(t->uid, nullptr, &size);
  t->user.resize(size);
  token_user_sid(t->uid, t->user.data(), &size);
  HANDLE h = insert_token(t, access);
  if (h == nullptr) return FALSE;
  *token = h;
  return TRUE;
}

HANDLE token_for_account(PSID user) {
  if (!IsValidSid(user)) {
    SetLastError(ERROR_INVALID_SID);
    return nullptr;
  }
  auto* t = new Token;
  const BYTE* bytes = static_cast<const BYTE*>(user);
  t->user.assign(bytes, bytes + GetLengthSid(user));
  return insert_token(t, TOKEN_ALL_ACCESS);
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
  TokenRef ref(token);
  Token* t = acting_token(ref);
  if (t == nullptr) return FALSE;
  if (!(ref.access() & TOKEN_ADJUST_PRIVILEGES) || t->uid != getuid()) {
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
  TokenRef ref(token);
  Token* t = ref.get();
  if (t == nullptr) return FALSE;
  if (!(ref.access() & TOKEN_QUERY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (kind != TokenUser || return_length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD need = static_cast<DWORD>(sizeof(TOKEN_USER) + t->user.size());
  *return_length = need;
  if (buffer == nullptr || size < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto* user = static_cast<TOKEN_USER*>(buffer);
  user->User.Sid = static_cast<BYTE*>(buffer) + sizeof(TOKEN_USER);
  user->User.Attributes = 0;
  memcpy(user->User.Sid, t->user.data(), t->user.size());
  return TRUE;
}

// The file-system ids are the thread's own (the kernel keeps them per
// thread), which is what acting for another user in one thread needs.
BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (platform_should_fail("ImpersonateLoggedOnUser")) return FALSE;
  TokenRef ref(token);
  Token* t = acting_token(ref);
  if (t == nullptr) return FALSE;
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
  TokenRef ref(token);
  Token* t = acting_token(ref);
  if (t == nullptr) return FALSE;
  if ((t->uid != getuid() || t->gid != getgid()) && geteuid() != 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  ProcessIdentity identity{t->uid, t->gid};
  return process_create_line(&identity, application, command_line, flags, cwd, si, pi);
}

}  // namespace ostrel
