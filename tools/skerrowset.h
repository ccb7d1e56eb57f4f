// skerrowset: maintains the remote-management key file skerrowkeys from the
// console. Each peer address gets one line, "ADDRESS:KEY:::", whose key is
// the shared pass phrase enciphered under this host's identity key.
#pragma once

#include <string>

namespace ostrel {

// The key field of a pass phrase (at most 64 characters are used): the
// phrase zero-padded to whole 8-byte blocks, each enciphered with DES-ECB
// under key and written as 16 upper-case hexadecimal digits. False when a
// block does not decipher back to its text.
bool skerrowset_encipher(const unsigned char key[8], const char* phrase, std::string* hex);

int skerrowset_main(int argc, char** argv);

}  // namespace ostrel
