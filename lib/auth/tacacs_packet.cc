// TACACS+ packet layout and body obfuscation.
#include "lib/auth/tacacs_packet.h"

#include <openssl/evp.h>
#include <strings.h>

#include <cctype>
#include <cstring>

namespace ostrel {
namespace {

void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
size_t get16(const uint8_t* p) { return (static_cast<size_t>(p[0]) << 8) | p[1]; }

}  // namespace

void tac_header_encode(const TAC_HEADER& h, uint8_t* out) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = h.seq;
  out[3] = h.flags;
  put32(out + 4, h.session);
  put32(out + 8, h.length);
}

void tac_header_decode(const uint8_t* in, TAC_HEADER* h) {
  h->version = in[0];
  h->type = in[1];
  h->seq = in[2];
  h->flags = in[3];
  h->session = get32(in + 4);
  h->length = get32(in + 8);
}

void tac_obfuscate(uint8_t* body, size_t length, const TAC_HEADER& h, const char* key) {
  if (!key || !*key || length == 0) return;
  uint8_t prefix[4];
  put32(prefix, h.session);
  size_t key_length = strlen(key);
  uint8_t pad[16];
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx) return;
  for (size_t off = 0; off < length; off += 16) {
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    EVP_DigestUpdate(ctx, prefix, sizeof prefix);
    EVP_DigestUpdate(ctx, key, key_length);
    EVP_DigestUpdate(ctx, &h.version, 1);
    EVP_DigestUpdate(ctx, &h.seq, 1);
    if (off) EVP_DigestUpdate(ctx, pad, sizeof pad);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, pad, &n);
    for (size_t i = 0; i < 16 && off + i < length; i++) body[off + i] ^= pad[i];
  }
  EVP_MD_CTX_free(ctx);
}

size_t tac_authen_start(uint8_t* out, size_t room, uint8_t action, const char* user, const char* port) {
  size_t ul = user ? strlen(user) : 0, pl = port ? strlen(port) : 0;
  if (ul > 255 || pl > 255 || 8 + ul + pl > room) return 0;
  out[0] = action;
  out[1] = TAC_PRIV_USER;
  out[2] = TAC_AUTHEN_ASCII;
  out[3] = TAC_SERVICE_LOGIN;
  out[4] = static_cast<uint8_t>(ul);
  out[5] = static_cast<uint8_t>(pl);
  out[6] = 0;  // no remote address
  out[7] = 0;  // no data
  if (ul) memcpy(out + 8, user, ul);
  if (pl) memcpy(out + 8 + ul, port, pl);
  return 8 + ul + pl;
}

size_t tac_authen_continue(uint8_t* out, size_t room, const char* message) {
  size_t ml = message ? strlen(message) : 0;
  if (ml > 0xFFFF || 5 + ml > room) return 0;
  out[0] = static_cast<uint8_t>(ml >> 8);
  out[1] = static_cast<uint8_t>(ml);
  out[2] = 0;  // no data
  out[3] = 0;
  out[4] = 0;  // flags
  if (ml) memcpy(out + 5, message, ml);
  return 5 + ml;
}

size_t tac_author_request(uint8_t* out, size_t room, const char* user, const char* port,
                          const char* const* args, int arg_count) {
  size_t ul = user ? strlen(user) : 0, pl = port ? strlen(port) : 0;
  if (ul > 255 || pl > 255 || arg_count < 0 || arg_count > 255) return 0;
  size_t need = 8 + static_cast<size_t>(arg_count) + ul + pl;
  for (int i = 0; i < arg_count; i++) {
    size_t al = strlen(args[i]);
    if (al > 255) return 0;
    need += al;
  }
  if (need > room) return 0;
  out[0] = TAC_METHOD_TACACSPLUS;
  out[1] = TAC_PRIV_USER;
  out[2] = TAC_AUTHEN_ASCII;
  out[3] = TAC_SERVICE_LOGIN;
  out[4] = static_cast<uint8_t>(ul);
  out[5] = static_cast<uint8_t>(pl);
  out[6] = 0;
  out[7] = static_cast<uint8_t>(arg_count);
  size_t p = 8;
  for (int i = 0; i < arg_count; i++) out[p++] = static_cast<uint8_t>(strlen(args[i]));
  if (ul) memcpy(out + p, user, ul);
  p += ul;
  if (pl) memcpy(out + p, port, pl);
  p += pl;
  for (int i = 0; i < arg_count; i++) {
    size_t al = strlen(args[i]);
    memcpy(out + p, args[i], al);
    p += al;
  }
  return p;
}

int tac_parse_authen_reply(const uint8_t* body, size_t length, TAC_AUTHEN_REPLY* reply) {
  if (length < 6) return -1;
  size_t ml = get16(body + 2), dl = get16(body + 4);
  if (6 + ml + dl != length) return -1;
  reply->status = body[0];
  reply->flags = body[1];
  reply->message = body + 6;
  reply->message_length = ml;
  return 0;
}

int tac_parse_author_reply(const uint8_t* body, size_t length, TAC_AUTHOR_REPLY* reply) {
  if (length < 6) return -1;
  size_t count = body[1];
  size_t ml = get16(body + 2), dl = get16(body + 4);
  size_t p = 6 + count;
  if (p > length) return -1;
  size_t total = p + ml + dl;
  for (size_t i = 0; i < count; i++) total += body[6 + i];
  if (total != length) return -1;
  reply->status = body[0];
  reply->arg_count = static_cast<int>(count);
  p += ml + dl;
  for (size_t i = 0; i < count; i++) {
    reply->args[i] = body + p;
    reply->arg_length[i] = body[6 + i];
    p += body[6 + i];
  }
  return 0;
}

bool tac_reply_groups(const TAC_AUTHOR_REPLY& reply, const char* attribute, char* out, size_t size) {
  if (size == 0) return false;
  size_t n = 0, al = strlen(attribute);
  out[0] = '\0';
  for (int i = 0; i < reply.arg_count; i++) {
    const uint8_t* a = reply.args[i];
    size_t len = reply.arg_length[i];
    if (len <= al || strncasecmp(reinterpret_cast<const char*>(a), attribute, al) != 0) continue;
    if (a[al] != '=' && a[al] != '*') continue;
    // Groups of several arguments are joined with ',' so names never run
    // together; a value that is only white space adds nothing.
    size_t mark = n;
    if (n && n + 1 < size) out[n++] = ',';
    size_t value_start = n;
    for (size_t j = al + 1; j < len; j++) {
      if (a[j] == 0 || isspace(a[j])) continue;
      if (n + 1 < size) out[n++] = static_cast<char>(a[j]);
    }
    if (n == value_start) n = mark;
  }
  out[n] = '\0';
  return n > 0;
}

}  // namespace ostrel
