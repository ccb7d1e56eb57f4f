// Rule queries to the control daemon on 127.0.0.1 port 419: the request
// lines a proxy sends for a connection, the answer tokens, the decisions a
// proxy makes itself for the older answer format, and the transport.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ostrel {

struct CONN_INFO;
struct STATS_INFO;
struct AUTH_STATE;

constexpr uint16_t QUERY_PORT = 419;
constexpr size_t QUERY_ANSWER_BYTES = 2100;
// The control daemon reads request lines of at most this many bytes,
// line feed included.
constexpr size_t QUERY_LINE_MAX = 2048;
// Longest user name the request lines carry ("A" and "G"; "Q" takes 31).
constexpr size_t QUERY_USER_MAX = 32;
constexpr size_t QUERY_Q_USER_MAX = 31;
constexpr size_t QUERY_NAME_MAX = 255;
constexpr int QUERY_ATTEMPTS = 15;

int tr_verify_connecting(const char* service, const CONN_INFO* info, uint32_t id, STATS_INFO* stats);
int tr_verify(char*** list, const char* service, const CONN_INFO* info, uint32_t id, AUTH_STATE** state,
              STATS_INFO* stats);
// tr_verify without waiting for the answer: sends the request on the
// connection that is up and calls done on the query reader thread with
// tr_verify's result and token list (the caller frees it), as tr_verify
// with no authentication state would return them, or TR_VERIFY_ASK_AGAIN
// when the request must be made with tr_verify (the connection it went out
// on ended unanswered as the control daemon restarted). info and stats are
// used until done is called. 0 when sent; -1 with errno EWOULDBLOCK when
// only tr_verify can ask now (no connection up, a counting query), or
// tr_verify's error for a line that cannot be sent.
constexpr int TR_VERIFY_ASK_AGAIN = -100;
using TrVerifyDone = void (*)(void* argument, int verdict, char** list);
// more: held back as querywardhub_send's more, until querywardhub_flush.
int tr_verify_send(const char* service, const CONN_INFO* info, uint32_t id, STATS_INFO* stats, TrVerifyDone done,
                   void* argument, bool more = false);
// The part of tr_verify's request line that decides its answer: letter,
// service, source, source name, destination and destination name (the
// connection id and the trailing logging flag left out), NUL-terminated
// into key. False (errno EINVAL) when tr_verify would not send the line
// or it does not fit size bytes. A cache of answers keys on this.
bool tr_verify_key(const char* service, const CONN_INFO* info, const STATS_INFO* stats, char* key, size_t size);
int tr_verify_user(char*** list, const char* service, const CONN_INFO* info, const char* user, uint32_t id,
                   AUTH_STATE** state, STATS_INFO* stats);
int tr_verify_auth(char*** list, const CONN_INFO* info, uint32_t id, AUTH_STATE** state, STATS_INFO* stats);
int tr_setup_auth(const char* answer, const char* extra, char*** list, AUTH_STATE** state, STATS_INFO* stats);
int tr_parse_aok(const char* answer, const char* extra, char*** list);
// Fills a statistics record from a connection as a query does: registers
// it, sets the service label when unset, copies the addresses, interface
// names and (with destination) both host names. Null stats does nothing.
void tr_fill_stats(STATS_INFO* stats, const char* service, const CONN_INFO* info, bool destination);
int tr_deny_log(const CONN_INFO* info, const char* user, int result);

// The older answer format's decisions, over a token list.
int tr_check_service(const char* service, char** list);
int tr_check_groups(const char* user, const char* groups, char** list);

// Sends one request line (line feed at its end, none before) and puts the
// one-line answer into answer. Every thread of a process asks on the
// process's one connection to the control daemon, pipelined. 0, or -1 with
// errno (ETIMEDOUT: no answer within "query.timeout").
int querywardhub_ask(const char* request, char* answer, size_t size);
// How a request sent with querywardhub_send ended: answered (the answer is
// the line), failed (error says why: ETIMEDOUT after "query.timeout", a
// lost connection...), or lost on a connection that had answered before
// (the control daemon restarted), to be asked again with querywardhub_ask.
enum class QueryResult { kAnswered, kFailed, kAskAgain };
using QueryDone = void (*)(void* argument, QueryResult result, int error, char* answer);
// Sends one request line on the connection that is up, pipelined with the
// others, and returns at once: done is called once on the query reader
// thread with the outcome (the answer valid during the call). 0 when sent;
// -1 with errno EWOULDBLOCK when only querywardhub_ask can send it now (no
// connection up, or the connection is not kept for good), EINVAL for a
// malformed line. more: the line is held back and goes out in one write
// with the next line sent or at querywardhub_flush, which the caller
// calls once it has no more at hand; a held line that cannot go out then
// is told as kAskAgain.
int querywardhub_send(const char* request, size_t size, QueryDone done, void* argument, bool more = false);
// Sends the lines held back by querywardhub_send.
void querywardhub_flush();
// For a process whose one event loop reads the query connection itself
// (it accepts, reads the answers and relays on one thread): from now on no
// reader thread reads the connection, and the callbacks of
// querywardhub_send run on the loop's thread as it pumps. up is called,
// from any thread, when a connection comes up, so that the loop pumps
// soon. Call before the first request; none puts the reader back.
void querywardhub_read_here(void (*up)());
// For a process with several event loops, each reading its own
// connection to the control daemon: from now on the calling thread's
// requests (querywardhub_send, querywardhub_flush, querywardhub_pump) go
// on a connection of its own, kept for good as the process's is, which
// its loop reads as querywardhub_read_here says; up(context) is called,
// from any thread, when that connection comes up. It is made at once, and
// again when it has ended and a request finds none, without the loop
// waiting: until it is up, querywardhub_send refuses (EWOULDBLOCK) and the
// requests are asked on the process's shared connection. 0, or -1 with
// errno set.
int querywardhub_own_link(void (*up)(void*), void* context);
// Makes the calling thread's connection (its own where it has one, else
// the process's) unless one is up, waiting at most ms for it, a refused
// connect tried again within that time: a loop that reads its connection
// calls it before its first accept, so that its first connections are
// asked without waiting instead of going to threads that wait. True when
// a connection is up. Nothing is logged: the askers that find none log it.
bool querywardhub_connect(int ms);
// The loop's part: reads the answers that have come (readable: the
// connection's socket was reported readable) and runs the callbacks of
// the requests that ended, ends those past their deadline, and when the
// connection to watch changed calls watch(had, fd) (-1: none), while the
// old socket is still open. Call it when the socket is readable and at
// least once a second.
void querywardhub_pump(bool readable, void (*watch)(int had, int fd));
// Keep mode 1 keeps the connection between requests, 0 closes it once no
// request waits, -1 keeps it for good (later calls change nothing).
void querywardhub_keep(int mode);
int querywardhub_sockopts(int socket);
// Watches the control daemon on a thread of its own through one more
// connection to the query port, which carries no request: `changed` is
// called when that connection ends (the daemon stopped, or restarted with
// rules of its own) and again when a daemon is reached after a time
// without one. Answers kept from before no longer hold then. False when
// the thread could not start.
bool querywardhub_watch(void (*changed)());

// True when text is one field a request line may carry: non-empty, at most
// max bytes, no blank and no control character.
bool query_field_ok(const char* text, size_t max);

// Test seam: closes the query socket and clears keep mode.
void query_reset();

}  // namespace ostrel
