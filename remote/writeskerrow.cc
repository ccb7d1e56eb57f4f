// The remote-management client: connection blocks, the operations and the
// readers of greetings and replies.
#include "remote/writeskerrow.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "remote/record.h"
#include <openssl/crypto.h>

namespace ostrel {
namespace {

constexpr int kLimitSeconds = 60;
constexpr int kSmallReply = 128;

RM_SESSION* blocks = nullptr;

RM_SESSION* find_block(int s) {
  for (RM_SESSION* b = blocks; b != nullptr; b = b->next)
    if (b->sock == s) return b;
  return nullptr;
}

RM_SESSION* lost_block() {
  log_numbered("401 Internal error: lost connection block");
  errno = EBADF;
  return nullptr;
}

// Unlinks and frees the block wherever it stands and closes the socket;
// errno is kept.
void drop_session(int s) {
  int saved = errno;
  RM_SESSION** link = &blocks;
  while (*link != nullptr && (*link)->sock != s) link = &(*link)->next;
  if (*link == nullptr) {
    log_numbered("401 Internal error: lost connection block");
    saved = EBADF;
  } else {
    RM_SESSION* b = *link;
    *link = b->next;
    rm_session_clear(b);
    delete b;
  }
  close(s);
  enc_reset();
  errno = saved;
}

// Sends one request; 0, or -1 after the message (the caller drops).
int send_request(RM_SESSION* b, char letter, const void* payload, size_t length) {
  std::vector<unsigned char> record(RM_REQUEST_MIN + length);
  rm_build_request(record.data(), record.size(), b->challenge, letter, payload, length);
  int r = enc_write(b->sock, record.data(), static_cast<int>(record.size()), &b->write_schedule, &b->write_iv,
                    rm_limit_ms(kLimitSeconds));
  if (r == ENC_TIMEOUT) {
    log_numbered("401 Internal error: net write timed out");
    errno = ETIME;
    return -1;
  }
  if (r < 0) {
    int saved = errno;
    log_numbered("401 Internal error: net write failed");
    errno = saved;
    return -1;
  }
  return 0;
}

// The common start of every operation: the block, and the request sent.
// Null when there is no block or the send failed (then the session is gone).
RM_SESSION* request(int s, char letter, const void* payload, size_t length) {
  RM_SESSION* b = find_block(s);
  if (b == nullptr) return lost_block();
  if (send_request(b, letter, payload, length) != 0) {
    log_numbered("450 Remote Management of Ostrel FAILED");
    drop_session(s);
    return nullptr;
  }
  return b;
}

// Reads one record of at most room bytes; its length, or -1 after the
// time-out and failure messages (errno set).
int read_record(RM_SESSION* b, unsigned char* buffer, int room) {
  int n = enc_read(b->sock, buffer, room, &b->read_schedule, &b->read_iv, rm_limit_ms(kLimitSeconds));
  if (n == ENC_TIMEOUT) {
    log_numbered("401 Internal error: net read timed out");
    errno = ETIME;
    return -1;
  }
  if (n < 0) {
    log_numbered("401 Internal error: net read failed");
    errno = EBADMSG;
    return -1;
  }
  return n;
}

int fail(int s, int error) {
  errno = error;
  drop_session(s);
  return -1;
}

bool challenge_ok(const RM_SESSION* b, const unsigned char* record) {
  return memcmp(record + RM_DIGEST, b->challenge, RM_CHALLENGE) == 0;
}

int rx_rem_challenge(RM_SESSION* b) {
  unsigned char record[kSmallReply];
  int n = read_record(b, record, sizeof record);
  if (n < 0) return fail(b->sock, errno);
  if (n != static_cast<int>(RM_REPLY_HEAD)) {
    if (n != 0) log_numbered("401 Internal error: short packet - %d bytes (rx_rem_challenge)", n);
    return fail(b->sock, EBADMSG);
  }
  if (!rm_digest_ok(record, static_cast<size_t>(n))) {
    log_numbered("510 Remote Management - Incorrect Data Checksum");
    return fail(b->sock, ECONNABORTED);
  }
  memcpy(b->challenge, record + RM_DIGEST, RM_CHALLENGE);
  errno = rm_wire_to_errno(rm_get_number(record + 32));
  return rm_get_number(record + 20);
}

int rx_rem_result(RM_SESSION* b) {
  unsigned char record[kSmallReply];
  int n = read_record(b, record, sizeof record);
  if (n < 0) return fail(b->sock, errno);
  if (n < 32) {
    if (n != 0) log_numbered("401 Internal error: short packet - %d bytes (rx_rem_result)", n);
    return fail(b->sock, EBADMSG);
  }
  if (!challenge_ok(b, record)) {
    log_numbered("511 Remote Management - Incorrect Challenge");
    return fail(b->sock, ECONNABORTED);
  }
  if (!rm_digest_ok(record, static_cast<size_t>(n))) {
    log_numbered("510 Remote Management - Incorrect Data Checksum");
    return fail(b->sock, ECONNABORTED);
  }
  if (n < static_cast<int>(RM_REPLY_HEAD)) {
    log_numbered("401 Internal error: short packet - no errval (rx_rem_result)");
    return fail(b->sock, EBADMSG);
  }
  errno = rm_wire_to_errno(rm_get_number(record + 32));
  return rm_get_number(record + 20);
}

int rx_rem_read(RM_SESSION* b, void* buffer, int count) {
  unsigned char* record = new (std::nothrow) unsigned char[static_cast<size_t>(count) + RM_REPLY_HEAD];
  if (record == nullptr) {
    log_numbered("701 FATAL: can't allocate memory");
    errno = ENOBUFS;
    return -1;
  }
  int s = b->sock;
  int n = read_record(b, record, count + static_cast<int>(RM_REPLY_HEAD));
  int result;
  if (n < 0) {
    result = fail(s, errno);
  } else if (n == 0) {
    result = 0;  // end of stream: the session stays
  } else if (n < static_cast<int>(RM_REPLY_HEAD)) {
    log_numbered("401 Internal error: short packet - %d bytes (rx_rem_read)", n);
    result = fail(s, EBADMSG);
  } else if (!challenge_ok(b, record)) {
    log_numbered("511 Remote Management - Incorrect Challenge");
    result = fail(s, ECONNABORTED);
  } else if (!rm_digest_ok(record, static_cast<size_t>(n))) {
    log_numbered("510 Remote Management - Incorrect Data Checksum");
    result = fail(s, ECONNABORTED);
  } else {
    int error = rm_wire_to_errno(rm_get_number(record + 32));
    result = rm_get_number(record + 20);
    if (result >= 0) {
      int data = n - static_cast<int>(RM_REPLY_HEAD);
      if (data > count) data = count;
      memcpy(buffer, record + RM_REPLY_HEAD, static_cast<size_t>(data));
      result = data;
    }
    errno = error;
  }
  delete[] record;
  return result;
}

void put_numbers(unsigned char* out, int a, int b) {
  rm_put_number(out, a);
  rm_put_number(out + RM_NUMBER, b);
}

}  // namespace

bool rm_has_session(int s) { return find_block(s) != nullptr; }

int rm_connect(const char* host, int port, char* error_text, size_t size) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
    NETDB_HOST entry;
    if (!netdb_gethostbyname(host, &entry, nullptr) || entry.count < 1) {
      snprintf(error_text, size, "can't lookup hostname");
      return -1;
    }
    address.sin_addr.s_addr = entry.addresses[0];
  }
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    snprintf(error_text, size, "socket failed, %s", strerror(errno));
    return -1;
  }
  // The connect waits with a deadline instead of an alarm: non-blocking
  // while it runs, blocking again once connected.
  int flags = fcntl(s, F_GETFL);
  fcntl(s, F_SETFL, flags | O_NONBLOCK);
  long long deadline = rm_deadline(rm_limit_ms(kLimitSeconds));
  int r;
  do {
    r = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r != 0 && (errno == EINTR || errno == EAGAIN));
  if (r != 0 && errno == EINPROGRESS) {
    int w = rm_wait(s, POLLOUT, deadline);
    if (w == 0) {
      close(s);
      snprintf(error_text, size, "timed out");
      errno = ETIME;
      return -1;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (w < 0)
      error = errno;
    else
      getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
    r = error == 0 ? 0 : -1;
    errno = error;
  }
  if (r != 0) {
    int saved = errno;
    snprintf(error_text, size, "%s", strerror(saved));
    close(s);
    errno = saved;
    return -1;
  }
  fcntl(s, F_SETFL, flags);
  return s;
}

