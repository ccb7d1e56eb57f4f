// Account names ("name", or a server or domain part and a name, the server
// part introduced by backslashes or slashes), their lookup, the two account
// slots of the shared header and the emulated ids (bit 28 marks an account
// of this computer).
#pragma once

#include <cstdint>

#include "emulation/kernel/zan_layout.h"
#include "platform/security/security.h"

namespace ostrel::zan {

// out holds at least as much as account. Returns out, or null (out empty)
// when the name does not begin with a separator.
char* ZanParseDCFromAccount(const char* account, char* out);
char* ZanParseNameFromAccount(const char* account, char* out);
char* ZanParseAccount(const char* domain, const char* name, char* out);
int ZanIsAccountLocal(const char* domain);
uint32_t ZanGetRidFromSid(PSID sid);
void ZanClearAcct(account* record);
int ZanLookupAcct(const char* account_name, account* record);
// slot 0 or 1 of Accts; a failed lookup stores a cleared record named
// "Already Looked". Returns whether the account was found.
int ZanAddAcctAt(const char* account_name, int slot);
int ZanIsIdLocal(uint32_t id);
uint32_t ZanConvertIdToRid(uint32_t id, int* local);

}  // namespace ostrel::zan
