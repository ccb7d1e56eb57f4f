// wardkey: the gateway password tool.
//
//   wardkey [-x] [user ...]
// A first argument beginning with '-' asks for print-only mode: the crypt
// text of each new password is printed and gwpasswd is left alone. Without
// gwpasswd the tool works in print-only mode. Otherwise the password field
// of the user's line is replaced, under the writers' lock of the file.
#include "tools/wardkey.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "lib/auth/gwpasswd.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "tools/console.h"
#include "tools/rewrite.h"

namespace ostrel {
namespace {

constexpr char SALT_ALPHABET[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t PASSWORD_MAX = 8;  // traditional crypt(3) reads no more

const REWRITE_TEXTS TEXTS = {console_write, "reading user", "Couldn't find user %s in user's file\n",
                             "Can't open gateway user file for updating\n"};

// Whether gwpasswd has a line for the user; ends the run when the file
// cannot be read.
bool user_listed(const std::string& path, const char* user) {
  FILE* f = fopen(path.c_str(), "re");
  if (!f) {
    console_printf("Can't open users file %s\n", GWPASSWD_PATH);
    exit(1);
  }
  bool found = false;
  std::string line;
  int c;
  for (;;) {
    c = fgetc(f);
    if (c == EOF || c == '\n') {
      found = rewrite_match_user(line, user);
      OPENSSL_cleanse(line.data(), line.size());
      line.clear();
      if (found || c == EOF) break;
    } else {
      line += static_cast<char>(c);
    }
  }
  fclose(f);
  return found;
}

// Asks for the new password twice; true with the (at most 8) characters
// that count in password.
bool ask_password(const char* user, char* password) {
  char prompt[100];
  snprintf(prompt, sizeof prompt, "%s's password: ", user);
  char entry[256], verify[256];
  bool ok = false;
  if (!console_read_noecho(prompt, entry, sizeof entry)) {
    console_write("\nPassword not changed\n");
  } else {
    size_t n = strnlen(entry, PASSWORD_MAX);
    memcpy(password, entry, n);
    password[n] = '\0';
    OPENSSL_cleanse(entry, sizeof entry);
    if (!console_read_noecho("Verify new password: ", verify, sizeof verify)) {
      console_write("\nPassword not changed\n");
    } else if (strcmp(verify, password) != 0) {
      // The verification is compared whole: a longer first entry never
      // matches, so no password silently loses its tail.
      console_write("Verify password doesn't match.\n");
    } else {
      ok = true;
    }
  }
  OPENSSL_cleanse(entry, sizeof entry);
  OPENSSL_cleanse(verify, sizeof verify);
  if (!ok) OPENSSL_cleanse(password, PASSWORD_MAX + 1);
  return ok;
}

// One user; true when the password was changed (or printed).
bool one_user(const std::string& path, const char* user, bool print_only) {
  if (!print_only && !user_listed(path, user)) {
    console_printf("Can't lookup user \"%s\"\n", user);
    return false;
  }
  char password[PASSWORD_MAX + 1] = {0};
  if (!ask_password(user, password)) return false;
  if (password[0] == '\0') {
    console_printf("Password blank, not changed for %s\n", user);
    return false;
  }
  char salt[3];
  auto data = std::make_unique<crypt_data>();
  memset(data.get(), 0, sizeof(crypt_data));
  const char* hashed = crypt_salt(salt) ? crypt_r(password, salt, data.get()) : nullptr;
  std::string hash = hashed && hashed[0] != '*' ? hashed : "";
  OPENSSL_cleanse(password, sizeof password);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (hash.size() != 13) {
    console_write("Password not changed\n");
    return false;
  }
  if (print_only) {
    console_printf("%s : %s\n", user, hash.c_str());
    return true;
  }
  if (rewrite_set_field(path, rewrite_match_user, user, hash, "", TEXTS) != REWRITE_CHANGED) {
    console_write("Password not changed\n");
    return false;
  }
  console_printf("User %s password changed.\n", user);
  char safe[300];
  strsafe(safe, user, sizeof safe);
  log_numbered("203 wardkey: %s password changed in %s", safe, GWPASSWD_PATH);
  return true;
}

}  // namespace

bool crypt_salt(char salt[3]) {
  unsigned char r[2];
  if (RAND_bytes(r, sizeof r) != 1) return false;
  salt[0] = SALT_ALPHABET[r[0] & 63];
  salt[1] = SALT_ALPHABET[r[1] & 63];
  salt[2] = '\0';
  return true;
}

int wardkey_main(int argc, char** argv) {
  int next = 1;
  bool print_only = false;
  if (argc > 1 && argv[1][0] == '-') {
    print_only = true;
    next = 2;
  }
  bool names_given = next < argc;
  std::string path = map_path(GWPASSWD_PATH);
  if (!print_only) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
      int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        console_printf("Can't open user file %s\n", GWPASSWD_PATH);
        return 1;
      }
      close(fd);
    } else {
      console_write("Printing encrypted passwords to stdout\n");
      print_only = true;
    }
  }
  openlog("wardkey", 4, LOG_LOCAL0);
  bool all_done = true;
  for (;;) {
    console_write("\n");
    char input[256];
    const char* source;
    if (names_given) {
      if (next >= argc) break;
      source = argv[next++];
    } else {
      console_write("Gateway user name: ");
      if (!console_read_line(input, sizeof input)) break;
      source = input;
    }
    char user[65];
    if (sscanf(source, "%64s", user) != 1) break;
    if (!one_user(path, user, print_only)) all_done = false;
  }
  closelog();
  return names_given && !all_done ? 1 : 0;
}

}  // namespace ostrel
