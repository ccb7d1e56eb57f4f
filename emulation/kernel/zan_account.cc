// Account names and the account slots.
#include "emulation/kernel/zan_account.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "emulation/kernel/zan_shmem.h"
#include "platform/base/system.h"

namespace ostrel::zan {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

const char* last_separator(const char* s) {
  const char* last = nullptr;
  for (const char* p = s; *p; ++p)
    if (is_separator(*p)) last = p;
  return last;
}

}  // namespace

char* ZanParseDCFromAccount(const char* account, char* out) {
  out[0] = '\0';
  if (!is_separator(account[0])) return nullptr;
  const char* last = last_separator(account);
  size_t n = static_cast<size_t>(last - account);
  memcpy(out, account, n);
  out[n] = '\0';
  // The leading separators are written as backslashes.
  for (size_t i = 0; i < n && is_separator(out[i]); ++i) out[i] = '\\';
  return out;
}

char* ZanParseNameFromAccount(const char* account, char* out) {
  const char* last = is_separator(account[0]) ? last_separator(account) : nullptr;
  strcpy(out, last ? last + 1 : account);
  return out;
}

char* ZanParseAccount(const char* domain, const char* name, char* out) {
  size_t at = 0;
  if (domain && *domain) {
    at = strlen(domain);
    memcpy(out, domain, at);
    out[at++] = '\\';
  }
  strcpy(out + at, name);
  return out;
}

int ZanIsAccountLocal(const char* domain) {
  char computer[18];
  DWORD size = sizeof computer;
  if (!GetComputerNameA(computer, &size)) return 0;
  return strcasecmp(domain, computer) == 0;
}

uint32_t ZanGetRidFromSid(PSID sid) {
  if (!IsValidSid(sid)) return 0xFFFFFFFFu;
  BYTE count = *GetSidSubAuthorityCount(sid);
  if (count < 1 || count > 5) return 0xFFFFFFFFu;
  uint32_t rid;
  memcpy(&rid, GetSidSubAuthority(sid, count - 1), sizeof rid);
  return rid;
}

void ZanClearAcct(account* record) {
  memset(record, 0, sizeof *record);
  record->Rid = 0xFFFFFFFFu;
  record->Location = 0xFFFFFFFFu;
  record->Type = SidTypeUnknown;
}

int ZanLookupAcct(const char* account_name, account* record) {
  ZanClearAcct(record);
  std::string server(strlen(account_name) + 1, '\0');
  std::string name(strlen(account_name) + 1, '\0');
  bool has_server = ZanParseDCFromAccount(account_name, server.data()) != nullptr;
  ZanParseNameFromAccount(account_name, name.data());
  snprintf(record->Name, sizeof record->Name, "%s", name.c_str());
  alignas(4) BYTE sid[8 + 4 * 7];  // room for 7 sub-authorities
  char domain[18];
  DWORD sid_size = sizeof sid, domain_size = sizeof domain;
  SID_NAME_USE use;
  if (!LookupAccountNameA(has_server ? server.c_str() : nullptr, name.c_str(), sid, &sid_size, domain, &domain_size,
                          &use))
    return 0;
  record->Type = use;
  record->Rid = ZanGetRidFromSid(sid);
  record->Location = ZanIsAccountLocal(domain) ? 1 : 0;
  return 1;
}

int ZanAddAcctAt(const char* account_name, int slot) {
  if (slot != 0 && slot != 1) return 0;
  account record;
  int found = ZanLookupAcct(account_name, &record);
  if (!found) {
    ZanClearAcct(&record);
    snprintf(record.Name, sizeof record.Name, "%s", "Already Looked");
  }
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  memcpy(&s->Accts[slot], &record, sizeof record);
  ZanReleaseSharedMemoryAccess();
  return found;
}

int ZanIsIdLocal(uint32_t id) { return (id >> 28) & 1; }

uint32_t ZanConvertIdToRid(uint32_t id, int* local) {
  *local = ZanIsIdLocal(id);
  return id & ~(1u << 28);
}

}  // namespace ostrel::zan
