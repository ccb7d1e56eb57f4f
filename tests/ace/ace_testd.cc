// An ACE server for the tests of the ACE client, written from the protocol's
// definition on its own: it shares only the constant tables with the client.
//
//   ostrel_ace_testd sdconf FILE --port N [--cipher 0|1] [--rounds N]
//                    [--timeout SECONDS] ADDR...
//   ostrel_ace_testd serve --listen ADDR --port N [--cipher 0|1] [--text TEXT]
//                    [--record FILE] [--silent] [--user NAME:PIN:TOKENCODE[:MODE]]...
//
// sdconf writes a configuration file for up to four dotted addresses on one
// port (no services database, service "securid", protocol "udp"),
// enciphered with the own cipher under the default configuration key text
// "58273146" (the decimal text of the client's built-in number; config.cf
// "ace.config_key" overrides it on the client).
//
// serve prints "ready" once bound. MODE: ok (default), next:CODE,
// newpin:MIN:MAX:user or newpin:MIN:MAX:system:PIN. Every datagram received
// is recorded as one line "type=T from=ADDR:PORT user=NAME nosecret=N
// cancel=N hex=HEX" ("-" where a field does not apply). --silent records
// and never answers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/des.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "lib/auth/ace_tables.inc"

namespace {

constexpr size_t BLOCK = 124;
const char* CONFIG_KEY = "58273146";

int cipher_type = 0;

// ---- the two block ciphers ----

int column(const uint8_t* b, int bit) {
  return (((b[0] >> bit) & 1) << 3) | (((b[1] >> bit) & 1) << 2) | (((b[2] >> bit) & 1) << 1) | ((b[3] >> bit) & 1);
}

int nib(const uint8_t* b, int n) { return (n & 1) ? b[n >> 1] >> 4 : b[n >> 1] & 15; }

void feistel_f(const uint8_t* half, const uint8_t* key, uint8_t* out) {
  uint8_t t[8];
  for (int i = 0; i < 8; i += 2) {
    int a = column(key, i), b = column(half, i), c = column(half, i + 1), d = column(key, i + 1);
    t[i] = ace_tables::SBOX[((a ^ b) << 4) | (c ^ d)] & 255;
    t[i + 1] = ace_tables::SBOX[((c ^ d) << 4) | (a ^ b)] & 255;
  }
  for (int j = 0; j < 4; j++) {
    int v = 0;
    for (int k = 0; k < 4; k++) v = (v << 2) | (ace_tables::TWO_BIT[(nib(t, 4 * j + k) << 4) | nib(key, 4 * j + k)] & 3);
    out[j] = static_cast<uint8_t>(v);
  }
}

void block_cipher(uint8_t* b, const uint8_t* key, bool forward) {
  if (cipher_type == 1) {
    DES_cblock k;
    DES_key_schedule ks;
    memcpy(k, key, 8);
    DES_set_key_unchecked(&k, &ks);
    DES_cblock in, out;
    memcpy(in, b, 8);
    DES_ecb_encrypt(&in, &out, &ks, forward ? DES_ENCRYPT : DES_DECRYPT);
    memcpy(b, out, 8);
    return;
  }
  uint8_t f[4];
  for (int r = 0; r < 8; r++) {
    if (forward) {
      feistel_f(b + 4, key, f);
      for (int i = 0; i < 4; i++) {
        uint8_t old_left = b[i];
        b[i] = b[4 + i];
        b[4 + i] = old_left ^ f[i];
      }
    } else {
      feistel_f(b, key, f);
      for (int i = 0; i < 4; i++) {
        uint8_t old_right = b[4 + i];
        b[4 + i] = b[i];
        b[i] = old_right ^ f[i];
      }
    }
  }
}

void chain(uint8_t* data, size_t n, const uint8_t* key, bool forward) {
  uint8_t iv[8] = {0};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint8_t keep[8];
    memcpy(keep, data + i, 8);
    if (forward) {
      for (int k = 0; k < 8; k++) data[i + k] ^= iv[k];
      block_cipher(data + i, key, true);
      memcpy(iv, data + i, 8);
    } else {
      block_cipher(data + i, key, false);
      for (int k = 0; k < 8; k++) data[i + k] ^= iv[k];
      memcpy(iv, keep, 8);
    }
  }
  if (i < n) {
    block_cipher(iv, key, true);
    for (size_t k = 0; i + k < n; k++) data[i + k] ^= iv[k];
  }
}

