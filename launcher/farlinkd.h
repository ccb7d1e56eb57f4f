// farlinkd, the Telnet launcher: accepts each connection on the telnet port
// and starts a fresh Telnet proxy process for it, which takes the accepted
// socket over (see lib/daemon/handover.h). One hand-over at a time: the next
// accept waits until the started process holds its copy or has ended.
#pragma once

#include <netinet/in.h>

#include "platform/base/types.h"

namespace ostrel {

// One row of the launcher's service table.
struct SERVICE_ENTRY {
  const char* service;   // services-database name, "telnet"
  int type;              // SOCK_STREAM
  const char* protocol;  // "tcp"
  int port;              // used when the services database has no entry
  const char* program;   // fixed path of the program to start
  int sock;              // listening socket, or -1
  sockaddr_in address;   // where it is bound
};

// Longest wait for a started process to take its socket (seconds); one
// that neither takes it nor ends by then is ended. Test seam: the
// environment variable names another bound for the launcher's process.
constexpr int FARLINKD_SYNC_SECONDS = 30;
constexpr const char* FARLINKD_TEST_SYNC_VARIABLE = "OSTREL_FARLINKD_TEST_SYNC_SECONDS";
int farlinkd_sync_seconds();

// The fixed table: "telnet", an empty row ends it.
SERVICE_ENTRY* farlinkd_services();

// The service's port from the services database, else default_port.
int service_port(const char* service, const char* protocol, int default_port);

// Creates, binds (any address) and, for a stream row, listens with a
// backlog of 60. A failure is logged and leaves the row without a socket.
void service_open(SERVICE_ENTRY* row);

// Hands one ready row's connection to a new process of its program and
// waits until that process has taken it (event) or has ended.
void service_serve(SERVICE_ENTRY* row, HANDLE sync_event);

// The program: never returns except for start-up failures (status 1).
int farlinkd_main(int argc, char** argv);

}  // namespace ostrel
