// wardkey: sets gateway passwords in gwpasswd from the console, or prints
// their crypt(3) text.
#pragma once

#include <string>

namespace ostrel {

// The crypt(3) method of the passwords wardkey writes.
constexpr const char* WARDKEY_METHOD = "$y$";

// The crypt(3) text of password under a fresh random salt; "" when no hash
// could be made.
std::string wardkey_hash(const char* password);

int wardkey_main(int argc, char** argv);

}  // namespace ostrel
