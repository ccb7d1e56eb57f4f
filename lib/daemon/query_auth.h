// The authentication calls that the rule queries make. The daemon library
// does not link the authentication library; that library fills this table
// when it initialises. With no table installed every start fails, so a
// connection whose rule needs a user is refused.
#pragma once

namespace ostrel {

struct AUTH_STATE;

struct QUERY_AUTH_HOOKS {
  // 0 started; non-zero refused.
  int (*start_sequence)(const char* list, int flags, AUTH_STATE** state);
  // 0 when a non-empty value was copied.
  int (*get_user)(char* buffer, int size, AUTH_STATE** state);
  int (*get_groups)(char* buffer, int size, AUTH_STATE** state);
  int (*status)(char* buffer, int size, AUTH_STATE** state);
  // 1 when the user has a line in the gateway password file.
  int (*user_exists)(const char* user);
};

// Flag of a sequence start for a dynamic user.
constexpr int QUERY_AUTH_DYNAMIC = 0x10;

// Installs the table (null removes it). The table must outlive its use.
void query_set_auth_hooks(const QUERY_AUTH_HOOKS* hooks);
const QUERY_AUTH_HOOKS* query_auth_hooks();

}  // namespace ostrel
