// wardkey: the gateway password tool.
//
//   wardkey [-x] [user ...]
// A first argument beginning with '-' asks for print-only mode: the crypt
// text of each new password is printed and gwpasswd is left alone. Without
// gwpasswd the tool works in print-only mode. Otherwise the password field
// of the user's line is replaced, under the writers' lock of the file.
// New passwords are hashed with yescrypt, so every character counts; the
// readers of the file verify any crypt(3) method, old DES fields included.
#include "tools/wardkey.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/auth/gwpasswd.h"
#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "tools/console.h"
#include "tools/rewrite.h"

namespace ostrel {
namespace {

// The gateway password dialog reads at most this many characters of an
// answer, so a longer password could never be typed there.
constexpr size_t PASSWORD_MAX = 31;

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

// Asks for the new password twice; true with the whole entry in password.
// An entry longer than PASSWORD_MAX is refused, never cut.
bool ask_password(const char* user, char* password) {
  char prompt[100];
  snprintf(prompt, sizeof prompt, "%s's password: ", user);
  char entry[256], verify[256];
  bool ok = false;
  if (!console_read_noecho(prompt, entry, sizeof entry)) {
    console_write("\nPassword not changed\n");
  } else {
    size_t n = strnlen(entry, PASSWORD_MAX + 1);
    bool too_long = n > PASSWORD_MAX;
    if (too_long) n = 0;
    memcpy(password, entry, n);
    password[n] = '\0';
    OPENSSL_cleanse(entry, sizeof entry);
    if (too_long) {
      console_printf("Password longer than %zu characters, not changed for %s\n", PASSWORD_MAX, user);
    } else if (!console_read_noecho("Verify new password: ", verify, sizeof verify)) {
      console_write("\nPassword not changed\n");
    } else if (strcmp(verify, password) != 0) {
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
  std::string hash = wardkey_hash(password);
  OPENSSL_cleanse(password, sizeof password);
  if (hash.empty()) {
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

std::string wardkey_hash(const char* password) {
  // The salt comes from the random generator: crypt_gensalt_ra is given
  // our own bytes rather than left to find its own source.
  unsigned char random[16];  // the usual salt size of the method
  if (RAND_bytes(random, sizeof random) != 1) return "";
  char* setting = crypt_gensalt_ra(WARDKEY_METHOD, 0, reinterpret_cast<const char*>(random), sizeof random);
  OPENSSL_cleanse(random, sizeof random);
  if (!setting) return "";
  void* data = nullptr;
  int size = 0;
  const char* out = crypt_ra(password, setting, &data, &size);
  std::string hash = out && out[0] == '$' ? out : "";
  if (data) OPENSSL_cleanse(data, static_cast<size_t>(size));
  free(data);
  free(setting);
  return hash;
}

int wardkey_main(int argc, char** argv) {
  int next = 1;
  bool print_only = false;
  if (argc > 1 && argv[1][0] == '-') {
    print_only = true;
    next = 2;
  }
  bool names_given = next < argc;
  std::string path = sys_path(GWPASSWD_PATH);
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
