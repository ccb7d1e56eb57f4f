// ostrel_tacacs_testd: a TACACS+ server for tests.
//
// Speaks the TACACS+ wire protocol: 12-byte header (version 0xC0, type,
// sequence number, flags, session id, length), bodies obfuscated with the
// MD5 pseudo pad unless the unencrypted flag is set, authentication
// START/REPLY/CONTINUE and authorization REQUEST/RESPONSE. One connection is
// served at a time; a session ends with its connection.
//
// Options:
//   --listen ADDR --port N  where to listen (127.0.0.1:49)
//   --key K                 shared key ("" means unencrypted packets)
//   --user U --password P   the one account
//   --mode M                normal | silent (never replies) | getuser (asks for
//                           the user even when START named one) | noflag
//                           (replies without the unencrypted flag) | skey
//                           (the one-time password dialog: START refuses
//                           any user but U, else a GETDATA challenge with
//                           echo; the answer P passes)
//   --arg A                 an argument of passing authorization replies
//                           (repeatable)
//   --record FILE           appends one line per packet received
// Prints "ready" on standard output once listening.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string opt_listen = "127.0.0.1", opt_key, opt_user = "alice", opt_password = "secret", opt_mode = "normal",
            opt_record;
int opt_port = 49;
std::vector<std::string> opt_args;

void record(const std::string& line) {
  if (opt_record.empty()) return;
  FILE* f = fopen(opt_record.c_str(), "a");
  if (!f) return;
  fprintf(f, "%s\n", line.c_str());
  fclose(f);
}

// Reads exactly n bytes, waiting at most 60 seconds in all.
bool read_exact(int fd, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) return false;
    ssize_t r = read(fd, buf + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The pseudo pad: MD5 over session id, key, version, seq (and the previous
// 16 bytes of pad for every further block), XORed over the body.
void crypt_body(std::vector<unsigned char>& body, const unsigned char* header) {
  if (header[3] & 0x01) return;
  std::vector<unsigned char> pad;
  unsigned char previous[16];
  while (pad.size() < body.size()) {
    std::vector<unsigned char> input(header + 4, header + 8);
    input.insert(input.end(), opt_key.begin(), opt_key.end());
    input.push_back(header[0]);
    input.push_back(header[2]);
    if (!pad.empty()) input.insert(input.end(), previous, previous + 16);
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), previous, &len, EVP_md5(), nullptr);
    pad.insert(pad.end(), previous, previous + 16);
  }
  for (size_t i = 0; i < body.size(); i++) body[i] ^= pad[i];
}

bool send_packet(int fd, const unsigned char* request_header, std::vector<unsigned char> body) {
  unsigned char h[12];
  h[0] = 0xC0;
  h[1] = request_header[1];
  h[2] = static_cast<unsigned char>(request_header[2] + 1);
  bool clear = opt_key.empty() && opt_mode != "noflag";
  h[3] = clear ? 0x01 : 0x00;
  memcpy(h + 4, request_header + 4, 4);
  uint32_t n = htonl(static_cast<uint32_t>(body.size()));
  memcpy(h + 8, &n, 4);
  if (!opt_key.empty()) crypt_body(body, h);
  std::vector<unsigned char> out(h, h + 12);
  out.insert(out.end(), body.begin(), body.end());
  return write(fd, out.data(), out.size()) == static_cast<ssize_t>(out.size());
}

std::vector<unsigned char> authen_reply(int status, int flags, const std::string& message) {
  std::vector<unsigned char> b = {static_cast<unsigned char>(status), static_cast<unsigned char>(flags),
                                  static_cast<unsigned char>(message.size() >> 8),
                                  static_cast<unsigned char>(message.size() & 0xff), 0, 0};
  b.insert(b.end(), message.begin(), message.end());
  return b;
}

std::vector<unsigned char> author_reply(int status, const std::vector<std::string>& args) {
  std::vector<unsigned char> b = {static_cast<unsigned char>(status), static_cast<unsigned char>(args.size()),
                                  0, 0, 0, 0};
  for (const std::string& a : args) b.push_back(static_cast<unsigned char>(a.size()));
  for (const std::string& a : args) b.insert(b.end(), a.begin(), a.end());
  return b;
}

