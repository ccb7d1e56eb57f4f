// The authentication library: one interface to every authentication scheme.
//
// A scheme is a named set of operations (AUTH_OPS). The frame keeps the table
// of schemes usable in this process, starts an authentication by scheme name,
// passes the user's answers to it one line at a time and reports the outcome,
// the user name, the groups and a status text for the statistics line.
//
// Callers hold an AUTH_STATE pointer and pass its address to every frame
// call; a scheme's operations receive the AUTH_STATE itself.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/daemon/threads.h"

namespace ostrel {

// ---- auth_frame.cc -------------------------------------------------------

// Result codes of respond, dialog and check.
constexpr int AUTH_OK = 0;             // authenticated
constexpr int AUTH_REFUSED = 1;        // refused or ended
constexpr int AUTH_PROMPT_ECHO = 2;    // show the prompt, read with echo
constexpr int AUTH_PROMPT_NOECHO = 3;  // show the prompt, read without echo (passwords)
constexpr int AUTH_PROMPT_TOKEN = 4;   // show the prompt, read without echo (token codes)
constexpr int AUTH_INCOMPLETE = -1;    // not finished, or a check the scheme cannot make

// Flags of auth_start.
constexpr int AUTH_F_CHANGE = 0x01;            // the user asked to change the password
constexpr int AUTH_F_NO_NEW_KEY = 0x02;        // no new one-time key offered
constexpr int AUTH_F_SUBAUTH = 0x04;           // sub-dialog at the central server
constexpr int AUTH_F_CHECK_BY_RESPOND = 0x08;  // auth_check may use respond
constexpr int AUTH_F_DYNAMIC = 0x10;           // the rule allows dynamic users
constexpr int AUTH_F_CHECK_ONLY = 0x20;        // only schemes with a check operation
constexpr int AUTH_F_DUMMY = 0x40;             // dummy prompt that never succeeds

struct AUTH_STATE;

// I/O records of auth_dialog.
struct AUTH_OUTPUT {
  int length;    // buffer size on entry, prompt length on return
  char* buffer;
  int flags;     // set to 0 by the frame
  int spare;
};
struct AUTH_INPUT {
  int length;    // 0 an empty response, below 0 a terminated text
  char* text;
  int flags;     // non-zero: an answer other than text
  int spare;
};

// The operations of one scheme, in slot order. Any slot may be empty.
struct AUTH_OPS {
  void (*end)(AUTH_STATE* state);
  int (*start)(const char* args, int flags, AUTH_STATE* state);
  int (*respond)(char* prompt, int size, const char* response, AUTH_STATE* state);
  int (*dialog)(AUTH_OUTPUT* out, AUTH_INPUT* in, AUTH_STATE* state);
  int (*check)(const char* user, const char* password, AUTH_STATE* state);
  void* unused;
  int (*get_user)(char* buffer, int size, AUTH_STATE* state);
  int (*get_groups)(char* buffer, int size, AUTH_STATE* state);
  int (*status)(char* buffer, int size, AUTH_STATE* state);
  void (*lock)(int on, AUTH_STATE* state);
  void (*reload)();
};

// One usable scheme; built by auth_init and never freed.
struct AUTH_SCHEME {
  AUTH_SCHEME* next;
  const char* name;  // points into auth_schemes
  AUTH_OPS ops;
  MUTEX mutex;
};

// One authentication in progress.
struct AUTH_STATE {
  void* priv;        // scheme-private data
  int flags;         // as given to auth_start
  int last_result;
  AUTH_SCHEME* scheme;
};

struct AUTH_SCHEME_ENTRY {
  const char* name;
  int (*init)(AUTH_OPS* ops);  // 0 when the scheme is usable here
};
// The fixed scheme table, ended by an empty pair.
extern const AUTH_SCHEME_ENTRY auth_schemes[];

// Also installs the frame calls that the daemon library's rule queries use.
void auth_init();
void auth_reload(int force);
int auth_start(const char* scheme, const char* args, int flags, AUTH_STATE** st);
int auth_start_sequence(const char* list, int flags, AUTH_STATE** st);
// Edits the response in place (white space trimmed, backspace and DEL applied).
int auth_respond(char* prompt, int size, char* response, AUTH_STATE** st);
int auth_dialog(AUTH_OUTPUT* out, AUTH_INPUT* in, AUTH_STATE** st);
int auth_check(const char* user, const char* password, AUTH_STATE** st);
int auth_get_user(char* buffer, int size, AUTH_STATE** st);
int auth_get_groups(char* buffer, int size, AUTH_STATE** st);
int auth_status(char* buffer, int size, AUTH_STATE** st);
void auth_end(AUTH_STATE** st);
void auth_lock(AUTH_SCHEME* scheme, int on, AUTH_STATE* state);
[[noreturn]] void auth_no_memory(const char* where);

// The central authentication server: "" or "server/secret".
const char* auth_central_server();
// The shared secret of the central server derived from its key: 16
// printable characters without '/', '\\' or ','; out holds 17 bytes.
void auth_server_secret(const char* key, char* out);

// True when a user name may enter the frame: not empty, and no blank,
// control character or ':'.
bool auth_user_name_ok(const char* name);

// In a restartable daemon authrule.cf is loaded once and registered with the
// restart watch, and auth_reload does nothing.
bool auth_is_restartable();
void auth_watch_file(const char* path);

// ---- auth_seq.cc: scheme sequences ---------------------------------------

constexpr const char* AUTHRULE_CF_PATH = "/Velmor/Ostrel/sg/authrule.cf";
int auth_seq_init(AUTH_OPS* ops);
int auth_seq_load_config();
// One rule line of authrule.cf as the sequence scheme reads it: the rule's
// name and its list; cut when the line was longer than the 511 characters
// kept of it.
struct AUTH_RULE_LINE {
  int line;
  bool cut;
  std::string name;
  std::string list;
};
// The rule lines of an open authrule.cf, in file order.
std::vector<AUTH_RULE_LINE> auth_seq_parse_rules(FILE* file);
// True when a list word (key, with its ':' part) may run for a user with
// this allowed list (null: unrestricted).
bool auth_seq_word_allowed(const char* allowed_list, const char* key);
void auth_seq_reload();

// ---- auth_gwpass.cc: gateway passwords -----------------------------------

int auth_gwpass_init(AUTH_OPS* ops);
// 1 when a line of the gateway password file names the user exactly.
int gwpass_user_exists(const char* user);
// Replaces the user's password in place; 0 done, -1 failed.
int gwpass_set_password(const char* user, const char* password);

// ---- auth_tacacs.cc: TACACS+ ---------------------------------------------

int auth_tacacs_init(AUTH_OPS* ops);

// ---- auth_radius.cc: RADIUS ----------------------------------------------

int auth_radius_init(AUTH_OPS* ops);

// ---- auth_skey.cc: S/Key and OTP -----------------------------------------

int auth_skey_init(AUTH_OPS* ops);

// ---- auth_cryptocard.cc: CRYPTOCard tokens -------------------------------

int auth_cryptocard_init(AUTH_OPS* ops);

// ---- auth_digpath.cc: Digital Pathways -----------------------------------

int auth_digpath_init(AUTH_OPS* ops);

// ---- auth_ace.cc: SecurID through the ACE client --------------------------

// Fails, leaving the scheme out of the process, without sdconf.rec.
int auth_ace_init(AUTH_OPS* ops);

// ---- auth_ntdomain.cc: NT domain logons ----------------------------------

int auth_ntdomain_init(AUTH_OPS* ops);

// ---- getpass.cc: remote-management key lookups ---------------------------

constexpr const char* SKERROWKEYS_PATH = "/Velmor/Ostrel/sg/skerrowkeys";
constexpr const char* FLEDGELS_PATH = "/Velmor/Ostrel/sg/fledgels";
// Size of the key output of the lookups: 64 bytes and a terminating NUL.
constexpr size_t GETPASS_KEY_SIZE = 65;
int getpassrmgt(const char* peer, char* key, const char* caller);
int getpassfledgel(const char* unit, char* key);
int getpass_decode_key(char* key, const char* hex);
// This host's identity key, the DES key under which the key files are
// enciphered: the address text and then the name of this host folded into a
// 32-bit number (times 31 plus each character), written as "%08X" and put
// through DES string-to-key. 0, or -1 when this host's name does not resolve.
int getpass_host_key(unsigned char key[8]);
// The same key for a given address text and host name.
void getpass_identity_key(const char* address, const char* name, unsigned char key[8]);

// ---- auth_host.cc: this host's identity and name lookups -----------------

// This host's name and the dotted text of its first address; false when the
// name does not resolve.
bool auth_host_identity(char* name, size_t name_size, char* address, size_t address_size);
// Tests pin the identity; null arguments return to the real host.
void auth_set_host_identity(const char* name, const char* address);
// One IPv4 address (network order) of a host name or dotted address.
bool auth_resolve_ipv4(const char* host, unsigned int* address);

}  // namespace ostrel
