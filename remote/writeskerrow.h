// The client of the remote-management stream: sessions with a unit's
// skerrowd (or the gateway), one request and one checked reply per
// operation. Sessions are kept in a process-wide list found by socket; the
// first bad exchange drops the session (its socket is closed).
//
// Results are the reply's result field with errno set from its error field.
#pragma once

#include <sys/stat.h>

#include <cstddef>

namespace ostrel {

// Longest path (exclusive) and command line (exclusive) that are sent.
constexpr size_t RM_CLIENT_PATH_MAX = 3997;
constexpr size_t RM_CLIENT_COMMAND_MAX = 4147;

// A TCP connection to host (dotted address or name) and port; the socket,
// or -1 with a short text in error_text.
int rm_connect(const char* host, int port, char* error_text, size_t size);
// Connects, keys the session from the pass phrase (the buffer of size bytes
// is wiped) and reads the greeting; the socket, or -1 (errno set; for a
// greeting with a negative result, errno from its error field).
int rm_open_session(const char* host, int port, char* phrase, size_t size);
int rm_close_session(int s);
int rm_open_file(int s, const char* path, int flags, int mode);
int rm_close_file(int s);
int rm_read(int s, void* buffer, int count);
int rm_read_request(int s, int count);
int rm_read_reply(int s, void* buffer, int count);
int rm_write(int s, const void* data, int length);
int rm_stat(int s, const char* path, struct stat* st);
int rm_seek(int s, long offset, int whence);
int rm_command(int s, const char* line);
int rm_noop(int s);
int rm_address(int s, char buffer[16]);
int rm_hostname(int s, char buffer[257]);
int rm_directories(int s, char buffer[4097]);

// True while the socket has a session.
bool rm_has_session(int s);

}  // namespace ostrel
