// The Digital Pathways agent library. The connection and its sessions are
// process-wide, guarded by one recursive lock (a callback may call back in).
//
// Records the agent sends carry -1 as the server's session id and value
// until a record of the server has named them. Nothing of a user reaches a
// server before it has proven that it holds the shared key.
#include "lib/auth/digpath_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "lib/daemon/flavour.h"

namespace ostrel {
namespace {

struct SESSION {
  bool open;
  int id;              // ours, 1..32767
  int16_t server_id;   // -1 until known
  int32_t value;
  char user[11];
  DP_CALLBACKS callbacks;
  bool waiting;        // a prompt waits for its answer in `prompt`
  DP_RECORD prompt;
};

struct AGENT {
  int socket = -1;
  DP_PARAMS params{};
  uint32_t address = 0;
  unsigned char server_info[DP_SERVER_INFO_SIZE] = {};
  int open_sessions = 0;
  SESSION sessions[2] = {};
  unsigned connections = 0;
  int last_session_id = 0;
  int last_error = 0;
};

std::recursive_mutex agent_lock;
AGENT agent;

int fail(int code) {
  agent.last_error = code;
  return code;
}

int max_sessions() {
  int n = agent.params.max_sessions;
  return n < 1 || n > 2 ? 2 : n;
}

long long now_ms() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits for the socket until the deadline: 0 readable, else a code.
int wait_readable(long long deadline) {
  for (;;) {
    long long left = deadline - now_ms();
    if (left <= 0) return DP_E_TIMEOUT;
    struct pollfd p = {agent.socket, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return 0;
    if (r == 0) return DP_E_TIMEOUT;
    if (errno != EINTR) return DP_E_READ;
  }
}

// One whole record within the wait; a record cut short fails.
int read_record(DP_RECORD* r) {
  if (agent.socket < 0) return fail(DP_E_NOT_CONNECTED);
  unsigned char raw[DP_RECORD_SIZE];
  size_t got = 0;
  long long deadline = now_ms() + 1000LL * agent.params.wait_seconds;
  while (got < sizeof raw) {
    int w = wait_readable(deadline);
    if (w != 0) return fail(w);
    ssize_t n = recv(agent.socket, raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(DP_E_READ);
    got += static_cast<size_t>(n);
  }
  dp_record_decode(raw, r);
  OPENSSL_cleanse(raw, sizeof raw);
  return 0;
}

int send_record(const DP_RECORD& r) {
  if (agent.socket < 0) return fail(DP_E_NOT_CONNECTED);
  unsigned char raw[DP_RECORD_SIZE];
  dp_record_encode(r, raw);
  size_t sent = 0;
  while (sent < sizeof raw) {
    ssize_t n = send(agent.socket, raw + sent, sizeof raw - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  OPENSSL_cleanse(raw, sizeof raw);
  return sent == sizeof raw ? 0 : fail(DP_E_SHORT_WRITE);
}

// A TCP connection within the wait.
bool connect_socket(uint32_t address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0 || flavour_set_nonblocking(s, true) != 0) {
    if (s >= 0) close(s);
    return false;
  }
  struct sockaddr_in to;
  memset(&to, 0, sizeof to);
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = address;
  int r = connect(s, reinterpret_cast<struct sockaddr*>(&to), sizeof to);
  if (r != 0 && errno == EINPROGRESS) {
    struct pollfd p = {s, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    r = poll(&p, 1, 1000 * agent.params.wait_seconds) == 1 &&
                getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0
            ? 0
            : -1;
  }
  if (r != 0 || flavour_set_nonblocking(s, false) != 0) {
    close(s);
    return false;
  }
  agent.socket = s;
  return true;
}

SESSION* find_session(int id) {
  for (SESSION& s : agent.sessions)
    if (s.open && s.id == id) return &s;
  return nullptr;
}

int handshake() {
  uint32_t nonce = 0, proof = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1) return DP_E_NO_MEMORY;
  DP_RECORD r;
  dp_record_clear(&r);
  r.agent_kind = DP_HELLO;
  DP_HANDSHAKE h = {};
  h.step = 0;
  h.nonce = nonce;
  memcpy(h.name, agent.params.agent_name, sizeof h.name - 1);
  dp_handshake_put(&r, h);
  if (int e = send_record(r)) return e;
  if (int e = read_record(&r)) return e;
  DP_HANDSHAKE reply;
  dp_handshake_get(r, &reply);
  if (r.server_kind != DP_CHALLENGE || reply.step != 1 || !dp_proof(agent.params.key, nonce, &proof) ||
      reply.answer != proof)
    return DP_E_READ;  // not a server holding the key: nothing more is sent
  dp_record_clear(&r);
  r.agent_kind = DP_PROOF;
  if (!dp_proof(agent.params.key, reply.nonce, &proof)) return DP_E_READ;
  h.step = 2;
  h.nonce = 0;
  h.answer = proof;
  dp_handshake_put(&r, h);
  dp_agent_info_put(&r, max_sessions(), agent.params.first_entry);
  if (int e = send_record(r)) return e;
  if (int e = read_record(&r)) return e;
  dp_handshake_get(r, &reply);
  if (r.server_kind != DP_WELCOME || reply.step != 3) return DP_E_READ;
  memcpy(agent.server_info, r.text, DP_SERVER_INFO_SIZE);
  return 0;
}

void close_locked() {
  if (agent.socket >= 0) close(agent.socket);
  agent.socket = -1;
  for (SESSION& s : agent.sessions) OPENSSL_cleanse(&s, sizeof s);
  agent.open_sessions = 0;
  OPENSSL_cleanse(agent.params.key, sizeof agent.params.key);
}

}  // namespace

int dp_connect(uint32_t address, uint16_t port, const DP_PARAMS& params) {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  close_locked();
  agent.params = params;
  if (agent.params.wait_seconds < 1) agent.params.wait_seconds = 5;
  agent.params.agent_name[DP_AGENT_NAME_MAX] = '\0';
  agent.address = address;
  agent.connections++;
  if (!connect_socket(address, port)) {
    close_locked();
    return fail(DP_E_NOT_CONNECTED);
  }
  int e = handshake();
  if (e != 0) {
    close_locked();
    return fail(e);
  }
  return 0;
}

unsigned dp_connection_number() {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  return agent.connections;
}

const unsigned char* dp_server_info() { return agent.server_info; }

int dp_open_session(const char* user, const DP_CALLBACKS& callbacks, int* id) {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  if (agent.socket < 0) return fail(DP_E_NOT_CONNECTED);
  if (agent.open_sessions >= max_sessions()) return fail(DP_E_SESSIONS);
  SESSION* s = nullptr;
  for (SESSION& candidate : agent.sessions)
    if (!candidate.open) {
      s = &candidate;
      break;
    }
  if (!s) return fail(DP_E_SESSIONS);
  memset(s, 0, sizeof *s);
  // A process-wide counter from 1 to 32767, wrapping to 1, passing over ids in use.
  do agent.last_session_id = agent.last_session_id >= 32767 ? 1 : agent.last_session_id + 1;
  while (find_session(agent.last_session_id));
  s->id = agent.last_session_id;
  s->server_id = -1;
  s->value = -1;
  s->callbacks = callbacks;
  const char* name = user ? user : "";
  size_t n = strnlen(name, sizeof s->user - 1);
  memcpy(s->user, name, n);
  DP_RECORD r;
  dp_record_clear(&r);
  r.agent_id = static_cast<int16_t>(s->id);
  r.agent_kind = name[0] ? DP_OPEN_USER : DP_OPEN;
  if (name[0]) dp_answer_put(&r, name);
  if (int e = send_record(r)) return e;
  s->open = true;
  agent.open_sessions++;
  *id = s->id;
  return 0;
}

int dp_send_answer(int id, size_t length) {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  if (agent.socket < 0) return fail(DP_E_NOT_CONNECTED);
  SESSION* s = find_session(id);
  if (!s || !s->waiting || length >= DP_ANSWER_SIZE) return fail(DP_E_ANSWER_BUFFER);
  DP_RECORD& r = s->prompt;
  memset(r.data + length, 0, DP_DATA_SIZE - length);  // the answer ends within its 80 bytes
  r.agent_kind = DP_ANSWER;
  r.server_id = s->server_id;
  r.agent_id = static_cast<int16_t>(s->id);
  if (r.prompt_kind == DP_PROMPT_USER) {
    size_t n = length < sizeof s->user - 1 ? length : sizeof s->user - 1;
    memcpy(s->user, r.data, n);
    s->user[n] = '\0';
  }
  s->waiting = false;
  int e = send_record(r);
  OPENSSL_cleanse(&r, sizeof r);
  return e;
}

int dp_wait() {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  if (agent.socket < 0) return fail(DP_E_NOT_CONNECTED);
  int e = wait_readable(now_ms() + 1000LL * agent.params.wait_seconds);
  return e ? fail(e) : 0;
}

int dp_process_record() {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  DP_RECORD r;
  if (int e = read_record(&r)) return e;
  SESSION* s = find_session(r.agent_id);
  if (!s) return 0;  // for no open session: dropped
  if (s->server_id == -1) {
    s->server_id = r.server_id;
    s->value = r.value;
  }
  char text[DP_TEXT_SIZE + 1];
  dp_field_text(r.text, DP_TEXT_SIZE, text, sizeof text);
  DP_CALLBACKS cb = s->callbacks;
  int outcome;
  switch (r.server_kind) {
    case DP_PROMPT: {
      if (text[0] && cb.output && cb.output(cb.context, text) != 0) return fail(DP_E_CALLBACK);
      s->prompt = r;
      memset(s->prompt.data, 0, DP_DATA_SIZE);
      int taken = cb.input ? cb.input(cb.context, s->prompt.data, DP_ANSWER_SIZE, r.prompt_kind, r.echo) : 1;
      if (taken < 0) return fail(DP_E_CALLBACK);
      s->waiting = taken == 0;
      return 0;
    }
    case DP_FINISHED:
      outcome = r.value;
      break;
    case DP_REFUSED:
      outcome = -1;
      break;
    case DP_OUTCOME:
      outcome = r.prompt_kind == DP_CLASS_FINISHED ? r.value : -1;
      break;
    default:
      return 0;  // nothing this agent acts on
  }
  if (text[0] && cb.output && cb.output(cb.context, text) != 0) return fail(DP_E_CALLBACK);
  if (cb.end && cb.end(cb.context, outcome, r.data, DP_DETAILS_SIZE) != 0) return fail(DP_E_CALLBACK);
  return 0;
}

void dp_close_session(int id) {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  SESSION* s = find_session(id);
  if (!s) return;
  OPENSSL_cleanse(s, sizeof *s);
  agent.open_sessions--;
}

void dp_close() {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  close_locked();
}

int dp_last_error() {
  std::lock_guard<std::recursive_mutex> g(agent_lock);
  return agent.last_error;
}

}  // namespace ostrel
