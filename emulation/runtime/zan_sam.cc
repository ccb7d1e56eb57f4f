// The account-database calls of the runtime: opening an account by its
// RID on this computer or in the domain, and checking a password.
//
// The check changes nothing: it asks the account source whether the
// password is the account's (platform/security/password.h) instead of changing the
// password to itself, which would rewrite the account.
#include <cstdio>
#include <cstring>

#include "emulation/runtime/zan_ident.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/security/netapi.h"
#include "platform/security/password.h"
#include "platform/system/registry.h"

namespace ostrel::zan {
namespace {

constexpr int kThisComputer = 2;
constexpr int kDomain = 4;
constexpr size_t kSidRoom = 8 + 4 * 5;
constexpr const char* kWinlogonKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

HKEY g_winlogon = nullptr;
bool g_have_dc = false;

// The account with a RID at a place: its SID in sid; false when no user
// account of that RID is there.
bool account_at(uint32_t rid, int local, PSID sid) {
  authority record;
  if (!ZanMakeAccountFromRid(rid, local, SidTypeUser, &record)) return false;
  return record.Type == SidTypeUser && ZanAccountSid(record, sid, kSidRoom);
}

}  // namespace

int ZanReadWinlogonValue(const char* name, char* out) {
  if (!g_winlogon &&
      RegOpenKeyExA(HKEY_LOCAL_MACHINE, kWinlogonKey, 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, &g_winlogon) !=
          ERROR_SUCCESS) {
    g_winlogon = nullptr;
    ZanSetErrnoFromLastError();
    return 0;
  }
  char value[256];
  DWORD size = sizeof value, type = 0;
  LONG status = RegQueryValueExA(g_winlogon, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    ZanSetErrnoFromLastError();
    return 0;
  }
  if (type != REG_SZ || size == 0) {
    ZanSetErrno(ZAN_EINVAL);
    return 0;
  }
  value[size < sizeof value ? size : sizeof value - 1] = '\0';
  strcpy(out, value);
  return 1;
}

int ZanSamOpenUser(uint32_t rid, int passes, PSID user) {
  int local_user = ZanIsUserLocal();
  if (!local_user && !g_have_dc) {
    BYTE* buffer = nullptr;
    NET_API_STATUS status = NetGetDCName(nullptr, nullptr, &buffer);
    if (status != NERR_Success) {
      SetLastError(status);
      ZanSetErrnoFromLastError();
      return 0;
    }
    NetApiBufferFree(buffer);
    g_have_dc = true;
  }
  if ((passes & kThisComputer) && account_at(rid, 1, user)) return kThisComputer;
  if (local_user || !(passes & kDomain)) return 0;
  char domain[256];
  if (!ZanReadWinlogonValue("CachePrimaryDomain", domain)) return 0;
  return account_at(rid, 0, user) ? kDomain : 0;
}

int ZanSamValidatePassword(uint32_t rid, const char* password) {
  int passes = kThisComputer | kDomain;
  for (int attempt = 0; attempt < 2; ++attempt) {
    alignas(4) BYTE sid[kSidRoom];
    int where = ZanSamOpenUser(rid, passes, sid);
    if (where) {
      DWORD status = account_check_password(sid, password);
      if (status == ERROR_SUCCESS) {
        ZanSetErrno(0);
        return 1;
      }
      ZanSetErrno(ZAN_EINVAL);
    }
    if (!where || where == kDomain) break;
    passes = kDomain;
  }
  return 0;
}

}  // namespace ostrel::zan
