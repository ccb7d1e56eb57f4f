// The agent side of the Digital Pathways protocol: one process-wide
// connection to an authentication server over TCP, opened with a handshake
// in which each side proves that it holds the shared DES key, and at most
// two sessions over it, each relaying one user's dialog through three
// callbacks of its owner. Calls return 0 or one of the error codes below;
// the last code is also kept (dp_last_error).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/auth/digpath_record.h"

namespace ostrel {

constexpr int DP_PORT = 2626;

constexpr int DP_E_NO_MEMORY = 28673;
constexpr int DP_E_SESSIONS = 28674;       // too many open sessions
constexpr int DP_E_NOT_CONNECTED = 28675;
constexpr int DP_E_ANSWER_BUFFER = 28676;  // no prompt waits, or the answer is too long
constexpr int DP_E_SHORT_WRITE = 28704;
constexpr int DP_E_READ = 28705;           // read error, close, or a record that is not the one expected
constexpr int DP_E_TIMEOUT = 28706;
constexpr int DP_E_CALLBACK = 28736;       // refused by a callback

struct DP_PARAMS {
  bool first_entry;   // the server is the first of the owner's list
  int max_sessions;   // 2
  int wait_seconds;   // for each record from the server: 5
  char agent_name[DP_AGENT_NAME_MAX + 1];
  unsigned char key[8];
};

// The owner's side of a session. input: a prompt; the answer goes into
// `answer` (`size` bytes); returns 0 when the owner takes the prompt (the
// record is kept for the answer), 1 when it drops it, -1 to refuse. output:
// a text to show; 0, or -1 to refuse. end: the outcome (-1 refused) and the
// user's details; 0, or -1 to refuse.
struct DP_CALLBACKS {
  int (*input)(void* context, unsigned char* answer, size_t size, int prompt_kind, int echo);
  int (*output)(void* context, const char* text);
  int (*end)(void* context, int outcome, const unsigned char* details, size_t length);
  void* context;
};

// Closes any previous connection, connects and runs the handshake.
// `address` in network order.
int dp_connect(uint32_t address, uint16_t port, const DP_PARAMS& params);
// Counts connections made: an owner closes only the connection it made.
unsigned dp_connection_number();
// The server information of the handshake (68 bytes).
const unsigned char* dp_server_info();
// Opens a session (kind 65 with a non-empty user name, else 64); its id in *id.
int dp_open_session(const char* user, const DP_CALLBACKS& callbacks, int* id);
// Sends the answer that the owner put into the buffer of the session's
// waiting prompt, `length` bytes of it (at most 79).
int dp_send_answer(int id, size_t length);
// Waits until the server has sent something: 0, DP_E_TIMEOUT or DP_E_READ.
int dp_wait();
// Reads one record and hands it to its session; a record for no open
// session is dropped.
int dp_process_record();
void dp_close_session(int id);
void dp_close();
int dp_last_error();

}  // namespace ostrel
