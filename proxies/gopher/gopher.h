// burrowd, the Gopher proxy: its server list (burrowd.cf) and dump, the
// three answers (root menu, menu relay, raw relay), the accept loop with one
// child process per connection, and the serving of one request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrel {

struct TCPObject;
struct CONN_INFO;
struct STATS_INFO;

// ---- servers.cc: the server list ------------------------------------------

constexpr const char* GOPHER_DUMP_PATH = "/Velmor/Ostrel/sg/burrowd.servers";
// Longest line of burrowd.cf (characters, line end excluded); a longer
// line is skipped whole.
constexpr size_t GOPHER_CF_LINE_MAX = 255;
// Largest burrowd.cf the reader takes.
constexpr size_t GOPHER_CF_MAX_BYTES = 1 << 20;

struct GOPHER_SERVER {
  GOPHER_SERVER* next;
  char name[82];
  int number;
  char type;
  int port;
  char path[81];
  char host[257];
};

// The list of a burrowd.cf text: every complete record in file order, or
// the default entry (host: default_host, or this host's fully qualified
// name when null) when none is complete; none only when memory is short.
GOPHER_SERVER* server_list_parse(const char* text, size_t length, const char* default_host);
// Reads the file (a system path: absolute on the drive root, relative
// against the working directory); none with its priority-7 line when it
// cannot.
GOPHER_SERVER* server_list_load(const char* path);
void server_list_free(GOPHER_SERVER* list);
// The dump text of a list.
std::string server_list_format(const GOPHER_SERVER* list);
// Writes the dump through a temporary file renamed into place; 0 or -1
// (with its priority-7 or 401 line).
int server_list_dump(const char* path, const GOPHER_SERVER* list);
// Logs each entry at priority 6 ("printme").
void server_list_print(const GOPHER_SERVER* list);

// ---- menu.cc: the answers ---------------------------------------------------

// Each answers one request on the client object. Items are rewritten to
// point at the address and port the client reached (the CONN_INFO's local
// address), keyed by the client's address; client_name (escaped) names the
// client in messages.
void gopher_root_menu(TCPObject* client, CONN_INFO* info, STATS_INFO* stats, const GOPHER_SERVER* list,
                      const char* client_name);
void gopher_relay_menu(TCPObject* client, CONN_INFO* info, STATS_INFO* stats, const char* selector,
                       const char* client_name);
void gopher_relay_raw(TCPObject* client, CONN_INFO* info, STATS_INFO* stats, const char* selector);

// ---- burrowd.cc: the program ---------------------------------------------

// Capacity of the client object: the longest request the proxy can have
// handed out (an encoded selector, a tab and search words).
constexpr int GOPHER_CLIENT_CAPACITY = 4096;
constexpr int GOPHER_SERVER_CAPACITY = 728;
constexpr int GOPHER_LISTEN_CAPACITY = 256;
constexpr int GOPHER_REQUEST_WAIT_MS = 60000;

int burrowd_main(int argc, char** argv);
// Serves one accepted connection (in a child).
void gopher_serve(TCPObject* client, const GOPHER_SERVER* list);

// Set once the child was told to end (SIGTERM): every wait ends at once.
bool gopher_killed();
// The server connection of this child, shut down when it is told to end.
void gopher_note_server(int fd);

// Test seam: the wait for the request line, in milliseconds (0 restores
// the default).
void gopher_set_request_wait(int ms);

}  // namespace ostrel
