// Conversions of the Digital Pathways record and its inner structures.
#include "lib/auth/digpath_record.h"

#include <cstring>

#include "lib/auth/auth_crypto.h"

namespace ostrel {
namespace {

void put16(unsigned char* at, int v) {
  uint16_t u = static_cast<uint16_t>(v);
  at[0] = static_cast<unsigned char>(u & 0xff);
  at[1] = static_cast<unsigned char>(u >> 8);
}
void put32(unsigned char* at, uint32_t v) {
  for (int k = 0; k < 4; k++) at[k] = static_cast<unsigned char>(v >> (8 * k));
}
int16_t get16(const unsigned char* at) { return static_cast<int16_t>(at[0] | at[1] << 8); }
uint32_t get32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
         static_cast<uint32_t>(at[3]) << 24;
}

bool group_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

constexpr size_t HS_NAME_AT = 20;
constexpr size_t HS_NAME_SIZE = 18;

// Where the group fields lie in the details, and their sizes.
constexpr size_t GROUP_FIELD_AT[4] = {26, 36, 46, 66};
constexpr size_t GROUP_FIELD_SIZE[4] = {10, 10, 20, 20};

}  // namespace

void dp_record_clear(DP_RECORD* r) {
  memset(r, 0, sizeof *r);
  r->server_id = -1;
  r->agent_id = -1;
  r->value = -1;
}

void dp_record_encode(const DP_RECORD& r, unsigned char out[DP_RECORD_SIZE]) {
  memset(out, 0, DP_RECORD_SIZE);
  put16(out + 0, r.server_id);
  put16(out + 2, r.agent_id);
  put32(out + 4, static_cast<uint32_t>(r.value));
  put16(out + 8, r.agent_kind);
  put16(out + 10, r.server_kind);
  put16(out + 12, r.prompt_kind);
  put16(out + 14, r.echo);
  put16(out + 16, r.further);
  memcpy(out + DP_TEXT_AT, r.text, DP_TEXT_SIZE);
  memcpy(out + DP_DATA_AT, r.data, DP_DATA_SIZE);
}

void dp_record_decode(const unsigned char in[DP_RECORD_SIZE], DP_RECORD* r) {
  r->server_id = get16(in + 0);
  r->agent_id = get16(in + 2);
  r->value = static_cast<int32_t>(get32(in + 4));
  r->agent_kind = get16(in + 8);
  r->server_kind = get16(in + 10);
  r->prompt_kind = get16(in + 12);
  r->echo = get16(in + 14);
  r->further = get16(in + 16);
  memcpy(r->text, in + DP_TEXT_AT, DP_TEXT_SIZE);
  memcpy(r->data, in + DP_DATA_AT, DP_DATA_SIZE);
}

void dp_handshake_put(DP_RECORD* r, const DP_HANDSHAKE& h) {
  memset(r->data, 0, DP_DATA_SIZE);
  put16(r->data + 0, h.step);
  put16(r->data + 2, 2);
  put32(r->data + 4, h.nonce);
  put32(r->data + 8, h.answer);
  size_t n = strnlen(h.name, DP_AGENT_NAME_MAX);
  memcpy(r->data + HS_NAME_AT, h.name, n);
}

void dp_handshake_get(const DP_RECORD& r, DP_HANDSHAKE* h) {
  h->step = get16(r.data + 0);
  h->nonce = get32(r.data + 4);
  h->answer = get32(r.data + 8);
  dp_field_text(r.data + HS_NAME_AT, HS_NAME_SIZE, h->name, sizeof h->name);
}

bool dp_proof(const unsigned char key[8], uint32_t nonce, uint32_t* proof) {
  unsigned char block[8] = {0}, out[8];
  put32(block, nonce);
  if (!auth_des_ecb_encrypt(key, block, 8, out)) return false;
  *proof = get32(out);
  return true;
}

void dp_agent_info_put(DP_RECORD* r, int session_limit, bool first_entry) {
  memset(r->text, 0, DP_TEXT_SIZE);
  put16(r->text + 0, session_limit);
  put16(r->text + 4, first_entry ? 1 : 0);
  memcpy(r->text + 24, "DPI agent library", 17);
  memcpy(r->text + 58, "v1.00", 5);
}

void dp_field_text(const unsigned char* field, size_t size, char* out, size_t out_size) {
  if (out_size == 0) return;
  size_t n = 0;
  while (n < size && n + 1 < out_size && field[n]) {
    out[n] = static_cast<char>(field[n]);
    n++;
  }
  out[n] = '\0';
}

bool dp_answer_get(const DP_RECORD& r, char out[DP_ANSWER_SIZE]) {
  const void* end = memchr(r.data, '\0', DP_ANSWER_SIZE);
  if (!end) return false;
  memcpy(out, r.data, static_cast<size_t>(static_cast<const unsigned char*>(end) - r.data) + 1);
  return true;
}

void dp_answer_put(DP_RECORD* r, const char* answer) {
  memset(r->data, 0, DP_DATA_SIZE);
  size_t n = answer ? strnlen(answer, DP_ANSWER_SIZE - 1) : 0;
  memcpy(r->data, answer, n);
}

void dp_details_parse(const unsigned char details[DP_DETAILS_SIZE], DP_DETAILS* out) {
  memset(out, 0, sizeof *out);
  size_t n = 0;
  while (n < 10 && details[n] && details[n] != ' ') {
    out->user[n] = static_cast<char>(details[n]);
    n++;
  }
  size_t used = 0;
  for (int f = 0; f < 4; f++) {
    char field[21];
    dp_field_text(details + GROUP_FIELD_AT[f], GROUP_FIELD_SIZE[f], field, sizeof field);
    const char* g = strstr(field, "g=");
    if (!g) continue;
    g += 2;
    size_t length = 0;
    while (group_char(g[length])) length++;
    if (length == 0) continue;
    // Fits: four fields of at most 18 group characters and three commas.
    if (used) out->groups[used++] = ',';
    memcpy(out->groups + used, g, length);
    used += length;
    out->groups[used] = '\0';
  }
}

}  // namespace ostrel
