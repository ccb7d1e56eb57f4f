// The encrypted stream of remote management: length-prefixed DES frames
// over a socket, the key derivation from a pass phrase, and the process-wide
// state both directions share (the chaining mode and the leftover of a frame
// that a reader has not taken yet).
//
// A frame is a 4-byte big-endian plaintext length (at most 16384) followed
// by the ciphertext, padded to a multiple of 8 and at least 8 bytes. Every
// frame is enciphered from the session IV, which never changes.
#pragma once

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <cstddef>

namespace ostrel {

constexpr int ENC_FRAME_MAX = 16384;
// Returned by enc_read and enc_write when their time limit passed.
constexpr int ENC_TIMEOUT = -2;

// Bit 0 set: PCBC on both directions (the default); clear: CBC.
extern int enc_mode;

// Sends length bytes as one frame, or as frames of 16384 bytes and a last
// shorter one. Returns length, -1 when a write fails (errno set), or
// ENC_TIMEOUT when timeout_ms (when not negative) passed first.
int enc_write(int fd, const void* data, int length, DES_key_schedule* schedule, DES_cblock* iv,
              int timeout_ms = -1);

// Delivers at most length bytes of one frame, or of the leftover of an
// earlier frame (never both in one call). Returns the count, 0 at end of
// stream or on a failed read, -1 for an invalid length field, ENC_TIMEOUT
// when timeout_ms (when not negative) passed first.
int enc_read(int fd, void* buffer, int length, DES_key_schedule* schedule, DES_cblock* iv, int timeout_ms = -1);

// Forgets the leftover of the last frame; called when a session ends, so the
// tail of one peer's frame is never read as the next peer's record.
void enc_reset();
// Leftover bytes waiting (tests).
int enc_pending();

// The 8-byte DES key of a pass phrase: DES string-to-key for 8 characters
// or fewer, else MD5 over two fixed texts around the phrase with odd parity.
// Always 0.
int string2key(const char* phrase, DES_cblock* key);

}  // namespace ostrel

namespace ostrel {

// Deadlines of the waits: a point on the monotonic clock in milliseconds, or
// RM_NO_DEADLINE.
constexpr long long RM_NO_DEADLINE = -1;
long long rm_deadline(int timeout_ms);
// Waits until fd is ready for events (POLLIN or POLLOUT) or the deadline
// passes: 1 ready, 0 expired, -1 failed (errno set). EINTR waits on.
int rm_wait(int fd, short events, long long deadline);

}  // namespace ostrel