uint8_t checksum(const uint8_t* d, size_t n) {
  uint8_t s = 0;
  for (size_t i = 0; i < n; i++) s = static_cast<uint8_t>(s + d[i]);
  return s;
}

void seal(uint8_t* d, size_t n, const uint8_t* key) {
  d[n - 1] = checksum(d, n - 1);
  chain(d, n, key, true);
}

bool unseal(uint8_t* d, size_t n, const uint8_t* key) {
  chain(d, n, key, false);
  return d[n - 1] == checksum(d, n - 1);
}

void digest(const std::string& pin, const std::string& code, uint32_t address, uint32_t minutes, uint8_t out[64]) {
  uint8_t in[40] = {0};
  std::string text = (pin + code).substr(0, 32);
  memcpy(in, text.data(), text.size());
  uint32_t m = htonl(minutes);
  memcpy(in + 32, &m, 4);
  memcpy(in + 36, &address, 4);
  memset(out, 0, 64);
  unsigned p = 0, q = 0, d = 0, x = 0, y = 0;
  for (int round = 0; round < 56789; round++) {
    uint8_t v = static_cast<uint8_t>((ace_tables::MIX_A[x] ^ in[q]) + ace_tables::MIX_B[y] + out[p] + d);
    out[p] = v;
    p = (p + 1) % 64;
    q = (q + 1) % 40;
    d = (d + 1) % 251;
    y = x;
    x = v;
  }
  out[0] = static_cast<uint8_t>((out[0] & 0xfc) | (minutes & 3));
}

void put32(uint8_t* p, uint32_t v) {
  v = htonl(v);
  memcpy(p, &v, 4);
}

uint32_t get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return ntohl(v);
}

std::string field_text(const uint8_t* p, size_t room) {
  size_t n = 0;
  while (n < room && p[n]) n++;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// ---- sdconf ----

int write_sdconf(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* file = argv[2];
  uint32_t port = 0, rounds = 3, timeout = 2, cipher = 0;
  std::vector<uint32_t> addresses;
  for (int i = 3; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) port = static_cast<uint32_t>(atoi(argv[++i]));
    else if (a == "--cipher" && i + 1 < argc) cipher = static_cast<uint32_t>(atoi(argv[++i]));
    else if (a == "--rounds" && i + 1 < argc) rounds = static_cast<uint32_t>(atoi(argv[++i]));
    else if (a == "--timeout" && i + 1 < argc) timeout = static_cast<uint32_t>(atoi(argv[++i]));
    else {
      struct in_addr in;
      if (inet_pton(AF_INET, argv[i], &in) != 1 || addresses.size() == 4) return 2;
      addresses.push_back(in.s_addr);
    }
  }
  if (port == 0 || addresses.empty()) return 2;
  uint8_t area[512] = {0};
  put32(area + 0, 1);
  put32(area + 4, rounds);
  put32(area + 8, static_cast<uint32_t>(addresses.size()));
  put32(area + 12, timeout);
  put32(area + 16, cipher);
  put32(area + 20, 0);
  put32(area + 36, port);
  memcpy(area + 44, "securid", 7);
  memcpy(area + 76, "udp", 3);
  for (size_t i = 0; i < addresses.size(); i++) {
    char dotted[INET_ADDRSTRLEN];
    struct in_addr in;
    in.s_addr = addresses[i];
    inet_ntop(AF_INET, &in, dotted, sizeof dotted);
    memcpy(area + 80 + 64 * i, dotted, strlen(dotted));
    memcpy(area + 336 + 4 * i, &addresses[i], 4);
  }
  int saved = cipher_type;
  cipher_type = 0;  // the file itself always uses the own cipher
  chain(area, sizeof area, reinterpret_cast<const uint8_t*>(CONFIG_KEY), true);
  cipher_type = saved;
  FILE* f = fopen(file, "wb");
  if (!f) return 1;
  bool ok = fwrite(area, 1, 356, f) == 356;
  return fclose(f) == 0 && ok ? 0 : 1;
}

// ---- serve ----

struct User {
  std::string name, pin, code, mode;
};

struct Session {
  uint8_t digest[64];
  std::string user;
  uint8_t echo = 0;
  std::string next_code;
  int pin_min = 0, pin_max = 0;
  bool user_pin = false;
  std::string system_pin;
};

