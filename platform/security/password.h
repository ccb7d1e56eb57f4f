// Password checks that change nothing: a password is right when its
// crypt(3) hash under the stored hash's setting is the whole stored hash.
// The stored hash is a host user's shadow entry (or its password field
// when it has no shadow entry) or the hash of an account of the account
// stand-in's store (platform/security/netapi.h). Every copy of a hash or a result
// is cleared before it is freed.
#pragma once

#include "platform/security/security.h"
#include "platform/base/types.h"

namespace ostrel {

// The account a SID names: a host user (this computer's domain SID and the
// RID of a host user, or LocalSystem for root) or an account of the store.
// ERROR_SUCCESS for the right password, ERROR_LOGON_FAILURE for a wrong one
// or an account that holds no usable hash, ERROR_NONE_MAPPED for no such
// account, ERROR_ACCESS_DENIED when this process may not read the hash,
// ERROR_MOD_NOT_FOUND when the hashing library cannot be loaded.
// Honours platform_fail_next as "account_check_password".
DWORD account_check_password(PSID account, const char* password);
// The comparison itself; false for a missing hashing library too.
bool password_hash_matches(const char* password, const char* hash);
// Whether the hashing library (loaded at its first use) is there; false
// with ERROR_MOD_NOT_FOUND when not. Honours platform_fail_next as
// "password_hashing".
bool password_hashing_available();

}  // namespace ostrel
