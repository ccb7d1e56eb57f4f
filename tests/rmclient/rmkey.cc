// Test and demo tool: prints the key field that the named host's key files
// hold for a pass phrase (the phrase enciphered under that host's identity
// key), for lab units whose key files are laid out by a script.
//   rmkey PHRASE HOSTNAME ADDRESS
#include <cstdio>

#include "tests/support/keys.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: rmkey PHRASE HOSTNAME ADDRESS\n");
    return 2;
  }
  printf("%s\n", ostrel::testing::encode_key(argv[1], argv[2], argv[3]).c_str());
  return 0;
}
