// The encrypted stream: frames, the leftover buffer and string2key.
#include "remote/stream.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace ostrel {

int enc_mode = 1;

namespace {

// What enc_read decrypted and a caller has not taken yet. One encrypted
// stream is read at a time in a process.
unsigned char leftover[ENC_FRAME_MAX];
int leftover_start = 0;
int leftover_count = 0;

int padded_size(int n) { return n < 8 ? 8 : (n + 7) / 8 * 8; }

void crypt_blocks(const unsigned char* in, unsigned char* out, long length, DES_key_schedule* schedule,
                  DES_cblock* iv, int encrypt) {
  // Both calls leave the caller's IV as it was: every frame starts afresh.
  if (enc_mode & 1)
    DES_pcbc_encrypt(in, out, length, schedule, iv, encrypt);
  else
    DES_cbc_encrypt(in, out, length, schedule, iv, encrypt);
}

long long now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Writes all bytes; 0, -1 with errno, or ENC_TIMEOUT.
int write_all(int fd, const unsigned char* data, size_t length, long long deadline) {
  size_t done = 0;
  while (done < length) {
    if (deadline != RM_NO_DEADLINE) {
      int w = rm_wait(fd, POLLOUT, deadline);
      if (w == 0) return ENC_TIMEOUT;
      if (w < 0) return -1;
    }
    ssize_t n = write(fd, data + done, length - done);
    if (n < 0) {
      if (errno == EINTR || (errno == EAGAIN && deadline != RM_NO_DEADLINE)) continue;
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Reads exactly length bytes; 1, 0 at end of stream or failure, or
// ENC_TIMEOUT.
int read_all(int fd, unsigned char* buffer, size_t length, long long deadline) {
  size_t done = 0;
  while (done < length) {
    if (deadline != RM_NO_DEADLINE) {
      int w = rm_wait(fd, POLLIN, deadline);
      if (w == 0) return ENC_TIMEOUT;
      if (w < 0) return 0;
    }
    ssize_t n = read(fd, buffer + done, length - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return 0;
    }
    if (n == 0) return 0;
    done += static_cast<size_t>(n);
  }
  return 1;
}

int write_frame(int fd, const unsigned char* data, int length, DES_key_schedule* schedule, DES_cblock* iv,
                long long deadline) {
  unsigned char frame[4 + ENC_FRAME_MAX + 8];
  uint32_t n = static_cast<uint32_t>(length);
  frame[0] = static_cast<unsigned char>(n >> 24);
  frame[1] = static_cast<unsigned char>(n >> 16);
  frame[2] = static_cast<unsigned char>(n >> 8);
  frame[3] = static_cast<unsigned char>(n);
  int padded = padded_size(length);
  if (length < 8) {
    unsigned char block[8];
    if (RAND_bytes(block, sizeof block) != 1) memset(block, 0, sizeof block);
    if (length > 0) memcpy(block, data, static_cast<size_t>(length));
    crypt_blocks(block, frame + 4, 8, schedule, iv, DES_ENCRYPT);
    OPENSSL_cleanse(block, sizeof block);
  } else {
    // A last partial block is completed with zero bytes by the cipher call.
    crypt_blocks(data, frame + 4, length, schedule, iv, DES_ENCRYPT);
  }
  int r = write_all(fd, frame, static_cast<size_t>(4 + padded), deadline);
  return r == 0 ? length : r;
}

}  // namespace

long long rm_deadline(int timeout_ms) { return timeout_ms < 0 ? RM_NO_DEADLINE : now_ms() + timeout_ms; }

int rm_wait(int fd, short events, long long deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline != RM_NO_DEADLINE) {
      long long left = deadline - now_ms();
      if (left <= 0) left = 0;
      wait_ms = static_cast<int>(left > 1000000 ? 1000000 : left);
    }
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, wait_ms);
    if (r > 0) return 1;
    if (r == 0) {
      if (deadline != RM_NO_DEADLINE && now_ms() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

int enc_write(int fd, const void* data, int length, DES_key_schedule* schedule, DES_cblock* iv, int timeout_ms) {
  if (length < 0) {
    errno = EINVAL;
    return -1;
  }
  long long deadline = rm_deadline(timeout_ms);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  if (length <= ENC_FRAME_MAX) return write_frame(fd, p, length, schedule, iv, deadline);
  int total = 0;
  while (length > 0) {
    int piece = length > ENC_FRAME_MAX ? ENC_FRAME_MAX : length;
    int r = write_frame(fd, p, piece, schedule, iv, deadline);
    if (r < 0) return r;
    total += r;
    p += piece;
    length -= piece;
  }
  return total;
}

int enc_read(int fd, void* buffer, int length, DES_key_schedule* schedule, DES_cblock* iv, int timeout_ms) {
  unsigned char* out = static_cast<unsigned char*>(buffer);
  if (length < 0) length = 0;
  if (leftover_count > 0) {
    if (leftover_count >= length) {
      memcpy(out, leftover + leftover_start, static_cast<size_t>(length));
      leftover_start += length;
      leftover_count -= length;
      return length;
    }
    int n = leftover_count;
    memcpy(out, leftover + leftover_start, static_cast<size_t>(n));
    enc_reset();
    return n;
  }
  if (length > ENC_FRAME_MAX) length = ENC_FRAME_MAX;
  long long deadline = rm_deadline(timeout_ms);
  unsigned char header[4];
  int r = read_all(fd, header, sizeof header, deadline);
  if (r != 1) return r;
  uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  // The top bit set is a negative length to the sender's reader.
  if (n > static_cast<uint32_t>(ENC_FRAME_MAX)) return -1;
  int body = static_cast<int>(n);
  int padded = padded_size(body);
  unsigned char cipher[ENC_FRAME_MAX + 8];
  r = read_all(fd, cipher, static_cast<size_t>(padded), deadline);
  if (r != 1) return r;
  unsigned char clear[ENC_FRAME_MAX + 8];
  crypt_blocks(cipher, clear, padded, schedule, iv, DES_DECRYPT);
  if (body > length) {
    memcpy(out, clear, static_cast<size_t>(length));
    memcpy(leftover, clear + length, static_cast<size_t>(body - length));
    leftover_start = 0;
    leftover_count = body - length;
    OPENSSL_cleanse(clear, static_cast<size_t>(padded));
    return length;
  }
  memcpy(out, clear, static_cast<size_t>(body));
  OPENSSL_cleanse(clear, static_cast<size_t>(padded));
  return body;
}

void enc_reset() {
  OPENSSL_cleanse(leftover, sizeof leftover);
  leftover_start = 0;
  leftover_count = 0;
}

int enc_pending() { return leftover_count; }

int string2key(const char* phrase, DES_cblock* key) {
  static const char first[] = "Derivation text 1996 Rorodavi Works Ltd";
  static const char second[] = "47 Quillon Road, Marlowby, QX 09311";
  static_assert(sizeof first == 40 && sizeof second == 36);
  size_t length = strlen(phrase);
  if (length <= 8) {
    DES_string_to_key(phrase, key);
    return 0;
  }
  MD5_CTX context;
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5_Init(&context);
  MD5_Update(&context, first, sizeof first);
  MD5_Update(&context, phrase, length);
  MD5_Update(&context, second, sizeof second);
  MD5_Final(digest, &context);
  memcpy(*key, digest, 8);
  DES_set_odd_parity(key);
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(&context, sizeof context);
  return 0;
}

}  // namespace ostrel
