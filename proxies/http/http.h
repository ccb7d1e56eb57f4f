// The HTTP proxy webwardd: the connection record and every file's
// declarations under a heading of its own: the request parser (request.cc)
// and the choice of destination (destination.cc), the configuration files
// (httpconfig.cc), the access check (access.cc), user-agent capabilities
// (httpcaps.cc), the daemon (webward.cc), the listen thread (accept.cc),
// the live records and pool (connections.cc), posted I/O (post.cc), the
// state machine (states.cc), the pages (pages.cc), the control port
// (control.cc) and the response scan (response.cc).
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "lib/daemon/conninfo.h"
#include "lib/daemon/stats.h"
#include "platform/net/completion.h"
#include "platform/sync/sync.h"

namespace ostrel {

// ---- record -------------------------------------------------------------

// Longest request header (request line, header lines and the empty line
// that ends them) the proxy reads.
constexpr int HTTP_REQUEST_MAX = 8191;
constexpr int HTTP_REQUEST_BUFFER = 16384;
constexpr int HTTP_TEXT_MAX = 8192;
constexpr int HTTP_EXT_SLOTS = 32;
constexpr int HTTP_EXT_SLOT = 8;
// Size of each relay buffer and of every read posted on a socket.
constexpr int HTTP_IO_BUFFER = 8192;

// Framing state of the request header across reads (request.cc). All zero
// for a new connection.
struct HTTP_HEAD_STATE {
  uint32_t scanned;        // bytes of the request buffer already looked at
  uint32_t start;          // first byte of the request line (after blank lines)
  uint32_t line_start;     // start of the line being scanned
  uint32_t header_length;  // bytes through the empty line; 0 until found
  int started;             // the request line has begun
};

// One connection of the HTTP proxy. The parts here are those the request
// parser and the configuration snapshot fill; the worker states, sockets
// and overlapped blocks join them with the state machine.
struct TC {
  // Configuration snapshot taken at accept (SnapshotConfig).
  int outside_proxy;
  int ext_count;
  char* exts[HTTP_EXT_SLOTS];
  char ext_table[HTTP_EXT_SLOTS][HTTP_EXT_SLOT];
  char proxy_host[256];
  char proxy_port[8];

  int via_proxy;     // sent to a proxy server, with its full URL
  int relative_url;  // the request line carried no scheme
  int simple_request;  // the request line has no "HTTP/" (HTTP/0.9)
  int https;         // arrived on port 443, or a CONNECT

  // The request: as read, and after BuildServerRequest as sent.
  HTTP_HEAD_STATE head;
  char request[HTTP_REQUEST_BUFFER];
  int request_received;  // header bytes read (through its empty line)
  char* request_ptr;     // start of the text to send
  int request_length;    // length of the text to send
  char request_rest[HTTP_TEXT_MAX];
  int rest_length;
  // Bytes read after the end of the header: the start of the body.
  char body_start[HTTP_REQUEST_MAX];
  int body_length;

  char method[16];
  int method_index;
  char scheme[32];
  int scheme_index;  // -1 until parsed
  char host[256];
  int port;          // 0 to 32767
  int port_given;    // the URL named its port
  char path[HTTP_TEXT_MAX];
  char extension[256];
  char user[64];
  char password[64];
  char url[HTTP_TEXT_MAX];
  int dot_dot;       // the path as sent named a ".." segment (taken out of path)

  STATS_INFO stats;  // label, op and arg are set by the parser
  CONN_INFO conn;

