// ostrel_digpath_testd: a Digital Pathways authentication server for tests.
//
// Written from the record format alone: 372-byte records, numbers
// little-endian; 0-1 server's session id, 2-3 agent's session id, 4-7 a
// 32-bit value, 8-9 the agent's kind, 10-11 the server's kind, 12-13 prompt
// kind or outcome class, 14-15 echo mode, 28-155 text, 156-371 data.
// Handshake: the agent's kind 68 (step 0, its nonce), our kind 82 (step 1,
// our nonce and the proof of the agent's), the agent's kind 69 (step 2, the
// proof of ours and its information text), our kind 83 (step 3). The proof
// of a nonce is DES-ECB under the shared key of its 4 little-endian bytes
// and 4 zero bytes, the first 4 bytes of the result read little-endian.
// Then per session: the agent opens it (64, or 65 with the user name), we
// prompt (81), it answers (66), we end it with kind 7, 8 or 80.
//
// One connection is served at a time.
//
// Options:
//   --listen ADDR --port N   where to listen (127.0.0.1:2626)
//   --key HEX                the shared key, 16 hexadecimal digits
//   --user U --password P    the one account
//   --auth-name N            the name in the details (default U)
//   --field N=TEXT           text field N (1..4) of the details
//   --echo E                 echo mode of the password prompt (default 1)
//   --ask-user               prompt for the user name also when the agent
//                            named him (that prompt needs no answer then)
//   --success K              7, or 80 (class 7) for a passed user
//   --failure K              8, 7 (outcome -1) or 80 (class 1)
//   --mode M                 normal | badproof (proves the agent's nonce
//                            wrongly) | silent (never answers after the
//                            handshake) | closemid (closes halfway through
//                            the record after the password) | stray
//                            (sends a prompt for a session the agent never
//                            opened before each session's first prompt)
//   --record FILE            appends one line per record received
// Prints "ready" on standard output once listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

std::string opt_listen = "127.0.0.1", opt_user = "alice", opt_password = "secret", opt_auth_name, opt_mode = "normal",
            opt_record;
std::string opt_fields[4];
unsigned char opt_key[8];
int opt_port = 2626, opt_echo = 1, opt_success = 7, opt_failure = 8;
bool opt_ask_user = false;

constexpr size_t SIZE = 372;