int rm_open_session(const char* host, int port, char* phrase, size_t size) {
  char error_text[256];
  int s = rm_connect(host, port, error_text, sizeof error_text);
  if (s < 0) {
    int saved = errno;
    OPENSSL_cleanse(phrase, size);
    errno = saved;
    return -1;
  }
  RM_SESSION* b = new (std::nothrow) RM_SESSION;
  if (b == nullptr) {
    log_numbered("701 FATAL: can't allocate memory");
    OPENSSL_cleanse(phrase, size);
    close(s);
    errno = ENOBUFS;
    return -1;
  }
  rm_session_clear(b);
  b->sock = s;
  b->next = blocks;
  blocks = b;
  rm_session_keys(b, phrase, size);
  enc_reset();
  int result = rx_rem_challenge(b);
  if (result < 0) {
    // A refused greeting leaves no session behind.
    if (find_block(s) != nullptr) drop_session(s);
    return -1;
  }
  return s;
}

int rm_close_session(int s) {
  RM_SESSION* b = find_block(s);
  if (b == nullptr) {
    lost_block();
    close(s);
    return -1;
  }
  int r = send_request(b, 'B', nullptr, 0);
  if (r != 0) log_numbered("450 Remote Management of Ostrel FAILED");
  drop_session(s);
  return r == 0 ? 0 : -1;
}

