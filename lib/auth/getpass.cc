// Remote-management key lookups: skerrowkeys and fledgels, and the
// deciphering of a stored key under this host's key.
//
// The host key is folded from this host's address text and name, so a key
// file copied to another host does not decipher there.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/log.h"

namespace ostrel {
namespace {

constexpr size_t KEYFILE_LINE = 1024;  // 1023 characters
constexpr size_t MAX_KEY_BYTES = 64;

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char* trim(char* begin, char* end) {
  while (begin < end && is_white(*begin)) begin++;
  while (end > begin && is_white(end[-1])) end--;
  *end = '\0';
  return begin;
}

// A deciphered pass phrase is text followed by NUL padding; anything else
// means the key was enciphered under another host's key.
bool phrase_plausible(const unsigned char* clear, size_t length) {
  size_t i = 0;
  while (i < length && clear[i] != 0) {
    if (clear[i] < 0x20 || clear[i] > 0x7e) return false;
    i++;
  }
  if (i == 0) return false;
  for (; i < length; i++)
    if (clear[i] != 0) return false;
  return true;
}

// The lookup shared by both files. whole_rest: the key is the rest of the
// line after the first ':' (fledgels) rather than the field up to the
// second ':' (skerrowkeys).
int key_lookup(const char* path, const char* peer, char* key, const char* caller, bool whole_rest) {
  if (!peer || !key) return -1;
  FILE* file = auth_open_guarded_file(path);
  if (!file) {
    if (errno == ENOENT || errno == EPERM) return -1;  // absent, or refused by owner or mode (logged)
    if (whole_rest)
      log_numbered("333 Warning: can't open fledgels file %s", path);
    else
      log_numbered("445 %s: can't read password file %s", caller, path);
    return -1;
  }
  size_t peer_length = strlen(peer);
  char line[KEYFILE_LINE];
  int lineno = 0;
  while (auth_read_line(file, line, sizeof line)) {
    lineno++;
    char* p = line;
    while (is_white(*p)) p++;
    if (*p == '\0' || *p == '#') continue;
    char* first = strchr(p, ':');
    if (!first) continue;
    if (static_cast<size_t>(first - p) < peer_length || strncasecmp(p, peer, peer_length) != 0) continue;
    char after = p[peer_length];
    if (after != ':' && !is_white(after)) continue;
    char* field = first + 1;
    char* field_end;
    if (whole_rest) {
      field_end = field + strlen(field);
    } else {
      field_end = strchr(field, ':');
      if (!field_end) continue;
    }
    fclose(file);
    char* hex = trim(field, field_end);
    size_t hex_length = strlen(hex);
    if (hex_length % 16 != 0) {
      // The key itself never goes into the log.
      log_numbered("444 %s: error in password file %s (line %d: %s)", caller, path, lineno, "Bad key");
      OPENSSL_cleanse(line, sizeof line);
      return -1;
    }
    int r = getpass_decode_key(key, hex);
    OPENSSL_cleanse(line, sizeof line);
    return r;
  }
  fclose(file);
  OPENSSL_cleanse(line, sizeof line);
  return -1;
}

}  // namespace

void getpass_identity_key(const char* address, const char* name, unsigned char key[8]) {
  // Each character counts as a signed byte; the sum wraps at 32 bits.
  uint32_t fold = 0;
  for (const char* p = address; *p; p++) fold = fold * 31 + static_cast<uint32_t>(static_cast<signed char>(*p));
  for (const char* p = name; *p; p++) fold = fold * 31 + static_cast<uint32_t>(static_cast<signed char>(*p));
  char folded[9];
  snprintf(folded, sizeof folded, "%08X", static_cast<unsigned int>(fold));
  DES_cblock des_key;
  DES_string_to_key(folded, &des_key);
  memcpy(key, des_key, 8);
  OPENSSL_cleanse(&des_key, sizeof des_key);
  OPENSSL_cleanse(folded, sizeof folded);
}

int getpass_host_key(unsigned char key[8]) {
  char name[257], address[64];
  if (!auth_host_identity(name, sizeof name, address, sizeof address)) return -1;
  getpass_identity_key(address, name, key);
  return 0;
}

int getpass_decode_key(char* key, const char* hex) {
  DES_cblock des_key;
  if (getpass_host_key(des_key) != 0) {
    log_numbered("401 Internal error: unable to determine host identity");
    return -1;
  }
  DES_key_schedule schedule;
  DES_set_key_unchecked(&des_key, &schedule);

  unsigned char binary[MAX_KEY_BYTES];
  size_t n = 0;
  const char* p = hex ? hex : "";
  while (n < MAX_KEY_BYTES && hex_value(p[0]) >= 0 && hex_value(p[1]) >= 0) {
    binary[n++] = static_cast<unsigned char>(hex_value(p[0]) * 16 + hex_value(p[1]));
    p += 2;
  }
  int result = -1;
  unsigned char clear[MAX_KEY_BYTES + 1];
  if (n % 8 != 0) {
    log_numbered("401 Internal error: stored key not 16*n hex digits long");
  } else {
    for (size_t off = 0; off < n; off += 8)
      DES_ecb_encrypt(reinterpret_cast<const_DES_cblock*>(binary + off),
                      reinterpret_cast<DES_cblock*>(clear + off), &schedule, DES_DECRYPT);
    clear[n] = '\0';
    if (phrase_plausible(clear, n)) {
      memcpy(key, clear, n + 1);
      result = 1;
    } else {
      log_numbered("401 Internal error: stored key does not decipher under this host's key");
    }
  }
  OPENSSL_cleanse(binary, sizeof binary);
  OPENSSL_cleanse(clear, sizeof clear);
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(&des_key, sizeof des_key);
  return result;
}

int getpassrmgt(const char* peer, char* key, const char* caller) {
  return key_lookup(SKERROWKEYS_PATH, peer, key, caller ? caller : "UNKNOWN", false);
}

int getpassfledgel(const char* unit, char* key) {
  return key_lookup(FLEDGELS_PATH, unit, key, "rulekeeper", true);
}

}  // namespace ostrel
