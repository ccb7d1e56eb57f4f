// What the remote-management server and the gateway share: the listener
// with its already-running test, the authorisation and keying of a peer,
// the replies, and the reaping of children.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <functional>

#include "remote/record.h"

namespace ostrel {

constexpr int RM_READ_LIMIT_SECONDS = 362;
constexpr int RM_WRITE_LIMIT_SECONDS = 60;
// The wait for a session's first request, the answer to the challenge.
constexpr int RM_ANSWER_LIMIT_SECONDS = 10;

// True when something accepts on this host's own name and the port within
// the 60-second limit.
bool rm_already_running(int port);

// The listening socket on port: exits with status 1 after "303 NAME is
// already running" when a copy answers on this host's name, or when no
// socket could be bound after seven attempts.
int rm_listen(int port, const char* name);

// Looks the peer up in skerrowkeys (by address, then by its reverse name);
// on success keys the session and returns 0 (with the 115 line under
// connect_ident when that is given); else logs the 512 line and returns -1.
int rm_getkey(RM_SESSION* session, const sockaddr_in* peer, const char* ident, const char* connect_ident);

// Sends a greeting or reply with the error's wire code; 0, or -1 after the
// time-out or failure message (with_reason adds the error text to the
// latter).
int rm_send_reply(RM_SESSION* session, int result, int error, const void* data, size_t length, bool with_reason);

// Checks a received request (length, digest, challenge); false after the
// 401, 510 or 511 line. tag names the reader in the 401 line ("a", "c").
// A failed digest or challenge counts as a wrong answer of the peer.
bool rm_request_ok(const unsigned char* record, int length, const char* challenge, const char* tag,
                   const sockaddr_in* peer);

// Reads a session's next request into record (at most max bytes): the
// first one, the answer to the challenge, within RM_ANSWER_LIMIT_SECONDS,
// every later one within RM_READ_LIMIT_SECONDS. Sessions are served one at
// a time, so a peer that does not answer soon would hold off every other.
// Returns enc_read's result; ENC_TIMEOUT after the "net read timed out"
// line.
int rm_read_request(RM_SESSION* session, unsigned char* record, int max, bool answered);

// One accepted peer on sock: the session is cleared and keyed for it
// (rm_getkey), serve runs when its key was found, and then the session's
// open file and the socket are closed and the session cleared again.
void rm_serve_connection(RM_SESSION* session, int sock, const sockaddr_in* peer, const char* ident,
                         const char* connect_ident, const std::function<void()>& serve);

// What tells one program's request loop from another's.
struct RM_REQUEST_LOOP {
  const char* tag;           // names the reader in the 401 line of a short request
  bool read_reason;          // the 401 line of a failed read names the reason
  const char* completed;     // when set, the program named in the 116 line at the peer's end
};

// Serves a session's requests in turn: reads each into record (at most max
// bytes, record holding one more for the terminating NUL), checks it, and
// hands it with its length to serve, until serve returns false, the peer
// ends the session, or a read or a check fails.
void rm_serve_requests(RM_SESSION* session, unsigned char* record, int max, const RM_REQUEST_LOOP& loop,
                       const sockaddr_in* peer, const std::function<bool(const unsigned char*, size_t)>& serve);

// True while the peer's address is refused: it gave 5 wrong answers within
// a minute, and the minute after that is not over. The 512 line is logged
// once, when the refusal begins. The environment variable
// OSTREL_RM_MINUTE_MS, when set to a positive number, is the length of
// that minute (a test seam).
bool rm_peer_refused(const sockaddr_in* peer);

// Draws the session's challenge; false after a 401 line when the random
// generator failed (the session is not served).
bool rm_session_challenge(RM_SESSION* session);

// The SIGCHLD handler that reaps every finished child; the deaths by signal
// are logged ("601") by rm_log_children from the main loop.
void rm_install_reaper();
void rm_log_children();

// Standard error to the null device, standard input and output closed
// (kept on the null device, so no later descriptor takes their numbers).
void rm_detach_stdio();

// Accepts on the listener, rebuilding it after a failed wait. The peer's
// socket, or -1 (after the 301 line for a failed accept).
int rm_accept(int* listener, int port, const char* name, sockaddr_in* peer);

}  // namespace ostrel
