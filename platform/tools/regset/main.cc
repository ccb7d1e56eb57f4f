// regset: sets or deletes a stored registry value of HKEY_LOCAL_MACHINE
// under the drive root.
//   regset KEY NAME dword NUMBER
//   regset KEY NAME sz TEXT
//   regset -d KEY NAME
// Exit 0 on success, 1 on a file error, 2 on bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/registry_store.h"

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "-d") == 0) {
    if (ostrel::registry_delete_value(argv[2], argv[3])) return 0;
    fprintf(stderr, "regset: cannot delete %s\\%s\n", argv[2], argv[3]);
    return 1;
  }
  if (argc != 5) {
    fprintf(stderr, "usage: regset KEY NAME dword NUMBER | regset KEY NAME sz TEXT | regset -d KEY NAME\n");
    return 2;
  }
  bool ok;
  if (strcmp(argv[3], "dword") == 0) {
    char* end = nullptr;
    unsigned long v = strtoul(argv[4], &end, 0);
    if (*argv[4] == '\0' || *argv[4] == '-' || *end != '\0' || v > 0xFFFFFFFFul) {
      fprintf(stderr, "regset: bad number '%s'\n", argv[4]);
      return 2;
    }
    ok = ostrel::registry_store_dword(argv[1], argv[2], static_cast<ostrel::DWORD>(v));
  } else if (strcmp(argv[3], "sz") == 0) {
    ok = ostrel::registry_store_sz(argv[1], argv[2], argv[4]);
  } else {
    fprintf(stderr, "regset: unknown type '%s'\n", argv[3]);
    return 2;
  }
  if (!ok) {
    fprintf(stderr, "regset: cannot set %s\\%s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
