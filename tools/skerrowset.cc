// skerrowset: the remote-management key tool.
//
//   skerrowset                      the menu
//   skerrowset -a|-c [name [-]]     add or change a peer's pass phrase
//   skerrowset name [-]             the same
//   skerrowset -d [name]            delete a peer
//   skerrowset -l                   list the file
// A pass phrase is typed at the console without echo, or given as "-" and
// read as one line from standard input; a pass phrase written on the
// command line would show in every user's process list and is refused.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tools/skerrowset.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/auth/auth.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "tools/console.h"
#include "tools/rewrite.h"

namespace ostrel {
namespace {

constexpr size_t PHRASE_MAX = 64;
constexpr size_t PHRASE_ARGUMENT_MAX = 129;

const REWRITE_TEXTS TEXTS = {console_write, "reading skerrow", "Couldn't find Skerrow %s in skerrow's file\n",
                             "Can't open Skerrow keys file for updating\n"};

struct Tool {
  std::string path;          // skerrowkeys in the file system
  unsigned char key[8];      // this host's identity key, for the run
};

// Ends the run when the key file cannot be read; otherwise whether it has
// a line for each address.
std::vector<bool> lines_present(const Tool& tool, const std::vector<std::string>& addresses) {
  FILE* f = fopen(tool.path.c_str(), "re");
  if (!f) {
    console_printf("Can't open users file %s\n", SKERROWKEYS_PATH);
    exit(1);
  }
  std::vector<bool> present(addresses.size(), false);
  std::string line;
  for (int c = fgetc(f);; c = fgetc(f)) {
    if (c == EOF || c == '\n') {
      for (size_t i = 0; i < addresses.size(); i++)
        if (rewrite_match_peer(line, addresses[i].c_str())) present[i] = true;
      line.clear();
      if (c == EOF) break;
    } else {
      line += static_cast<char>(c);
    }
  }
  fclose(f);
  return present;
}

// The first word of an argument or of a prompted line; false for none.
bool take_name(const char* argument, const char* prompt, char name[256]) {
  char input[300];
  const char* source = argument;
  if (!source) {
    console_write(prompt);
    if (!console_read_line(input, sizeof input)) return false;
    source = input;
  }
  return sscanf(source, "%255s", name) == 1;
}

bool name_checked(const char* name) {
  if (netdb_name_ok(name)) return true;
  char safe[256];
  strnsafe(safe, name, sizeof safe, strlen(name));
  console_printf("Skerrow name/address contains invalid characters: %s\n", safe);
  return false;
}

// The dotted addresses of a name: a name beginning with a digit is one
// address, any other is resolved.
std::vector<std::string> addresses_of(const char* name) {
  std::vector<std::string> out;
  in_addr a;
  if (isdigit(static_cast<unsigned char>(name[0]))) {
    if (inet_pton(AF_INET, name, &a) == 1) {
      out.push_back(inet_ntoa(a));
      return out;
    }
  } else {
    auto host = std::make_unique<NETDB_HOST>();
    if (netdb_gethostbyname(name, host.get(), nullptr)) {
      for (int i = 0; i < host->count; i++) {
        a.s_addr = host->addresses[i];
        out.push_back(inet_ntoa(a));
      }
      return out;
    }
  }
  console_printf("Lookup of %s failed\n", name);
  return out;
}

// One line of standard input (the "-" argument), at most 129 characters
// kept; false at the end of input.
bool phrase_from_stdin(char* phrase, size_t size) {
  char line[512];
  if (!fgets(line, sizeof line, stdin)) return false;
  size_t n = strcspn(line, "\n");
  bool whole = line[n] == '\n' || feof(stdin);
  if (!whole) {
    int c;
    while ((c = getchar()) != EOF && c != '\n') {
    }
  }
  line[n] = '\0';
  if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
  if (n > PHRASE_ARGUMENT_MAX) line[PHRASE_ARGUMENT_MAX] = '\0';
  snprintf(phrase, size, "%s", line);
  OPENSSL_cleanse(line, sizeof line);
  return true;
}

// The pass phrase, from standard input or typed twice; false (with its
// message) when there is none to use.
bool ask_phrase(const char* name, bool from_stdin, char* phrase, size_t size) {
  if (from_stdin) {
    if (!phrase_from_stdin(phrase, size)) {
      console_write("Password not changed\n");
      return false;
    }
  } else {
    char prompt[400], verify[256];
    snprintf(prompt, sizeof prompt,
             "Enter up to 64 characters for 4.x Ostrels, and up to 8 characters for 3.x.\n"
             "                %s's passphrase: ",
             name);
    if (!console_read_noecho(prompt, phrase, size)) {
      console_write("\nPassword not changed\n");
      return false;
    }
    bool ok = console_read_noecho("Verify new password: ", verify, sizeof verify);
    if (!ok) console_write("\nPassword not changed\n");
    if (ok && strcmp(verify, phrase) != 0) {
      console_write("Verify password doesn't match.\n");
      ok = false;
    }
    OPENSSL_cleanse(verify, sizeof verify);
    if (!ok) return false;
  }
  if (phrase[0] == '\0') {
    console_printf("Password blank, not changed for %s\n", name);
    return false;
  }
  // The key-file reader takes only printable text as a deciphered phrase.
  for (const char* p = phrase; *p; p++) {
    if (*p < 32 || *p > 126) {
      console_write("Password not changed\n");
      return false;
    }
  }
  if (strlen(phrase) > PHRASE_MAX) phrase[PHRASE_MAX] = '\0';
  return true;
}

// Add or change; true when every address took the new phrase.
bool add_change(const Tool& tool, const char* name_argument, bool phrase_from_input) {
  char name[256];
  if (!take_name(name_argument, "Skerrow name: ", name)) return false;
  if (!name_checked(name)) return false;
  if (thissystem(name, 1) == 1) {
    console_write("The system name specified refers to the local host.");
    console_write("  Skerrowset does\n");
    console_write("not need to be run to enable Skerrow access to the ");
    console_write("local host.\n");
    return false;
  }
  std::vector<std::string> addresses = addresses_of(name);
  std::vector<bool> present = lines_present(tool, addresses);
  if (addresses.empty()) {
    console_printf("Skerrow name not found. Cannot add/change %s\n", name);
    return false;
  }
  char phrase[300];
  bool ok = ask_phrase(name, phrase_from_input, phrase, sizeof phrase);
  std::string hex;
  if (ok && !skerrowset_encipher(tool.key, phrase, &hex)) {
    console_printf("Encryption error, not changed for %s\n", name);
    ok = false;
  }
  OPENSSL_cleanse(phrase, sizeof phrase);
  if (!ok) return false;
  bool all = true;
  for (size_t i = 0; i < addresses.size(); i++) {
    const char* address = addresses[i].c_str();
    std::string line = addresses[i] + ":" + hex + ":::\n";
    int r = rewrite_set_field(tool.path, rewrite_match_peer, address, hex, line, TEXTS);
    if (r == REWRITE_APPENDED) {
      console_printf("Skerrow %s (%s)  password added.\n", name, address);
      log_numbered("204 skerrowset: %s password added to %s", address, SKERROWKEYS_PATH);
    } else if (r == REWRITE_CHANGED) {
      console_printf("Skerrow %s (%s)  password changed.\n", name, address);
      log_numbered("203 skerrowset: %s password changed in %s", address, SKERROWKEYS_PATH);
    } else {
      console_write(present[i] ? "Password not changed\n" : "Password not added\n");
      all = false;
    }
    OPENSSL_cleanse(line.data(), line.size());
  }
  OPENSSL_cleanse(hex.data(), hex.size());
  return all;
}

// Delete; true when each address's line was removed.
bool remove_peer(const Tool& tool, const char* name_argument) {
  char name[256];
  if (!take_name(name_argument, "Skerrow name to delete: ", name)) return false;
  if (!name_checked(name)) return false;
  std::vector<std::string> addresses = addresses_of(name);
  if (addresses.empty()) {
    console_printf("Skerrow name not found. Cannot delete %s\n", name);
    return false;
  }
  bool all = true;
  for (const std::string& address : addresses) {
    int r = rewrite_delete_line(tool.path, rewrite_match_peer, address.c_str(), TEXTS);
    if (r == REWRITE_FAILED) return false;  // the remaining addresses wait for a working file
    if (r != REWRITE_CHANGED) all = false;
  }
  return all;
}

void list(const Tool& tool) {
  FILE* f = fopen(tool.path.c_str(), "re");
  if (!f) {
    console_printf("Can't open users file %s\n", SKERROWKEYS_PATH);
    exit(1);
  }
  console_write("\n");
  char buf[1024];
  bool any = false;
  size_t n;
  while ((n = fread(buf, 1, sizeof buf - 1, f)) > 0) {
    buf[n] = '\0';
    console_write(buf);
    any = true;
  }
  fclose(f);
  if (!any) console_write("Skerrow keys file is empty\n");
}

void menu(const Tool& tool) {
  for (;;) {
    console_write("\n");
    console_write("\nEnter one of the Skerrowset options shown below:\n\n");
    console_write("(A)dd new Host and password\n");
    console_write("(C)hange existing Host's password\n");
    console_write("(D)elete existing Host from list\n");
    console_write("(L)ist existing Skerrowset Host entries\n");
    console_write("(Q)uit\n");
    console_write("\nSkerrowset Option: ");
    char line[256];
    if (!console_read_line(line, sizeof line)) return;  // the input ended
    switch (toupper(static_cast<unsigned char>(line[0]))) {
      case 'A':
      case 'C':
        add_change(tool, nullptr, false);
        break;
      case 'D':
        remove_peer(tool, nullptr);
        break;
      case 'L':
        list(tool);
        break;
      case 'Q':
        return;
      default:
        console_write("Option not recognized\n");
        break;
    }
  }
}

enum class Op { kMenu, kAdd, kDelete, kList };

}  // namespace

bool skerrowset_encipher(const unsigned char key[8], const char* phrase, std::string* hex) {
  unsigned char clear[PHRASE_MAX] = {0};
  size_t n = strnlen(phrase, PHRASE_MAX);
  memcpy(clear, phrase, n);
  size_t blocks = (n + 7) / 8;
  DES_cblock k;
  memcpy(k, key, 8);
  DES_key_schedule schedule;
  DES_set_key_unchecked(&k, &schedule);
  bool ok = true;
  hex->clear();
  for (size_t b = 0; b < blocks && ok; b++) {
    DES_cblock in, out, back;
    memcpy(in, clear + 8 * b, 8);
    DES_ecb_encrypt(&in, &out, &schedule, DES_ENCRYPT);
    DES_ecb_encrypt(&out, &back, &schedule, DES_DECRYPT);
    ok = memcmp(in, back, 8) == 0;
    for (int i = 0; i < 8; i++) {
      char two[3];
      snprintf(two, sizeof two, "%02X", out[i]);
      *hex += two;
    }
    OPENSSL_cleanse(in, sizeof in);
    OPENSSL_cleanse(back, sizeof back);
  }
  OPENSSL_cleanse(clear, sizeof clear);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(k, sizeof k);
  if (!ok) OPENSSL_cleanse(hex->data(), hex->size());
  return ok;
}

int skerrowset_main(int argc, char** argv) {
  Op op = Op::kMenu;
  const char* name = nullptr;
  const char* phrase = nullptr;
  std::string first = argc > 1 ? argv[1] : "";
  if (argc == 1) {
    op = Op::kMenu;
  } else if (first == "-a" || first == "-c") {
    if (argc <= 4) op = Op::kAdd;
    if (argc >= 3 && argc <= 4) name = argv[2];
    if (argc == 4) phrase = argv[3];
  } else if (first == "-d") {
    if (argc <= 3) op = Op::kDelete;
    if (argc == 3) name = argv[2];
  } else if (first == "-l") {
    if (argc == 2) op = Op::kList;
  } else if (argc <= 3) {
    op = Op::kAdd;
    name = argv[1];
    if (argc == 3) phrase = argv[2];
  }
  if (op == Op::kAdd && phrase && strcmp(phrase, "-") != 0) {
    console_write("A pass phrase on the command line is refused: give \"-\" and write it to standard input\n");
    return 1;
  }

  Tool tool;
  tool.path = sys_path(SKERROWKEYS_PATH);
  console_write("Enter Skerrow/Key pairs for Remote Management\n");
  struct stat st;
  if (stat(tool.path.c_str(), &st) != 0 && errno == ENOENT) {
    console_write("Creating skerrow keys file\n");
    int fd = open(tool.path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      console_printf("Can't create skerrow file %s\n", SKERROWKEYS_PATH);
      return 1;
    }
    close(fd);
  } else {
    int fd = open(tool.path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      console_printf("Can't open skerrow file %s\n", SKERROWKEYS_PATH);
      return 1;
    }
    close(fd);
  }
  openlog("skerrowset", 4, LOG_LOCAL0);
  if (getpass_host_key(tool.key) != 0) {
    console_write("Unable to determine Ostrel's name & IP address, These must be set\n");
    return 1;
  }

  int status = 0;
  switch (op) {
    case Op::kMenu:
      menu(tool);
      break;
    case Op::kAdd:
      if (!add_change(tool, name, phrase != nullptr) && name) status = 1;
      break;
    case Op::kDelete:
      if (!remove_peer(tool, name) && name) status = 1;
      break;
    case Op::kList:
      list(tool);
      break;
  }
  OPENSSL_cleanse(tool.key, sizeof tool.key);
  closelog();
  return status;
}

}  // namespace ostrel