std::string take(const std::vector<unsigned char>& b, size_t& at, size_t n) {
  if (at + n > b.size()) {
    at = b.size() + 1;
    return "";
  }
  std::string s(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
  at += n;
  return s;
}

void serve(int fd) {
  std::string user;
  bool want_user = false;
  int expected_seq = 1;  // a session's client packets take 1, 3, 5, ...
  for (;;) {
    unsigned char h[12];
    if (!read_exact(fd, h, sizeof h)) return;
    uint32_t length;
    memcpy(&length, h + 8, 4);
    length = ntohl(length);
    if ((h[0] >> 4) != 0xC || length > 65535) return;
    std::vector<unsigned char> body(length);
    if (length && !read_exact(fd, body.data(), length)) return;
    if (h[2] != expected_seq) {
      record("bad-seq seq=" + std::to_string(h[2]));
      return;
    }
    expected_seq += 2;
    bool clear = h[3] & 0x01;
    if (clear != opt_key.empty()) {
      record("bad-flags flags=" + std::to_string(h[3]));
      return;
    }
    crypt_body(body, h);
    std::string seen = "flags=" + std::to_string(h[3]) + " seq=" + std::to_string(h[2]);
    if (opt_mode == "silent") {
      record("silent " + seen);
      unsigned char sink[256];
      struct pollfd p = {fd, POLLIN, 0};
      while (poll(&p, 1, 60000) == 1 && read(fd, sink, sizeof sink) > 0) {
      }
      return;
    }
    if (h[1] == 1 && h[2] == 1) {  // authentication START
      if (body.size() < 8) return;
      size_t at = 8;
      user = take(body, at, body[4]);
      std::string port = take(body, at, body[5]);
      if (at > body.size()) return;
      record("start action=" + std::to_string(body[0]) + " user=" + user + " port=" + port + " " + seen);
      want_user = user.empty() || opt_mode == "getuser";
      if (opt_mode == "skey") {
        bool known = user == opt_user;
        send_packet(fd, h, known ? authen_reply(3, 0, "[ S/Key 98 ts1234 ]\r\nResponse: ")
                                 : authen_reply(2, 0, ""));
        if (!known) return;
        want_user = false;
      } else if (want_user)
        send_packet(fd, h, authen_reply(4, 0, "Username: "));
      else
        send_packet(fd, h, authen_reply(5, 0x01, "Password: "));
    } else if (h[1] == 1) {  // authentication CONTINUE
      if (body.size() < 5) return;
      size_t at = 5;
      std::string message = take(body, at, (static_cast<size_t>(body[0]) << 8) | body[1]);
      if (at > body.size()) return;
      record("continue length=" + std::to_string(message.size()) + " " + seen);
      if (want_user) {
        user = message;
        want_user = false;
        send_packet(fd, h, authen_reply(5, 0x01, "Password: "));
      } else {
        bool pass = user == opt_user && message == opt_password;
        send_packet(fd, h, authen_reply(pass ? 1 : 2, 0, pass ? "Welcome" : "Login incorrect"));
        return;  // the session is over
      }
    } else if (h[1] == 2) {  // authorization REQUEST
      if (body.size() < 8) return;
      size_t count = body[7];
      size_t at = 8 + count;
      std::string u = take(body, at, body[4]);
      std::string port = take(body, at, body[5]);
      take(body, at, body[6]);
      std::string args;
      for (size_t i = 0; i < count && at <= body.size(); i++) args += " " + take(body, at, body[8 + i]);
      if (at > body.size()) return;
      record("author method=" + std::to_string(body[0]) + " user=" + u + " port=" + port + " args=" + args + " " +
             seen);
      bool pass = u == opt_user;
      send_packet(fd, h, author_reply(pass ? 1 : 0x10, pass ? opt_args : std::vector<std::string>{}));
      return;
    } else {
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string o = argv[i], v = argv[i + 1];
    if (o == "--listen") opt_listen = v;
    else if (o == "--port") opt_port = atoi(v.c_str());
    else if (o == "--key") opt_key = v;
    else if (o == "--user") opt_user = v;
    else if (o == "--password") opt_password = v;
    else if (o == "--mode") opt_mode = v;
    else if (o == "--arg") opt_args.push_back(v);
    else if (o == "--record") opt_record = v;
    else {
      fprintf(stderr, "unknown option %s\n", o.c_str());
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
    perror("listen");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    serve(c);
    close(c);
  }
}