  // The worker's part (webward.cc).
  int state;            // 0 to 7
  SOCKET client_sock;   // INVALID_SOCKET when closed
  SOCKET server_sock;
  OVERLAPPED client_read, server_read, client_write, server_write;
  char s2c[HTTP_IO_BUFFER];  // response bytes held (held counts them)
  char c2s[HTTP_IO_BUFFER];  // client bytes on their way to the server
  // Bytes of the posted client write: the scanned response, which may
  // grow by the one "Connection: close" line.
  char client_out[HTTP_IO_BUFFER + 64];
  int held;
  volatile LONG outstanding;  // I/Os posted and not yet completed
  CRITICAL_SECTION lock;
  int response_started;
  int killed;
  int blocked;
  int http_response;     // the status line began with "HTTP/"
  int interim;           // the status line is a 1xx (interim) response
  int client_eof;        // the client's end of input was passed on
  int server_eof;        // the server ended; close once held bytes are out
  long long body_left;   // request body bytes still to forward
  int body_excess_logged;
  int pending_body;      // bytes of body_start not yet sent
  uint32_t id;
  char status_text[256]; // after the first blank of the server's status line
  unsigned char answer_from_cache;
  long long accepted_ms; // accept time (steady clock), for the header bound
  int header_timed_out;  // the header bound ended the connection's reads
  int request_bytes;     // bytes of the request read so far
  // The built-in web server's file (null when none), its read position,
  // whether it goes through the page template (-1 until the first chunk
  // decides) and its modification time.
  HANDLE local_file;
  long long file_offset;
  int text_file;
  time_t local_mtime;
  char user_agent[301];   // the request's User-Agent value
  int challenge_status;   // 401 or 407: how a missing user is asked for
  char result_text[128];  // the status of an answer of the proxy's own
  TC* next;
  TC* previous;
};

// ---- request.cc: the request parser (no I/O, no lookups, no log lines) ---

// Method indexes (method table order) and scheme indexes (scheme table
// order).
enum : int {
  HTTP_GET = 0, HTTP_HEAD, HTTP_PUT, HTTP_POST, HTTP_DELETE, HTTP_LINK, HTTP_UNLINK, HTTP_SECURE,
  HTTP_CONNECT, HTTP_NO_METHOD
};
enum : int {
  SCHEME_FTP = 0, SCHEME_HTTP, SCHEME_GOPHER, SCHEME_MAILTO, SCHEME_NEWS, SCHEME_NNTP, SCHEME_TELNET,
  SCHEME_WAIS, SCHEME_FILE, SCHEME_PROSPERO, SCHEME_HTTPS, SCHEME_NONE
};

struct HTTP_METHOD {
  const char* name;
};
struct HTTP_SCHEME {
  const char* prefix;
  const char* name;   // in log lines
  const char* label;  // statistics service label ("" when none)
};
extern const HTTP_METHOD http_methods[HTTP_NO_METHOD];
extern const HTTP_SCHEME http_schemes[SCHEME_NONE];

// Result codes of ParseRequest and AnalyzeRequest.
constexpr int HTTP_NEED_MORE = -1;   // the header has not ended yet
constexpr int HTTP_OK = 0;
constexpr int HTTP_BAD_METHOD = 1;   // unknown method or bad port: "405 Method not allowed"
constexpr int HTTP_NO_HOST = 2;      // destination host cannot be resolved
constexpr int HTTP_REFUSED_PORT = 3; // "403 Forbidden"
constexpr int HTTP_CONTROL = 4;      // control character in the header
constexpr int HTTP_FTP_NO_PROXY = 5; // "403 FTP URL not supported"
constexpr int HTTP_URL_FORM = 6;     // "400 URL format not supported"
constexpr int HTTP_TOO_LONG = 7;     // header over HTTP_REQUEST_MAX: "400 Invalid request"
constexpr int HTTP_TRANSFER_ENCODING = 8;  // body framing an HTTP/1.0 proxy cannot relay: "400 Invalid request"
// A header a server could frame otherwise than the proxy: a bare carriage
// return, a folded line, a Content-Length that is not one decimal number
// or differs from another one. "400 Invalid request".
constexpr int HTTP_BAD_FRAMING = 9;

// Parses the request header held in text (the first *length bytes; a
// later call passes the same buffer with more bytes behind them). Returns
// HTTP_NEED_MORE until the header's empty line has arrived (or, for a
// request line without "HTTP/", the end of that line), then a result code.
// The path is taken in its canonical form (CanonicalPath): the checks see
// it and the server gets it, and tc->url carries it too.
// On HTTP_OK the record's request fields are filled, the header is copied
// to tc->request (its length in tc->request_received), the bytes after it
// to tc->body_start, and *length holds the length of the request rest.
// No I/O and no allocation: the state lives in tc->head. The worker reads
// into tc->request + received, at most HTTP_REQUEST_MAX - received bytes,
// and calls again after every read until the result is not
// HTTP_NEED_MORE; a header that fills HTTP_REQUEST_MAX bytes without its
// end gives HTTP_TOO_LONG.
int ParseRequest(TC* tc, const char* text, int* length);

// The URL checks of a parsed request that need nothing outside it: an http
// URL to a refused port or a CONNECT to a port other than 443
// (HTTP_REFUSED_PORT), an FTP URL that no outside proxy can take on a
// connection that was not redirected here (HTTP_FTP_NO_PROXY); else
// HTTP_OK.
int CheckRequestUrl(const TC* tc);
// Whether a host text can be looked up as a name or dotted address: not
// empty, only letters, digits, '.', '-' and '_'.
bool HostTextUsable(const char* host);
// The canonical form of a URL path, in place over its n bytes: escapes of
// unreserved characters and of '/' decoded, "." and ".." segments removed
// (a ".." above the root stays at the root). Returns the new length, never
// more than n; *dot_dot tells whether a ".." segment was taken out.
size_t CanonicalPath(char* path, size_t n, bool* dot_dot);

// Rebuilds the request for the server in tc->request (HTTP/1.0, one
// "Connection: close" line, the Host line naming the URL's host for an
// absolute URL); request_ptr and request_length name it. -1 when it would
// not fit (nothing changed), else 0.
int BuildServerRequest(TC* tc, int rest_length);

// The start of the first header line named name (without case, followed
// by ':' or white space) among the lines after the request line up to the
// first empty line; null when none.
char* FindHeader(char* request, const char* name);
const char* FindHeader(const char* request, const char* name);

// Removes the line that starts at line, with its line feed, by moving the
// rest over it; bytes_to_end counts from line to the end of the request
// plus one (its NUL). Returns the number of bytes removed.
int RemoveHeaderLine(char* line, int bytes_to_end);

// Fills tc->user and tc->password from a Basic Proxy-Authorization (else
// Authorization) line of the header in text; leaves them as they are when
// there is none or it is malformed.
void ParseBasicCredentials(TC* tc, const char* text);

// The client's name for log lines: its verified host name, else its
// dotted address.
const char* ClientName(const TC* tc, char* buffer, size_t size);

// The User-Agent value of the request header in tc->request into
// tc->user_agent: everything after the colon (so normally beginning with a
// blank), without the line end, at most 299 characters. The agent patterns
// of httpcaps are written against this form.
void request_user_agent(TC* tc);
// The value of the request's Content-Length line (0 when none).
long long request_content_length(const char* request);

// ---- destination.cc: the URL checks' messages and the destination -------

// ParseRequest over tc->request (of *length bytes read so far), then the
// URL checks and the choice of destination (tc->conn). Logs 219 for a
// request that cannot be parsed (its request line only), 515 for a refused
// port and 343 for an FTP URL without an outside proxy.
int AnalyzeRequest(TC* tc, int* length);

// A connection that arrived on port 443: 0, or 1 (refused, logged 456)
// when it was not redirected here.
int CheckHttpsRequest(TC* tc);

// ---- httpconfig.cc: the configuration files --------------------------------

constexpr const char* HTTPSERV_PATH = "/Velmor/Ostrel/sg/httpserv";
constexpr const char* HTTPEXTS_PATH = "/Velmor/Ostrel/sg/httpexts";
constexpr const char* HTTPPROXIES_PATH = "/Velmor/Ostrel/sg/httpproxies";
constexpr const char* HTTPMIME_PATH = "/Velmor/Ostrel/sg/httpmime";
constexpr const char* HTTPCAPS_PATH = "/Velmor/Ostrel/sg/httpcaps";
constexpr const char* HTTPRATING_DB_PATH = "/Velmor/Ostrel/sg/httprating.db";
constexpr const char* HTTPRATING_TAG_PATH = "/Velmor/Ostrel/sg/httprating.tag";
constexpr const char* HTTPURLS_PATH = "/Velmor/Ostrel/sg/httpurls";

// Longest configuration file read whole; a longer one counts as unreadable.
constexpr size_t HTTP_CONFIG_FILE_MAX = 1 << 20;
constexpr int HTTP_MIME_MAX = 32;
// Longest httpurls line (characters, line feed excluded).
constexpr int HTTPURLS_LINE_MAX = 8447;

struct HTTP_SERV {
  int flag;          // an outside proxy is configured
  char host[256];
  char port[8];
};
struct HTTP_EXTS {
  int count;
  char table[HTTP_EXT_SLOTS][HTTP_EXT_SLOT];
};
struct HTTP_PROXY_ENTRY {
  uint32_t address;  // network byte order, already masked
  uint32_t mask;     // network byte order
};
struct HTTP_MIME {
  std::vector<std::string> entries;
  int java;  // the list holds "application/java"
};

// Where the loaders' messages about a file go: the log, or, while a
// capture is set, the capture alone, with the line of the file the message
// is about (0 for the file as a whole). The configuration check sets one to
// show the messages by file and line instead of logging them.
using HttpConfigCapture = void (*)(int line, const char* message);
void SetHttpConfigCapture(HttpConfigCapture capture);
// A numbered message of a loader about line line of its file.
void HttpConfigProblem(int line, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Loaders: each parses a file's text into a new table and returns 0, or
// non-zero to refuse the file. path names the file in messages.
int LoadServ(const char* path, const char* data, size_t length, HTTP_SERV* out);
int LoadExts(const char* path, const char* data, size_t length, HTTP_EXTS* out);
int LoadProxies(const char* path, const char* data, size_t length, std::vector<HTTP_PROXY_ENTRY>* out);
int LoadMime(const char* path, const char* data, size_t length, HTTP_MIME* out);

// The httpurls matcher: 1 when a line of the text admits url (a line with
// "*" admits every URL that begins with the text before the "*", any other
// line the URL it equals; both without case), else 0.
int UrlListMatch(const char* data, size_t length, const char* url);
// The same over the file; -1 (errno set) when it cannot be read.
int UrlFileMatch(const char* path, const char* url);

// Creates the locks and the readers-gone event and clears the tables and
// the recorded file times; 0, or -1 when the event cannot be created.
int HttpConfigInit();
// Re-reads every file of the table that changed; 1 when httpserv is
// missing, unreadable or refused, else 0.
int CheckConfigFiles();
void ConfigReadLock();
void ConfigReadUnlock();
void SnapshotConfig(TC* tc);
// 1 when some entry of the MIME list is no longer than the type and equals
// its beginning (without case). Takes the reader lock itself.
int MimeDisallowed(const char* type, size_t length);
// Each under the reader lock, taken inside: the Java flag of the MIME list,
// and whether the proxy list admits a destination address (network order)
// as a proxy server (0 when no httpproxies is loaded).
int MimeJavaListed();
int ProxyListMatches(uint32_t address);

// Reads a whole file of at most HTTP_CONFIG_FILE_MAX bytes (system path);
// false (errno set) when it cannot be opened or read or is longer.
bool ReadConfigFile(const char* path, std::string* out);

// ---- access.cc: the access check of a request ----------------------------

// Size of the reason buffer of CheckAccess and SendRefusal.
constexpr int HTTP_REASON_MAX = 1024;

// Results of CheckAccess.
enum : int {
  ACCESS_REFUSED = 0,    // "403 Forbidden"
  ACCESS_ALLOWED = 1,
  ACCESS_CHALLENGE = 2,  // authentication needed: the Basic challenge
  ACCESS_RATING = 3,     // refused by the ratings check; reason holds why
};

// Decides a request: the rule query (or the rule cache), the user's
// Basic credentials, the ratings check and the rule's options by scheme.
// info names the destination as the control daemon is asked about it.
int CheckAccess(TC* tc, CONN_INFO* info, char* reason);
// The answer to a result of CheckAccess other than ACCESS_ALLOWED.
void SendRefusal(TC* tc, int result, int challenge, const char* reason);
// 1 when some option of the list begins with text.
int OptionPresent(char* const* options, const char* text);
// Steps after an allowing answer: ratings, then the options by scheme.
// A result of CheckAccess.
int CheckOptions(TC* tc, const CONN_INFO* info, char* const* options, char* reason);
// 1 when the request's extension equals (without case) an httpexts entry of
// the record's snapshot; a URL without extension needs an empty entry.
int ExtensionAllowed(const TC* tc);
// 1 when httpurls admits the request's URL (completed first); 0 logs why.
int CheckApprovedUrl(TC* tc, const CONN_INFO* info);
// The URL with the destination's dotted address for its host (into out,
// size bytes); completes tc->url of a relative request.
void BuildCanonicalUrl(TC* tc, char* out, size_t size, const CONN_INFO* info);
// The ratings check of the canonical URL for a user type, under the
// configuration reader lock: 0 passes.
int CheckRating(TC* tc, const CONN_INFO* info, const char* user_type, char* reason);

// ---- httpcaps.cc: user-agent capabilities ---------------------------------

struct CAPS_ATTR {
  CAPS_ATTR* next;
  char* name;
  char* value;   // null for a word without value
  int op;        // CAPS_LT .. CAPS_NE; CAPS_LT without value
};
enum : int { CAPS_LT = 0, CAPS_LE, CAPS_EQ, CAPS_GE, CAPS_GT, CAPS_NE };

// Loads httpcaps from its text, replacing the agent list; 0. Bad lines are
// logged with 404 and dropped. Takes no lock: the caller holds the
// configuration lock with no reader inside.
int LoadCaps(const char* data, size_t length);
// One line's attributes, or null (logged with 404) when malformed.
CAPS_ATTR* ParseCapsLine(const char* line, int lineno);
void FreeCapsAttrs(CAPS_ATTR* list);
// The attribute list of the first agent record that matches the stored
// User-Agent text (a match must begin at position 1 or later), or null.
// The caller holds the configuration reader lock while it uses the list.
const CAPS_ATTR* MatchAgent(const char* agent);
const CAPS_ATTR* FindCapability(const CAPS_ATTR* list, const char* name);
// The challenge status of a request: 401 for a relative URL, else 407 when
// its agent has "proxyauthenticate", else 401. Takes the reader lock.
int ChallengeStatus(const TC* tc);

// ---- webward.cc: the command line, the start sequence and the main loop --

struct WEBWARD_SETTINGS {
  uint16_t control_port = 19995;
  int send_buffer = 0;
  bool no_delay = false;
  bool rule_caching = true;
  long flush_interval = 60000;
  bool open_access = false;
  int recycle_limit = 256;
  uint16_t https_port = 0;
  int threads_per_processor = 32;
  int verbosity = 0;
  uint16_t web_port = 0;
  int logging_mode = 3;
  bool remember_dead = false;
  char host_name[256] = "";
  int workers = 0;
  HANDLE port = nullptr;
};
WEBWARD_SETTINGS& webward_settings();

// Reads the options into the settings. 0, or 2 after printing the error
// and the usage text (the caller then exits with status 2).
int ParseOptions(int argc, char** argv, WEBWARD_SETTINGS* settings);
int webwardd_main(int argc, char** argv);
// The usage text with the default settings, on standard output (for --help).
void webwardd_usage();
// Ends the process with status (message 118). Workers may be inside any
// record: the process's exit handlers do not run under them.
[[noreturn]] void webward_exit(int status);

// ---- accept.cc: the listen thread and the accept of a connection ---------

// Listens on the ports of the list text ("webwardd.listen", 80 and 443) and
// hands every accepted connection a new record with its first read posted.
DWORD accept_listen_thread(void* list);
// Whether the proxy listens on port (once the listen thread has started).
bool accept_port_listened(int port);

// ---- connections.cc: the live records, their ids, the pool ---------------

// Live records and the pool.
void AddTC(TC* tc);
void RemoveTC(TC* tc);
TC* GetTC();
void FreeTC(TC* tc);
// Closes the connection (record lock held); abort resets both sockets
// instead of closing them in order. Returns true when the record was
// freed (its lock then no longer exists).
bool CloseTC(TC* tc, bool abort = true);
struct TC_COUNTS {
  int open, highest, accepted, removed, pooled;
};
TC_COUNTS tc_counts();
// Frees pooled records above the smaller of the recycle limit and the
// highest number open at one time.
void CleanupPool();
// Creates the list and pool locks (once).
void conn_init_locks();
// Creates the event that wakes the pool's cleanup thread; false on failure.
bool conn_make_cleanup_event();
// The pool's cleanup thread, and the thread that ends connections whose
// header has not arrived within 60 seconds of their accept.
DWORD conn_cleanup_thread(void* unused);
DWORD conn_header_watch_thread(void* unused);
// The steady clock of the records (milliseconds).
long long conn_now_ms();
// Ends the live record of that id (false when none), or every live record:
// each is flagged and both its sockets shut down, so that it closes by its
// own path.
bool conn_kill(uint32_t id);
void conn_kill_all();
// The ids of the live records, oldest first, in a buffer that stays the
// caller's until the next call (one caller: the control thread).
size_t conn_live_ids(const uint32_t** ids);

// ---- post.cc: reads and writes posted on a record ------------------------

enum class Post { kDone, kClosed };

// Issues a read or write and counts it; on an immediate failure closes the
// record (errors 38 and 64 without a log line, others with the warning at
// verbosity 1). kClosed means the caller must not touch the record's lock
// state beyond what CloseTC left (*freed tells).
Post post_io(TC* tc, SOCKET s, bool write, void* buffer, DWORD size, OVERLAPPED* block, const char* warning,
             bool* freed);
Post post_server_read(TC* tc, bool* freed,
                      const char* warning = "301 Internal warning: ReadFile from server failed (%d).");
Post post_client_read(TC* tc, bool* freed,
                      const char* warning = "301 Internal warning: ReadFile from client failed (%d).");
Post post_client_write(TC* tc, int length, bool* freed);
// Reads the next 8192 bytes of the local file into the empty response
// buffer. The end of the file closes the connection in order.
Post post_file_read(TC* tc, bool* freed);
// The bytes that followed the request header: as much as the request's
// own body holds (everything in a tunnel) goes to the server first.
void post_take_body_start(TC* tc);
// After the request or the connect reply went out: send what is pending of
// the body, else read the client while its data may still go on.
Post post_continue_client_side(TC* tc, bool* freed);

// ---- states.cc: the workers and the state machine ------------------------

// A worker: takes completions from the port and moves their records on.
DWORD states_worker(void* port);

// ---- pages.cc: status pages, the page template and the web server -------

// The answer to a refusal or failure: the page msgs/<tag>.html, else
// msgs/<code>.html of the web root through the template, else a built-in
// text. Returns the bytes sent, or a negative value. Sends nothing on a
// transparent HTTPS connection.
int SendErrorPage(TC* tc, const char* tag, const char* status, const char* extra);
// Sends data with its "%f:X%" markers replaced; the length when all was
// sent, else -1.
int SendTemplate(TC* tc, SOCKET s, const char* data, int length, const char* extra);
// Sends the response header (status null: "200 Document follows"); 0 when
// all was sent, else 1.
int SendResponseHeader(TC* tc, int with_modification_time, const char* status);
// The content type of an extension (with or without its point).
const char* ContentTypeFor(const char* extension);
// Opens the web root's file for the request: 0 (the header is sent unless
// the request is HTTP/0.9; a GET leaves the file in tc->local_file), or a
// reason code 1 to 6; reason (1024 bytes) receives the file's path.
int OpenLocalFile(TC* tc, char* reason);
// The text logged and shown for a reason code of OpenLocalFile.
const char* LocalFileReason(int code, const char* path, char* out, size_t size);
// The Basic challenge with status 401 or 407 and its page msgs/<status>.html
// (through the template, extra text "Unauthorized"); nothing on a
// transparent HTTPS connection.
void SendChallenge(TC* tc, int status);

// ---- control.cc: the control port -----------------------------------------

// The control port: one command line per connection on 127.0.0.1 at the
// control port; the thread never ends once it listens.
DWORD ControlThread(void* unused);
// "%ul\n" with the number of open connections; the live ids newest first,
// each followed by a blank, then a line feed. 0, or -1 when a send failed.
int SendConnectionCount(SOCKET s);
int SendConnectionList(SOCKET s);

// ---- response.cc: the scan of the server's response ----------------------

// What the scan of held response bytes decided.
enum : int {
  SCAN_MORE = 0,   // no complete line yet: read more
  SCAN_SEND = 1,   // *out_length bytes of client_out are ready to send
  SCAN_BLOCK = 2,  // the response was refused: close, send nothing
};
// Scans tc->s2c (tc->held bytes) from its start in states 3 to 6, moving
// what it passes into tc->client_out and keeping the rest at the start
// of s2c.
int ScanResponse(TC* tc, int* out_length);

}  // namespace ostrel
