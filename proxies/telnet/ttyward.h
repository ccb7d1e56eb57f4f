// ttywardd, the Telnet proxy: one process per connection, started by the
// launcher with the client socket as its descriptors 0, 1 and 2. It holds a
// short line dialog with the client (destination host, gateway user and the
// authentication dialog), asks the control daemon, connects to the
// destination and relays both ways.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/daemon/conninfo.h"

namespace ostrel {

struct STATS_INFO;
struct AUTH_STATE;

// Telnet bytes.
constexpr unsigned char TN_IAC = 255;
constexpr unsigned char TN_DONT = 254;
constexpr unsigned char TN_DO = 253;
constexpr unsigned char TN_WONT = 252;
constexpr unsigned char TN_WILL = 251;
constexpr unsigned char TN_GA = 249;
constexpr unsigned char TN_ECHO = 1;
constexpr unsigned char TN_SGA = 3;

// ---- dialog.cc: the dialog line reader, a resumable parser --------------

// Client input read ahead during the dialog.
constexpr size_t TTY_INPUT_SIZE = 512;
// Telnet commands the client sent during the dialog, kept in order.
constexpr size_t TTY_NEG_SIZE = 512;
// Bytes for the client that one feed may leave (echo, prompts, answers).
constexpr size_t TTY_OUT_SIZE = 2048;

enum DialogResult {
  DIALOG_MORE,   // every byte taken, the line goes on
  DIALOG_LINE,   // a line is complete (terminated in the caller's buffer)
  DIALOG_FLUSH,  // the output is nearly full: send it, then feed the rest
  DIALOG_EOF,    // Control-D: the read fails
  DIALOG_FULL,   // the line does not fit: the read fails
};

struct TELNET_DIALOG {
  // Negotiation state.
  unsigned char neg[TTY_NEG_SIZE];
  size_t neg_len;
  bool neg_dropped;         // a command did not fit and was dropped
  unsigned char echo_state;  // TN_DONT until the client first asks DO ECHO
  unsigned char sga_state;
  int cmd_stage;            // 0 data, 1 after IAC, 2 waiting for the option byte
  unsigned char cmd;
  // Line end: the partner byte of the last line end that may still come
  // (LF after CR, CR after LF), or 0.
  unsigned char partner;
  // The line being read.
  const char* prompt;
  char* line;
  size_t size;
  size_t len;
  bool echo;
  // Bytes for the client.
  unsigned char out[TTY_OUT_SIZE];
  size_t out_len;
};

void dialog_init(TELNET_DIALOG* d);
// Starts a line: the prompt goes to the output; line has room for size
// bytes, the terminating NUL included. prompt must outlive the line.
void dialog_begin_line(TELNET_DIALOG* d, const char* prompt, bool echo, char* line, size_t size);
// Takes client bytes; *used tells how many were taken (the rest stays for
// the next line, or for the server).
DialogResult dialog_feed(TELNET_DIALOG* d, const unsigned char* data, size_t n, size_t* used);

// The client's answer to WONT ECHO at the hand-over: IAC, DO or DONT, ECHO.
struct ECHO_ANSWER {
  int stage;          // 0 data, 1 after IAC, 2 after IAC DO/DONT
  unsigned char cmd;
};
// Takes one client byte. Returns true when it completed the answer (it is
// swallowed); otherwise bytes that are not part of an answer are put into
// out (at most 3; *out_len set).
bool echo_answer_feed(ECHO_ANSWER* a, unsigned char c, unsigned char* out, size_t* out_len);
// The bytes held back by an unfinished answer (at most 2).
void echo_answer_flush(ECHO_ANSWER* a, unsigned char* out, size_t* out_len);
// Removes every three-byte command about ECHO from a negotiation buffer.
void negotiation_strip_echo(unsigned char* buffer, size_t* len);

// ---- service.cc: the host line's service word ----------------------------

struct TTY_SERVICE {
  uint16_t port;      // host order
  char name[64];      // the service name, or "" for none
  bool plain;         // plain Telnet: no word, or one beginning with "-"
};
// 0 with *out filled, -1 for an unknown word (the caller tells the client).
int parse_service(const char* word, TTY_SERVICE* out);
// "telnet" for port 23, else "telnet.<port>".
void rule_label(uint16_t port, char* label, size_t size);

// ---- session.cc: the connection's I/O, dialog, queries and relay --------

// Dialog read time-outs (seconds): every dialog read, and the wait for the
// client's answer at the hand-over.
constexpr int TTY_DIALOG_TIMEOUT = 60;
constexpr int TTY_HANDOVER_TIMEOUT = 4;

struct TTY_SESSION {
  int client_in;    // 0
  int client_out;   // 1
  int server;       // or -1
  TELNET_DIALOG dialog;
  unsigned char input[TTY_INPUT_SIZE];
  size_t in_pos;
  size_t in_count;
  bool neg_warned;
  bool will_sent;   // WILL ECHO and WILL SGA offered
  TTY_SERVICE service;
  char label[32];
  long idle;                 // seconds
  int dialog_timeout;        // seconds
  int handover_timeout;      // seconds
  STATS_INFO* stats;
  CONN_INFO info;
  AUTH_STATE* auth;
  char user[256];            // gateway user name as typed
  char auth_user[256];       // the authenticated user
  char auth_status[300];
};

void session_init(TTY_SESSION* s, STATS_INFO* stats);
// Ends the process with status (the statistics line is written at exit).
[[noreturn]] void session_exit(int status);

// Reads what the client sent into the input buffer (refilling it). Ends the
// process on a time-out, a failed wait or the client's end.
size_t timed_read(TTY_SESSION* s, int seconds);
// Writes every byte; ends the process when that fails.
void write_all(TTY_SESSION* s, int fd, const void* data, size_t n);
void send_client(TTY_SESSION* s, const char* text);
// A dialog line: the length, or -1 when the read failed (Control-D, a full
// line).
int read_line(TTY_SESSION* s, const char* prompt, bool echo, char* line, size_t size);

// The host dialog: 0 with the destination set, -1 when it failed.
int ask_host(TTY_SESSION* s);
// The rule queries with the user dialog; ends the process on refusal.
void verify_connection(TTY_SESSION* s);
// 0 authenticated; -1 failed; -2 failed after the scheme's own message.
int authenticate_user(TTY_SESSION* s, const char* user);
// Connects to the destination; ends the process when it cannot.
void connect_server(TTY_SESSION* s);
// Hands the Telnet options over to the server (see session.cc).
void handover_options(TTY_SESSION* s);
// Relays until either side closes; ends the process on the idle time-out.
void relay(TTY_SESSION* s);

// ---- ttyward.cc: the program ---------------------------------------------

int ttyward_main(int argc, char** argv);
// SIGURG: urgent client data goes on to the server out of band.
void urgent_handler(int signal_number);
// True once SIGTERM has asked the session to end ("Killed by operator").
bool session_killed();
// The server socket that urgent data goes to.
void session_set_server(int fd);

}  // namespace ostrel