void record(const std::string& line) {
  if (opt_record.empty()) return;
  FILE* f = fopen(opt_record.c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

struct Rec {
  unsigned char b[SIZE];
  Rec() { memset(b, 0, SIZE); }
  int s16(size_t at) const { return static_cast<int16_t>(b[at] | b[at + 1] << 8); }
  uint32_t u32(size_t at) const {
    return b[at] | static_cast<uint32_t>(b[at + 1]) << 8 | static_cast<uint32_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(b[at + 3]) << 24;
  }
  void set16(size_t at, int v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
  }
  void set32(size_t at, uint32_t v) {
    for (int k = 0; k < 4; k++) b[at + k] = static_cast<unsigned char>(v >> (8 * k));
  }
  // A text of the record within its field, with or without a NUL.
  std::string text(size_t at, size_t size) const {
    size_t n = 0;
    while (n < size && b[at + n]) n++;
    return std::string(reinterpret_cast<const char*>(b + at), n);
  }
  void put(size_t at, const std::string& s, size_t size) { memcpy(b + at, s.data(), s.size() < size ? s.size() : size); }
};

uint32_t proof(uint32_t nonce) {
  static OSSL_LIB_CTX* context = nullptr;
  static EVP_CIPHER* des = nullptr;
  if (!des) {
    context = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(context, "legacy");
    OSSL_PROVIDER_load(context, "default");
    des = EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
    if (!des) {
      fprintf(stderr, "digpath_testd: no DES\n");
      exit(1);
    }
  }
  unsigned char in[8] = {0}, out[16];
  for (int k = 0; k < 4; k++) in[k] = static_cast<unsigned char>(nonce >> (8 * k));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex2(c, des, opt_key, nullptr, nullptr);
  EVP_CIPHER_CTX_set_padding(c, 0);
  EVP_EncryptUpdate(c, out, &n, in, 8);
  EVP_CIPHER_CTX_free(c);
  return out[0] | static_cast<uint32_t>(out[1]) << 8 | static_cast<uint32_t>(out[2]) << 16 |
         static_cast<uint32_t>(out[3]) << 24;
}

bool read_rec(int fd, Rec* r, int seconds = 60) {
  size_t got = 0;
  while (got < SIZE) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, seconds * 1000) != 1) return false;
    ssize_t n = read(fd, r->b + got, SIZE - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool send_rec(int fd, const Rec& r, size_t length = SIZE) {
  return send(fd, r.b, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

std::string describe(const Rec& r) {
  char line[160];
  snprintf(line, sizeof line, "recv kind=%d sid=%d aid=%d value=%d", r.s16(8), r.s16(0), r.s16(2),
           static_cast<int32_t>(r.u32(4)));
  return line;
}

// Records whatever the agent still sends until it closes.
void drain(int fd) {
  Rec r;
  while (read_rec(fd, &r, 10)) record(describe(r));
}

enum class Wait { user, password };
struct Session {
  int agent_id;
  std::string user;
  Wait wait;
};

Rec from_server(int kind, int sid, int aid) {
  Rec r;
  r.set16(0, sid);
  r.set16(2, aid);
  r.set32(4, 0xffffffffu);
  r.set16(10, kind);
  return r;
}

bool prompt(int fd, int sid, const Session& s, int prompt_kind, int echo, const std::string& text) {
  Rec r = from_server(81, sid, s.agent_id);
  r.set16(12, prompt_kind);
  r.set16(14, echo);
  r.put(28, text, 128);
  return send_rec(fd, r);
}

bool finish(int fd, int sid, const Session& s, bool passed) {
  int kind = passed ? opt_success : opt_failure;
  Rec r = from_server(kind, sid, s.agent_id);
  if (passed) {
    r.set32(4, 0);
    if (kind == 80) r.set16(12, 7);
    r.put(28, "Welcome", 128);
    std::string name = opt_auth_name.empty() ? s.user : opt_auth_name;
    name.resize(10, ' ');
    r.put(156, name, 10);
    const size_t at[4] = {26, 36, 46, 66}, size[4] = {10, 10, 20, 20};
    for (int f = 0; f < 4; f++) r.put(156 + at[f], opt_fields[f], size[f]);
  } else {
    if (kind == 80) r.set16(12, 1);
    r.put(28, "Access denied", 128);
  }
  record(std::string("sent kind=") + std::to_string(kind) + (passed ? " passed" : " refused"));
  return send_rec(fd, r);
}

void serve(int fd) {
  Rec r;
  if (!read_rec(fd, &r)) return;
  record(describe(r));
  uint32_t agent_nonce = r.u32(156 + 4);
  record("hello step=" + std::to_string(r.s16(156)) + " two=" + std::to_string(r.s16(158)) +
         " name=" + r.text(176, 18));
  if (r.s16(8) != 68 || r.s16(156) != 0) return;
  uint32_t nonce;
  RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce);
  Rec c = from_server(82, -1, -1);
  c.set16(156, 1);
  c.set16(158, 2);
  c.set32(160, nonce);
  c.set32(164, opt_mode == "badproof" ? ~proof(agent_nonce) : proof(agent_nonce));
  if (!send_rec(fd, c)) return;
  if (opt_mode == "badproof") return drain(fd);
  if (!read_rec(fd, &r)) return;
  record(describe(r));
  if (r.s16(8) != 69 || r.s16(156) != 2 || r.u32(164) != proof(nonce)) {
    record("agent proof bad");
    return;
  }
  record("agent proof ok");
  record("info limit=" + std::to_string(r.s16(28)) + " first=" + std::to_string(r.s16(32)) + " library=" +
         r.text(28 + 24, 34) + " version=" + r.text(28 + 58, 10));
  Rec w = from_server(83, -1, -1);
  w.set16(156, 3);
  w.set16(158, 2);
  w.put(28, "ostrel digpath test server", 68);
  if (!send_rec(fd, w)) return;
  if (opt_mode == "silent") return drain(fd);

  std::map<int, Session> sessions;
  int next_sid = 100;
  while (read_rec(fd, &r)) {
    record(describe(r));
    int kind = r.s16(8);
    if (kind == 64 || kind == 65) {
      int sid = next_sid++;
      Session s = {r.s16(2), kind == 65 ? r.text(156, 80) : "", Wait::password};
      record("open sid=" + std::to_string(sid) + " user=" + s.user);
      bool ok = true;
      if (opt_mode == "stray") {
        Session other = {static_cast<int>(static_cast<int16_t>(s.agent_id + 1000)), "", Wait::password};
        ok = prompt(fd, sid + 1000, other, 1, 1, "Stray: ");
      }
      if (ok && (s.user.empty() || opt_ask_user)) {
        ok = prompt(fd, sid, s, 3, 0, "Username: ");
        if (s.user.empty()) s.wait = Wait::user;
      }
      if (ok && s.wait == Wait::password) ok = prompt(fd, sid, s, 1, opt_echo, "Password: ");
      sessions[sid] = s;
      if (!ok) return;
    } else if (kind == 66) {
      auto it = sessions.find(r.s16(0));
      if (it == sessions.end() || it->second.agent_id != r.s16(2)) {
        record("answer for no session");
        continue;
      }
      Session& s = it->second;
      if (!memchr(r.b + 156, 0, 80)) {
        record("answer unterminated");
        finish(fd, it->first, s, false);
        continue;
      }
      std::string answer = r.text(156, 80);
      record("answer sid=" + std::to_string(it->first) + " prompt=" + std::to_string(r.s16(12)) + " text=" + answer);
      if (s.wait == Wait::user) {
        s.user = answer;
        s.wait = Wait::password;
        if (!prompt(fd, it->first, s, 1, opt_echo, "Password: ")) return;
        continue;
      }
      if (opt_mode == "closemid") {
        Rec half = from_server(7, it->first, s.agent_id);
        send_rec(fd, half, 100);
        return;
      }
      finish(fd, it->first, s, s.user == opt_user && answer == opt_password);
    }
  }
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  memset(opt_key, 0, sizeof opt_key);
  for (int i = 1; i < argc; i++) {
    std::string o = argv[i];
    if (o == "--ask-user") {
      opt_ask_user = true;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "digpath_testd: %s needs a value\n", o.c_str());
      return 2;
    }
    std::string v = argv[++i];
    if (o == "--listen") {
      opt_listen = v;
    } else if (o == "--port") {
      opt_port = atoi(v.c_str());
    } else if (o == "--key") {
      if (v.size() != 16) return 2;
      for (int k = 0; k < 8; k++) {
        int h = hex(v[2 * k]), l = hex(v[2 * k + 1]);
        if (h < 0 || l < 0) return 2;
        opt_key[k] = static_cast<unsigned char>(h << 4 | l);
      }
    } else if (o == "--user") {
      opt_user = v;
    } else if (o == "--password") {
      opt_password = v;
    } else if (o == "--auth-name") {
      opt_auth_name = v;
    } else if (o == "--field" && v.size() > 2 && v[0] >= '1' && v[0] <= '4' && v[1] == '=') {
      opt_fields[v[0] - '1'] = v.substr(2);
    } else if (o == "--echo") {
      opt_echo = atoi(v.c_str());
    } else if (o == "--success") {
      opt_success = atoi(v.c_str());
    } else if (o == "--failure") {
      opt_failure = atoi(v.c_str());
    } else if (o == "--mode") {
      opt_mode = v;
    } else if (o == "--record") {
      opt_record = v;
    } else {
      fprintf(stderr, "digpath_testd: unknown option %s\n", o.c_str());
      return 2;
    }
  }
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(opt_port));
  if (inet_pton(AF_INET, opt_listen.c_str(), &a.sin_addr) != 1 ||
      bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    perror("digpath_testd");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    serve(c);
    close(c);
    record("closed");
  }
}
