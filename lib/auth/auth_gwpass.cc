// The gateway password scheme "gwpasswd": checks a user against the
// firewall's own password file, with password ageing and a change dialog.
// When the unit has a central authentication server the dialog is carried
// to it through the TACACS+ scheme instead.
#include <crypt.h>
#include <openssl/crypto.h>
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/auth/gwpasswd.h"

namespace ostrel {
namespace {

constexpr int MIN_LENGTH = 5;
constexpr int MIN_NON_ALPHA = 1;

struct GWPASS_PRIVATE {
  int dialog;  // 0 user name, 1 password, 2-5 new password, 6 again, 7 done
  bool first_call;
  char user[32];
  char old_password[32];
  char new_password[32];
  int flags;
  AUTH_STATE* sub;  // the central server's dialog, or none
};

GWPASS_PRIVATE* priv(AUTH_STATE* state) { return static_cast<GWPASS_PRIVATE*>(state->priv); }

bool crypt_matches(const char* password, const char* stored) {
  if (strlen(stored) < 2) return false;
  auto data = std::make_unique<struct crypt_data>();
  memset(data.get(), 0, sizeof(struct crypt_data));
  const char* hash = crypt_r(password, stored, data.get());
  bool ok = hash && hash[0] != '*' && strcmp(hash, stored) == 0;
  OPENSSL_cleanse(data.get(), sizeof(struct crypt_data));
  return ok;
}

bool expired(const GWPASS_ENTRY& e, long today) {
  if (e.expiry > 0 && e.expiry < today) return true;
  return e.last_change > 0 && e.max_days > 0 && e.last_change + e.max_days < today;
}

bool meets_rules(const char* password) {
  int length = 0, non_alpha = 0;
  for (const char* p = password; *p; p++, length++)
    if (!isalpha(static_cast<unsigned char>(*p))) non_alpha++;
  return length >= MIN_LENGTH && non_alpha >= MIN_NON_ALPHA;
}

void append(char* buffer, int size, const char* text) {
  size_t used = strlen(buffer);
  if (static_cast<size_t>(size) > used) auth_copy(buffer + used, static_cast<size_t>(size) - used, text);
}

int prompt_for(GWPASS_PRIVATE* p, char* buffer, int size) {
  char text[256];
  switch (p->dialog) {
    case 0:
      append(buffer, size, "Enter Gateway Username: ");
      return AUTH_PROMPT_ECHO;
    case 1:
      append(buffer, size, "Enter Gateway Password: ");
      return AUTH_PROMPT_NOECHO;
    case 2:
      append(buffer, size, "Enter New Password: ");
      return AUTH_PROMPT_NOECHO;
    case 3:
      append(buffer, size, "The passwords do not match. Please try again.\r\nEnter New Password: ");
      return AUTH_PROMPT_NOECHO;
    case 4:
      append(buffer, size, "The new password is not different enough. Please try again.\r\nEnter New Password: ");
      return AUTH_PROMPT_NOECHO;
    case 5:
      snprintf(text, sizeof text,
               "The new password does not meet difficulty requirements. It should\r\n"
               "be at least %d characters including %d non-alphabetic characters.\r\n"
               "Enter New Password: ",
               MIN_LENGTH, MIN_NON_ALPHA);
      append(buffer, size, text);
      return AUTH_PROMPT_NOECHO;
    case 6:
      append(buffer, size, "Re-enter New Password (for verification): ");
      return AUTH_PROMPT_NOECHO;
    default:
      return AUTH_REFUSED;
  }
}

// The password step: ageing, the crypt comparison and the messages of a
// successful login.
int password_step(GWPASS_PRIVATE* p, char* buffer, int size, const char* answer) {
  GWPASS_ENTRY e;
  if (!gwpass_lookup(p->user, &e, true)) return AUTH_REFUSED;
  long today = gwpass_today();
  int result = AUTH_REFUSED;
  char typed[32];
  auth_copy(typed, sizeof typed, answer);
  if (expired(e, today)) {
    append(buffer, size, "Your password or account has expired. Please contact the administrator.\r\n");
  } else if (crypt_matches(typed, e.password)) {
    result = AUTH_OK;
    if (p->flags & AUTH_F_CHANGE) {
      if (today >= e.last_change + e.min_days) {
        memcpy(p->old_password, typed, sizeof typed);
        p->dialog = 2;
        result = prompt_for(p, buffer, size);
      } else {
        append(buffer, size, "Your last password change is too recent to allow another change now.\r\n");
      }
    } else if (e.last_change == 0 && e.max_days != 0) {
      append(buffer, size, "You should change your assigned password as soon as possible\r\n");
    } else if (e.warn_days > 0 && e.last_change > 0 && e.max_days > 0 &&
               today >= e.last_change + e.max_days - e.warn_days) {
      // Warned only when the password has a change date and a lifetime.
      char text[128];
      snprintf(text, sizeof text, "Warning: you have %ld days left to change your password\r\n",
               e.last_change + e.max_days - today);
      append(buffer, size, text);
    }
  }
  OPENSSL_cleanse(typed, sizeof typed);
  OPENSSL_cleanse(&e, sizeof e);
  return result;
}

int local_respond(GWPASS_PRIVATE* p, char* buffer, int size, const char* answer) {
  bool empty = !answer || !*answer;
  if (empty) {
    if (!p->first_call) return AUTH_REFUSED;
    p->first_call = false;
    return prompt_for(p, buffer, size);
  }
  p->first_call = false;
  switch (p->dialog) {
    case 0: {
      if (!auth_user_name_ok(answer)) return AUTH_REFUSED;
      auth_copy(p->user, sizeof p->user, answer);
      p->dialog = 1;
      if (!(p->flags & AUTH_F_DUMMY)) {
        GWPASS_ENTRY e;
        int found = gwpass_lookup(p->user, &e, true);
        OPENSSL_cleanse(&e, sizeof e);
        if (!found) {
          p->dialog = 7;
          return AUTH_REFUSED;
        }
      }
      return prompt_for(p, buffer, size);
    }
    case 1: {
      int r = password_step(p, buffer, size, answer);
      if (r == AUTH_OK || r == AUTH_REFUSED) p->dialog = 7;
      return r;
    }
    case 2:
    case 3:
    case 4:
    case 5: {
      char typed[32];
      auth_copy(typed, sizeof typed, answer);
      if (!meets_rules(typed)) {
        p->dialog = 5;
      } else if (strcasecmp(typed, p->old_password) == 0) {
        p->dialog = 4;
      } else {
        memcpy(p->new_password, typed, sizeof typed);
        p->dialog = 6;
      }
      OPENSSL_cleanse(typed, sizeof typed);
      return prompt_for(p, buffer, size);
    }
    case 6:
      if (strncmp(answer, p->new_password, 32) != 0) {
        p->dialog = 3;
        return prompt_for(p, buffer, size);
      }
      p->dialog = 7;
      if (gwpass_set_password(p->user, p->new_password) != 0) {
        append(buffer, size, "Password change failed\r\n");
        return AUTH_REFUSED;
      }
      append(buffer, size, "Password changed successfully\r\n");
      return AUTH_OK;
    default:
      return AUTH_REFUSED;  // nothing follows the final result
  }
}

int gw_start(const char* args, int flags, AUTH_STATE* state) {
  GWPASS_PRIVATE* p = static_cast<GWPASS_PRIVATE*>(calloc(1, sizeof(GWPASS_PRIVATE)));
  if (!p) return 1;
  p->first_call = true;
  p->flags = flags;
  state->priv = p;
  const char* central = auth_central_server();
  if (central[0] && !(flags & AUTH_F_DUMMY)) {
    char argument[400];
    snprintf(argument, sizeof argument, "%s/gwpasswd", central);
    if (auth_start("tacacs+", argument, flags | AUTH_F_SUBAUTH, &p->sub) != 0) auth_end(&p->sub);
    OPENSSL_cleanse(argument, sizeof argument);
  }
  return 0;
}

void gw_end(AUTH_STATE* state) {
  GWPASS_PRIVATE* p = priv(state);
  if (!p) return;
  auth_end(&p->sub);
  OPENSSL_cleanse(p, sizeof *p);
  free(p);
  state->priv = nullptr;
}

int gw_respond(char* buffer, int size, const char* response, AUTH_STATE* state) {
  GWPASS_PRIVATE* p = priv(state);
  if (!p) return AUTH_REFUSED;
  if (p->sub) {
    char answer[1024];
    auth_copy(answer, sizeof answer, response ? response : "");
    int r = auth_respond(buffer, size, answer, &p->sub);
    OPENSSL_cleanse(answer, sizeof answer);
    return r;
  }
  return local_respond(p, buffer, size, response);
}

int gw_check(const char* user, const char* password, AUTH_STATE* state) {
  GWPASS_ENTRY e;
  if (!gwpass_lookup(user, &e, true)) return AUTH_REFUSED;
  int r = AUTH_REFUSED;
  // Unlike the dialog, the check also ages an assigned password (last change 0).
  long today = gwpass_today();
  bool aged = (e.expiry > 0 && e.expiry < today) || (e.max_days > 0 && e.last_change + e.max_days < today);
  if (!aged && crypt_matches(password, e.password)) r = AUTH_OK;
  OPENSSL_cleanse(&e, sizeof e);
  return r;
}

int gw_get_user(char* buffer, int size, AUTH_STATE* state) {
  GWPASS_PRIVATE* p = priv(state);
  if (!p) return 1;
  if (p->sub) return auth_get_user(buffer, size, &p->sub);
  auth_copy(buffer, static_cast<size_t>(size), p->user);
  return buffer[0] ? 0 : 1;
}

}  // namespace

int auth_gwpass_init(AUTH_OPS* ops) {
  ops->start = gw_start;
  ops->end = gw_end;
  ops->respond = gw_respond;
  ops->check = gw_check;
  ops->get_user = gw_get_user;
  return 0;
}

}  // namespace ostrel
