// The Gopher proxy's socket layer: a TCPObject wraps a descriptor with an
// input buffer and a line buffer, reads whole lines and writes lines with a
// guaranteed line end; listening and outgoing sockets with fixed options;
// addresses as text. Setup failures of listening and option calls end the
// process with their 401 message.
#pragma once

#include <cstdint>

namespace ostrel {

struct TCPObject {
  int fd;           // -1 when none
  char* buffer;     // input, capacity + 1 bytes
  char* line;       // the line handed out, capacity + 1 bytes
  int capacity;
  int nleft;        // free space in the input buffer
  int wpos;         // write position in the input buffer
  int lines;        // complete lines (line feeds) waiting in the input buffer
  int line_length;  // bytes of the last line handed out (it may hold NULs)
};

constexpr int TCP_MODE_CONNECT = 0;
constexpr int TCP_MODE_LISTEN = 1;
constexpr int TCP_MODE_WRAP = 2;

// The only option TCPsetOption takes.
constexpr int TCP_OPTION_REUSEADDR = 4;

TCPObject* TCPObjectNew(int capacity);
TCPObject* TCPObjectOpen(int capacity, int mode, const char* host, int port, int backlog);
TCPObject* TCPObjectOpenAddr(int capacity, int mode, uint32_t address, int port, int backlog);
int TCPObjectAttach(TCPObject* object, int fd);
void TCPObjectClose(TCPObject* object);
void TCPObjectFree(TCPObject* object);
TCPObject* TCPObjectAccept(int listener, int capacity);

// The next line with its line feed, a piece of at most capacity bytes of a
// longer line, or the rest before the end of the stream; none at the end.
// A read error or a time-out ends the reading like the end of the stream.
char* TCPReadLine(TCPObject* object);
// Writes the text and, unless it ends with a line feed or its second-last
// character is a carriage return, "\r\n"; bytes written.
int TCPWriteLine(const char* text, int length, TCPObject* object);

// address in host byte order.
int TCPListener(uint32_t address, int port, int backlog);
int TCPConnect(uint32_t address, int port);
int TCPLinger(int fd, int on, int seconds);
int TCPsetOption(int fd, int option, int value);

// Host byte order.
uint32_t TCPHostAddress(const char* host);
const char* TCPAddressText(uint32_t address);
const char* TCPHostName(uint32_t address);
void TCPObjectPrint(const TCPObject* object);

// Bounds every wait on a socket this layer connects (connect, reads and
// writes) to that many seconds; 0 (the default) waits without end.
void TCPSetTimeout(int seconds);
// Bounds the reads (receive) and writes (send) of one socket; 0: no bound.
int TCPSetSocketTimeouts(int fd, int receive_ms, int send_ms);

}  // namespace ostrel
