// The ACE client: its configuration file sdconf.rec, the node secret file,
// the exchange with the ACE/Server and the operations of the SecurID
// scheme. One client context per process (the frame's scheme lock
// serialises its use); one ACE_CLIENT record per dialog.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/auth/ace_message.h"
#include "lib/auth/ace_protect.h"

namespace ostrel {

// ---- ace_config.cc: directories, sdconf.rec, node secret file ------------

constexpr const char* ACE_DEFAULT_DATA_DIR = "/var/ace/";
constexpr const char* ACE_CONFIG_NAME = "sdconf.rec";
constexpr size_t ACE_CONFIG_READ = 356;   // bytes of sdconf.rec read
constexpr size_t ACE_CONFIG_AREA = 512;   // deciphered whole
constexpr size_t ACE_NODE_FILE_SIZE = 512;
constexpr size_t ACE_NODE_SECRET_AT = 64;
constexpr int ACE_MAX_SERVERS = 4;
// Key texts (first 8 characters used), config.cf settings with these
// defaults. The sdconf.rec key is the decimal text of a fixed number.
constexpr const char* ACE_CONFIG_KEY_DEFAULT = "58273146";
constexpr const char* ACE_NODE_SECRET_KEY_DEFAULT = "40718352";

struct ACE_CONFIG {
  uint32_t first_word;
  int rounds;
  int server_count;  // at most 4
  int timeout;       // seconds per round
  int cipher;        // ACE_CIPHER_OWN or ACE_CIPHER_DES
  bool use_services; // port from the services database, servers by name
  int port;
  char service[33];
  char protocol[5];
  char server_names[ACE_MAX_SERVERS][65];
  uint32_t server_addresses[ACE_MAX_SERVERS];  // network order
};

// The ACE data directory (system path ending in '/'), computed once.
const char* ace_data_dir();
// Test seam: computes the directory again at the next use.
void ace_data_dir_reset();
// The key text of a config.cf setting as an 8-byte key (zero-filled).
void ace_key_text(const char* setting, const char* default_text, uint8_t key[8]);
// Deciphers and reads the first bytes of an sdconf.rec under the key;
// 0, or -1 when fewer than 356 bytes are given.
int ace_parse_config(const uint8_t* data, size_t length, const uint8_t key[8], ACE_CONFIG* config);
// Reads sdconf.rec into the process's configuration: 0 read, 2 no file
// opens, 3 a file too short.
int ace_read_config();
const ACE_CONFIG* ace_config();
// System path of the node secret file.
void ace_node_secret_path(char* path, size_t size);
// 0 written; -1 after the 343 warning.
int put_node_secret(const uint8_t secret[16]);
// 0 with the secret; -1 when the file is missing or not 512 bytes.
int ace_read_node_secret(uint8_t secret[16]);

// ---- ace_transport.cc: the socket and the exchange ----------------------

constexpr int ACE_MODE_NEW = 3;
constexpr int ACE_MODE_FOLLOW = 4;

struct ACE_CONTEXT {
  int socket = -1;
  int last_type;
  int mode;
  int timeout;  // 0: the base one
  int current;  // index of the current server
  uint8_t digest[ACE_DIGEST_SIZE];
  uint8_t node_secret[16];
  bool has_secret;
  struct sockaddr_in local;
  bool local_multiple;  // this host's name gave several addresses
  uint8_t request[ACE_MSG_SIZE];
  uint8_t reply[ACE_MSG_SIZE];
  uint8_t accepted[ACE_MSG_SIZE];  // the last accepted reply
  bool have_accepted;
  int accepted_sent, accepted_received;
  ACE_REPLY parsed;  // the fields of the last reply
};
ACE_CONTEXT* ace_context();

int ace_open_socket();
// 1 when a reply was accepted, else 0.
int ace_exchange(ACE_CONTEXT* context);
// Sends the request in the context (body filled by the caller) as `type`
// and returns the reply code (1 for any failure); the reply's fields are in
// context->parsed.
int call_acm(int type, ACE_CONTEXT* context, int protocol);
// Logs "343 ACE Warning: TEXT: %m".
void ace_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- ace_client.cc: operations ------------------------------------------

struct ACE_HISTORY {
  uint8_t value[4];
  uint8_t pin_byte;
  uint8_t mix[16];
};

struct ACE_CLIENT {
  char user[65];
  char pin[33];
  char tokencode[33];
  char text[ACE_BODY_TEXT + 1];  // returned by the server on success
  long offset;  // server time - now + 100000; 0 while unknown
  uint8_t next_value[4];
  char system_pin[ACE_PIN_MAX + 1];
  int pin_min, pin_max, pin_user_select, pin_alnum;
  ACE_HISTORY history[3];
  int history_count;
};

// Splits a lower-cased passcode: a trailing 'r' sets *r_flag; the part
// before the first blank, tab, '\\', '/', ';', ':' or ',' is the PIN, the
// rest the tokencode. 0, or -1 when the PIN is not 4 to 8 characters (nor
// empty without a separator) or the tokencode not 4 to 16.
int ace_split_passcode(const char* passcode, char pin[33], char tokencode[33], bool* r_flag);

int ace_open(ACE_CLIENT* client);
void ace_close();
// The server's time, or -1.
long ace_server_time(ACE_CLIENT* client);
// 0 accepted, 2 next tokencode, 5 new PIN, 1 refused. Overwrites passcode.
int ace_check_passcode(char* passcode, const char* user, ACE_CLIENT* client);
int ace_next_code(const char* tokencode, ACE_CLIENT* client);
// 6 accepted, 7 rejected.
int ace_set_pin(const char* pin, int cancel, ACE_CLIENT* client);

}  // namespace ostrel