int rm_open_file(int s, const char* path, int flags, int mode) {
  size_t length = strlen(path);
  if (length >= RM_CLIENT_PATH_MAX) {
    log_numbered("401 Internal error: Bad filename provided");
    errno = ENAMETOOLONG;
    return -1;
  }
  std::vector<unsigned char> payload(2 * RM_NUMBER + length + 1);
  put_numbers(payload.data(), rm_flags_to_wire(flags), mode);
  memcpy(payload.data() + 2 * RM_NUMBER, path, length + 1);
  RM_SESSION* b = request(s, 'C', payload.data(), payload.size());
  return b ? rx_rem_result(b) : -1;
}

int rm_close_file(int s) {
  RM_SESSION* b = request(s, 'D', nullptr, 0);
  return b ? rx_rem_result(b) : -1;
}

int rm_read_request(int s, int count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  unsigned char payload[RM_NUMBER];
  rm_put_number(payload, count);
  return request(s, 'E', payload, sizeof payload) ? 0 : -1;
}

int rm_read_reply(int s, void* buffer, int count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  RM_SESSION* b = find_block(s);
  if (b == nullptr) {
    lost_block();
    return -1;
  }
  return rx_rem_read(b, buffer, count);
}

int rm_read(int s, void* buffer, int count) {
  if (count < 0) {
    errno = EINVAL;
    return -1;
  }
  if (count == 0) return 0;
  if (rm_read_request(s, count) != 0) return -1;
  return rm_read_reply(s, buffer, count);
}

int rm_write(int s, const void* data, int length) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  if (length == 0) return 0;
  std::vector<unsigned char> payload(RM_NUMBER + static_cast<size_t>(length));
  rm_put_number(payload.data(), length);
  memcpy(payload.data() + RM_NUMBER, data, static_cast<size_t>(length));
  RM_SESSION* b = request(s, 'F', payload.data(), payload.size());
  return b ? rx_rem_result(b) : -1;
}

int rm_stat(int s, const char* path, struct stat* st) {
  size_t length = strlen(path);
  if (length >= RM_CLIENT_PATH_MAX) {
    log_numbered("401 Internal error: Bad filename provided");
    errno = ENAMETOOLONG;
    return -1;
  }
  RM_SESSION* b = request(s, 'G', path, length);
  if (b == nullptr) return -1;
  unsigned char data[16];
  int n = rx_rem_read(b, data, sizeof data);
  if (n == -1) return -1;
  if (n == 0) {
    errno = EBADMSG;
    return -1;
  }
  if (n != 12) {
    log_numbered("401 Internal error: short packet - %d bytes (rx_rem_stat)", n);
    errno = EBADMSG;
    return -1;
  }
  auto be32 = [&](int at) {
    return (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) | (uint32_t{data[at + 2]} << 8) | data[at + 3];
  };
  memset(st, 0, sizeof *st);
  st->st_size = static_cast<off_t>(be32(0));
  st->st_mtime = static_cast<time_t>(be32(4));
  st->st_mode = static_cast<mode_t>((data[8] << 8) | data[9]);
  return 0;
}

int rm_seek(int s, long offset, int whence) {
  unsigned char payload[2 * RM_NUMBER];
  put_numbers(payload, static_cast<int>(offset), whence);
  RM_SESSION* b = request(s, 'H', payload, sizeof payload);
  return b ? rx_rem_result(b) : -1;
}

int rm_command(int s, const char* line) {
  size_t length = strlen(line);
  if (length >= RM_CLIENT_COMMAND_MAX) {
    log_numbered("401 Internal error: system command too long");
    errno = EDOM;
    return -1;
  }
  RM_SESSION* b = request(s, 'J', line, length + 1);
  return b ? rx_rem_result(b) : -1;
}

int rm_noop(int s) {
  RM_SESSION* b = request(s, 'K', nullptr, 0);
  return b ? rx_rem_result(b) : -1;
}

int rm_address(int s, char buffer[16]) {
  RM_SESSION* b = request(s, 'M', nullptr, 0);
  return b ? rx_rem_read(b, buffer, 16) : -1;
}

int rm_hostname(int s, char buffer[257]) {
  RM_SESSION* b = request(s, 'N', nullptr, 0);
  return b ? rx_rem_read(b, buffer, 257) : -1;
}

int rm_directories(int s, char buffer[4097]) {
  RM_SESSION* b = request(s, 'O', nullptr, 0);
  if (b == nullptr) return -1;
  int n = rx_rem_read(b, buffer, 4096);
  buffer[n > 0 ? n : 0] = '\0';
  return n;
}

}  // namespace ostrel
