// Fuzzes the reading of an ACE reply: the input is one datagram; a block of
// the right size is read as it arrives and after unsealing with a fixed key
// under both ciphers.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "lib/auth/ace_message.h"
#include "lib/auth/ace_protect.h"

namespace {

void read_block(const uint8_t* block) {
  using namespace ostrel;
  ACE_REPLY r;
  ace_msg_parse_reply(block, &r);
  if (strlen(r.text) > ACE_BODY_TEXT || strlen(r.system_pin) > ACE_PIN_MAX) __builtin_trap();
  if (r.has_secret != (ace_msg_secret_offset(r.code) != 0)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size != ACE_MSG_SIZE) return 0;  // the client drops every other size unread
  uint8_t block[ACE_MSG_SIZE];
  memcpy(block, data, sizeof block);
  read_block(block);
  static const uint8_t key[8] = {'4', '0', '7', '1', '8', '3', '5', '2'};
  for (int cipher : {ACE_CIPHER_OWN, ACE_CIPHER_DES}) {
    memcpy(block, data, sizeof block);
    if (ace_unseal(block + ACE_SEAL_FROM, key, ACE_MSG_SIZE - ACE_SEAL_FROM, cipher) == 0) read_block(block);
  }
  return 0;
}