std::map<uint32_t, std::vector<uint8_t>> secrets;  // node secrets by client address
std::map<std::string, Session> sessions;           // by client address and port
std::vector<User> users;
std::string success_text = "ok";
FILE* record = nullptr;
uint8_t echo_counter = 0x30;

std::string peer_text(const sockaddr_in& from) {
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, dotted, sizeof dotted);
  return std::string(dotted) + ":" + std::to_string(ntohs(from.sin_port));
}

void record_line(const uint8_t* m, size_t n, const sockaddr_in& from) {
  if (!record) return;
  std::string user = "-", nosecret = "-", cancel = "-";
  int type = n > 0 ? m[0] : -1;
  if (n == BLOCK && type == 101) {
    user = field_text(m + 8, 64);
    nosecret = std::to_string(get32(m + 72));
  } else if (n == BLOCK && type == 104) {
    user = field_text(m + 8, 32);
  } else if (n == BLOCK && type == 5) {
    auto s = sessions.find(peer_text(from));
    uint8_t copy[BLOCK];
    memcpy(copy, m, BLOCK);
    if (s != sessions.end() && unseal(copy + 8, BLOCK - 8, s->second.digest + 32)) cancel = std::to_string(copy[24]);
  }
  fprintf(record, "type=%d from=%s user=%s nosecret=%s cancel=%s hex=", type, peer_text(from).c_str(), user.c_str(),
          nosecret.c_str(), cancel.c_str());
  for (size_t i = 0; i < n; i++) fprintf(record, "%02x", m[i]);
  fprintf(record, "\n");
  fflush(record);
}

void reply_header(uint8_t* r, const uint8_t* request, uint32_t code) {
  memset(r, 0, BLOCK);
  r[0] = request[0];
  r[1] = request[1];
  r[3] = 16;
  r[7] = ++echo_counter;
  put32(r + 8, code);
}

const User* find_user(const std::string& name) {
  for (const User& u : users)
    if (u.name == name) return &u;
  return nullptr;
}

// Answers one request in r; false when nothing is to be sent.
bool answer(const uint8_t* m, const sockaddr_in& from, uint8_t* r) {
  int type = m[0];
  std::string peer = peer_text(from);
  if (type == 103) {
    reply_header(r, m, 10);
    put32(r + 12, static_cast<uint32_t>(time(nullptr)));
    return true;
  }
  if (type == 104 || type == 105) {
    reply_header(r, m, 0);
    return true;
  }
  if (type == 101) {
    uint8_t q[BLOCK];
    memcpy(q, m, BLOCK);
    bool no_secret = get32(q + 72) == 1;
    auto known = secrets.find(from.sin_addr.s_addr);
    if (!no_secret) {
      if (known == secrets.end() || !unseal(q + 76, BLOCK - 76, known->second.data())) {
        reply_header(r, m, 1);  // cannot be opened: a plain refusal
        return true;
      }
    }
    std::string name = field_text(q + 8, 48);
    const User* u = find_user(name);
    uint8_t d[64];
    bool match = false;
    uint32_t now_minutes = static_cast<uint32_t>(time(nullptr) / 60);
    for (uint32_t minutes = now_minutes - 2; u && minutes <= now_minutes + 2 && !match; minutes++) {
      digest(u->pin, u->code, from.sin_addr.s_addr, minutes, d);
      match = memcmp(d, q + 76, 16) == 0;
    }
    if (!match) {
      reply_header(r, m, 1);
      uint8_t value[4];
      RAND_bytes(value, 4);
      memcpy(r + 12, value, 4);
      r[18] = static_cast<uint8_t>(u ? u->code.size() : 6);
      seal(r + 8, BLOCK - 8, q + 76);  // the client's digest bytes 0 to 7
      return true;
    }
    Session& s = sessions[peer];
    s = Session();
    memcpy(s.digest, d, 64);
    s.user = name;
    size_t secret_at = 76;
    const std::string& mode = u->mode;
    if (mode.rfind("next:", 0) == 0) {
      reply_header(r, m, 2);
      s.next_code = mode.substr(5);
      secret_at = 16;
    } else if (mode.rfind("newpin:", 0) == 0) {
      reply_header(r, m, 5);
      int lo = 0, hi = 0;
      char kind[16] = "", pin[32] = "";
      sscanf(mode.c_str() + 7, "%d:%d:%15[a-z]:%31s", &lo, &hi, kind, pin);
      s.pin_min = lo;
      s.pin_max = hi;
      s.user_pin = strcmp(kind, "user") == 0;
      s.system_pin = s.user_pin ? std::string(static_cast<size_t>(lo), '7') : std::string(pin);
      memcpy(r + 12, s.system_pin.data(), s.system_pin.size() < 16 ? s.system_pin.size() : 16);
      r[28] = static_cast<uint8_t>(lo);
      r[29] = static_cast<uint8_t>(hi);
      r[30] = s.user_pin ? 1 : 0;
      r[31] = 0;
      secret_at = 32;
    } else {
      reply_header(r, m, 0);
      memcpy(r + 12, success_text.data(), success_text.size() < 64 ? success_text.size() : 64);
    }
    if (no_secret) {
      std::vector<uint8_t> secret(16);
      RAND_bytes(secret.data(), 16);
      secrets[from.sin_addr.s_addr] = secret;
      memcpy(r + secret_at, secret.data(), 16);
    }
    s.echo = r[7];
    seal(r + 8, BLOCK - 8, d + 16);
    return true;
  }
  if (type == 2 || type == 5) {
    auto it = sessions.find(peer);
    if (it == sessions.end()) {
      reply_header(r, m, 1);
      return true;
    }
    Session& s = it->second;
    uint8_t q[BLOCK];
    memcpy(q, m, BLOCK);
    uint32_t code = 1;
    if (unseal(q + 8, BLOCK - 8, s.digest + 32) && q[7] == s.echo) {
      if (type == 2) {
        code = !s.next_code.empty() && field_text(q + 8, 64) == s.next_code ? 0 : 1;
      } else if (q[24]) {
        code = 7;  // cancelled
      } else {
        std::string pin = field_text(q + 8, 16);
        bool digits = !pin.empty();
        for (char c : pin) digits = digits && c >= '0' && c <= '9';
        bool fits = digits && static_cast<int>(pin.size()) >= s.pin_min && static_cast<int>(pin.size()) <= s.pin_max;
        if (!s.user_pin) fits = fits && pin == s.system_pin;
        code = fits ? 6 : 7;
      }
    }
    reply_header(r, m, code);
    if (code == 0) memcpy(r + 12, success_text.data(), success_text.size() < 64 ? success_text.size() : 64);
    s.echo = r[7];
    seal(r + 8, BLOCK - 8, s.digest + 48);
    return true;
  }
  return false;
}

