// wardkey: sets gateway passwords in gwpasswd from the console, or prints
// their crypt(3) text.
#pragma once

namespace ostrel {

// A fresh two-character salt of traditional crypt(3) from the random
// generator; false when it has no randomness to give.
bool crypt_salt(char salt[3]);

int wardkey_main(int argc, char** argv);

}  // namespace ostrel
