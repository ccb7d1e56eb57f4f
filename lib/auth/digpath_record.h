// The 372-byte record of the Digital Pathways protocol, both directions,
// multi-byte numbers little-endian, and the structures carried inside it
// (handshake data, the agent information text, the user's details). Pure
// conversions over buffers: no I/O here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

constexpr size_t DP_RECORD_SIZE = 372;
constexpr size_t DP_TEXT_AT = 28;
constexpr size_t DP_TEXT_SIZE = 128;
constexpr size_t DP_DATA_AT = 156;
constexpr size_t DP_DATA_SIZE = 216;
constexpr size_t DP_ANSWER_SIZE = 80;    // an answer or a user name in the data
constexpr size_t DP_DETAILS_SIZE = 86;   // the user's details at the start of the data
constexpr size_t DP_SERVER_INFO_SIZE = 68;
constexpr size_t DP_AGENT_NAME_MAX = 15;

// Kinds sent by the agent (bytes 8-9).
constexpr int DP_OPEN = 64;       // open a session without a user name
constexpr int DP_OPEN_USER = 65;  // open a session with the user name in the data
constexpr int DP_ANSWER = 66;     // the answer to a prompt
constexpr int DP_HELLO = 68;      // handshake step 0
constexpr int DP_PROOF = 69;      // handshake step 2
// Kinds sent by the server (bytes 10-11).
constexpr int DP_FINISHED = 7;
constexpr int DP_REFUSED = 8;
constexpr int DP_OUTCOME = 80;
constexpr int DP_PROMPT = 81;
constexpr int DP_CHALLENGE = 82;  // handshake step 1
constexpr int DP_WELCOME = 83;    // handshake step 3

constexpr int DP_PROMPT_USER = 3;    // prompt kind that asks for the user name
constexpr int DP_CLASS_FINISHED = 7; // outcome class of kind 80 that means finished

struct DP_RECORD {
  int16_t server_id;    // -1 until the server's id of the session is known
  int16_t agent_id;
  int32_t value;        // -1 none; the outcome of a finished authentication
  int16_t agent_kind;
  int16_t server_kind;
  int16_t prompt_kind;  // or the outcome class of kind 80
  int16_t echo;         // > 0 hidden password, < 0 hidden passcode, 0 shown
  int16_t further;
  unsigned char text[DP_TEXT_SIZE];
  unsigned char data[DP_DATA_SIZE];
};

// A record with both ids and the value -1, kinds 0 and empty fields.
void dp_record_clear(DP_RECORD* r);
void dp_record_encode(const DP_RECORD& r, unsigned char out[DP_RECORD_SIZE]);
void dp_record_decode(const unsigned char in[DP_RECORD_SIZE], DP_RECORD* r);

// Handshake data at the start of the data field: step, 2, nonce, answer,
// two zero words and the agent name (NUL-padded) at data byte 20.
struct DP_HANDSHAKE {
  int step;
  uint32_t nonce;
  uint32_t answer;
  char name[DP_AGENT_NAME_MAX + 1];
};
void dp_handshake_put(DP_RECORD* r, const DP_HANDSHAKE& h);
void dp_handshake_get(const DP_RECORD& r, DP_HANDSHAKE* h);

// The proof of a nonce under the shared key: the nonce's 4 bytes
// little-endian and 4 zero bytes through DES-ECB, the first 4 bytes of the
// result read little-endian. False when DES is not available.
bool dp_proof(const unsigned char key[8], uint32_t nonce, uint32_t* proof);

// The agent information text of kind 69: the session limit at 0, the
// first-entry mark at 4, the library's name at 24 and its version at 58.
void dp_agent_info_put(DP_RECORD* r, int session_limit, bool first_entry);

// A text field read up to its first NUL or its end, cut to out_size - 1.
void dp_field_text(const unsigned char* field, size_t size, char* out, size_t out_size);

// An answer of the data: false unless it ends with a NUL within 80 bytes.
bool dp_answer_get(const DP_RECORD& r, char out[DP_ANSWER_SIZE]);
// Puts an answer (at most 79 characters are kept) NUL-terminated in the data.
void dp_answer_put(DP_RECORD* r, const char* answer);

// The user's details: the authenticated name (the first 10 characters, up
// to a blank or a NUL) and the groups named by "g=" in the text fields at
// details bytes 26, 36, 46 and 66, joined by ',' in that order.
struct DP_DETAILS {
  char user[11];
  char groups[4 * 21];
};
void dp_details_parse(const unsigned char details[DP_DETAILS_SIZE], DP_DETAILS* out);

}  // namespace ostrel