int serve(int argc, char** argv) {
  const char* listen = nullptr;
  int port = 0;
  bool silent = false;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--listen" && i + 1 < argc) listen = argv[++i];
    else if (a == "--port" && i + 1 < argc) port = atoi(argv[++i]);
    else if (a == "--cipher" && i + 1 < argc) cipher_type = atoi(argv[++i]);
    else if (a == "--text" && i + 1 < argc) success_text = argv[++i];
    else if (a == "--record" && i + 1 < argc) record = fopen(argv[++i], "a");
    else if (a == "--silent") silent = true;
    else if (a == "--user" && i + 1 < argc) {
      std::string spec = argv[++i];
      User u;
      size_t c1 = spec.find(':'), c2 = c1 == std::string::npos ? c1 : spec.find(':', c1 + 1);
      if (c2 == std::string::npos) return 2;
      size_t c3 = spec.find(':', c2 + 1);
      u.name = spec.substr(0, c1);
      u.pin = spec.substr(c1 + 1, c2 - c1 - 1);
      u.code = spec.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1);
      u.mode = c3 == std::string::npos ? "ok" : spec.substr(c3 + 1);
      users.push_back(u);
    } else {
      return 2;
    }
  }
  struct sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<uint16_t>(port));
  if (!listen || port <= 0 || inet_pton(AF_INET, listen, &at.sin_addr) != 1) return 2;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    perror("bind");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    uint8_t m[2048], r[BLOCK];
    struct sockaddr_in from = {};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(s, m, sizeof m, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) continue;
    record_line(m, static_cast<size_t>(n), from);
    if (silent || n != static_cast<ssize_t>(BLOCK)) continue;
    if (answer(m, from, r)) sendto(s, r, BLOCK, 0, reinterpret_cast<sockaddr*>(&from), length);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && strcmp(argv[1], "sdconf") == 0) return write_sdconf(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "serve") == 0) return serve(argc, argv);
  fprintf(stderr, "usage: ostrel_ace_testd sdconf FILE --port N ... ADDR... | serve --listen ADDR --port N ...\n");
  return 2;
}
