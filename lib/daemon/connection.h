// Line-buffered socket: lines in (up to a line feed), lines out (each ended
// with a carriage return and a line feed), with optional byte counters and a
// wait time-out. Used by the control server.
#pragma once

namespace ostrel {

// States.
constexpr int CONN_NORMAL = 1;
constexpr int CONN_DISCARDING = 2;  // dropping an over-long line up to its line feed
constexpr int CONN_EOF = 4;

// Flags.
constexpr int CONN_FD_IO = 1;     // descriptor read/write instead of socket calls
constexpr int CONN_BLOCKING = 2;  // leave the socket blocking

struct CONNECTION {
  char* in_start;      // input buffer
  char* in_end;
  char* in_next;       // start of unconsumed data
  char* in_data_end;   // end of data read
  char* out_start;     // output buffer
  char* out_end;
  char* out_next;      // next byte to send
  char* out_data_end;  // end of queued data
  char* line_feed;     // next line feed in the unconsumed input, or none
  int sock;
  int state;
  int flags;
  int grow;            // growth step (the initial size)
  int limit;           // input limit, -1 = none
  int* in_count;       // optional byte counters
  int* out_count;
  int timeout;         // seconds for waits, 0 = none
};

// Refuses a negative socket, size <= 0 or a limit that is neither -1 nor
// positive (EINVAL); ENOMEM when the buffers cannot be allocated.
CONNECTION* conn_new(int sock, int size, int limit, int flags);
// Frees the record and its buffers; the socket stays open.
void conn_free(CONNECTION* conn);
// 0 with *line set (pointer and length including the line feed) when a line
// is complete, 0 with *line null when none is yet, -1 at end of input or on
// error. The line stays valid until the next call.
int conn_read_line(CONNECTION* conn, char** line, int* length);
bool conn_has_line(CONNECTION* conn);
// Queues the text (length -1: its string length) and a carriage return and
// line feed; -1 when out of memory.
int conn_write_line(CONNECTION* conn, const char* text, int length);
int conn_out_pending(CONNECTION* conn);
int conn_send(CONNECTION* conn);
int conn_flush(CONNECTION* conn);
void conn_set_timeout(CONNECTION* conn, int seconds);
int conn_wait_readable(CONNECTION* conn);

}  // namespace ostrel
