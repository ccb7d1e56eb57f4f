// The record envelope of the remote-management and gateway streams: the
// MD5 digest, the session challenge, the 12-byte numeric fields, the wire
// error codes, the session record with its keys, and the parser of command
// payloads.
//
//   greeting / reply: digest(16) challenge(4) result(12) error(12) data...
//   request:          digest(16) challenge(4) letter(1) payload...
//
// The digest covers everything from offset 16 to the end of the record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "remote/stream.h"

namespace ostrel {

constexpr size_t RM_DIGEST = 16;
constexpr size_t RM_CHALLENGE = 4;
constexpr size_t RM_NUMBER = 12;
constexpr size_t RM_REQUEST_MIN = 21;  // digest, challenge, letter
constexpr size_t RM_REPLY_HEAD = 44;   // digest, challenge, result, error
// Largest data of a reply (E reads at most 4096 bytes; O sends 4096).
constexpr size_t RM_DATA_MAX = 4096;

struct RM_SESSION {
  RM_SESSION* next;  // client only
  int sock;
  int fd;  // skerrowd: the open file; relaygate: the control daemon; -1: none
  char challenge[RM_CHALLENGE];
  DES_key_schedule read_schedule;
  DES_cblock read_iv;
  DES_key_schedule write_schedule;
  DES_cblock write_iv;
};

// Zeroes the record and marks it without socket and file.
void rm_session_clear(RM_SESSION* session);
// Derives the key from the pass phrase (at most 64 characters are used),
// sets both schedules, and wipes the phrase buffer (size bytes) and the key.
void rm_session_keys(RM_SESSION* session, char* phrase, size_t size);

// Numeric fields: "%d" in 12 bytes, NUL-filled; read back like atoi, with
// values beyond int held at its limits.
void rm_put_number(unsigned char* field, int value);
int rm_get_number(const unsigned char* field);

// Four characters drawn evenly from the printable ASCII range (0x20 to
// 0x7E) with RAND_bytes; false when the generator failed.
bool rm_new_challenge(char challenge[RM_CHALLENGE]);

// Builds a request into out (room bytes); its length, or 0 when it does not
// fit.
size_t rm_build_request(unsigned char* out, size_t room, const char challenge[RM_CHALLENGE], char letter,
                        const void* payload, size_t length);
// Builds a greeting or reply; its length, or 0 when it does not fit.
size_t rm_build_reply(unsigned char* out, size_t room, const char challenge[RM_CHALLENGE], int result, int wire_error,
                      const void* data, size_t length);

// True when bytes 0 to 15 are the MD5 digest of bytes 16 to the end.
bool rm_digest_ok(const unsigned char* record, size_t length);

enum RM_CHECK { RM_CHECK_OK = 0, RM_CHECK_SHORT, RM_CHECK_DIGEST, RM_CHECK_CHALLENGE };
// A received request: at least 21 bytes, then the digest, then the challenge.
RM_CHECK rm_check_request(const unsigned char* record, size_t length, const char challenge[RM_CHALLENGE]);

// errno to wire code (0 when not in the table) and back (a code not in the
// table is taken as the errno itself).
int rm_errno_to_wire(int error);
int rm_wire_to_errno(int code);

// ---- command payloads --------------------------------------------------

// Client open flags on the wire.
constexpr int RM_O_CREAT = 0x001;
constexpr int RM_O_WRONLY = 0x002;
constexpr int RM_O_TRUNC = 0x010;
constexpr int RM_O_RDWR = 0x020;
constexpr int RM_O_APPEND = 0x100;
int rm_flags_to_wire(int open_flags);
int rm_flags_from_wire(int wire);

// Longest path part of C (path and NUL) and path of G, exclusive.
constexpr size_t RM_NAME_MAX = 512;
constexpr int RM_COUNT_MAX = 4096;

enum RM_PARSE {
  RM_PARSE_OK = 0,
  RM_PARSE_END,        // "bad command provided", the session ends
  RM_PARSE_BAD,        // "bad command provided", -1 with EINVAL
  RM_PARSE_NAME,       // illegal name, -1 with EINVAL
  RM_PARSE_TOO_LONG,   // "bad filename provided", -1 with ENAMETOOLONG
};

struct RM_COMMAND {
  char letter;
  int flags;    // C (wire bits)
  int mode;     // C
  int count;    // E; F: the bytes to write, min(count, data length)
  long long offset;  // H
  int whence;        // H
  const unsigned char* data;  // C: path part; F: data; G: path; J: line
  size_t data_length;
};

// True when every byte is printable ASCII or a line feed, except that the
// last byte may be a NUL.
bool rm_check_name(const unsigned char* name, size_t length);

// Parses the payload of one request (the letter and the length-long
// payload after it) for the letters B to O of the remote-management server.
// Letters it does not know parse as OK with nothing filled.
RM_PARSE rm_parse_command(char letter, const unsigned char* payload, size_t length, RM_COMMAND* command);

}  // namespace ostrel

namespace ostrel {

// A time limit of the remote-management waits in milliseconds. The
// environment variable OSTREL_RM_LIMIT_MS, when set to a positive number,
// replaces every limit (a test seam for the 362- and 60-second limits).
int rm_limit_ms(int seconds);

}  // namespace ostrel
