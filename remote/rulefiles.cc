// The readers of rulekeeper's own files: the signature of gateway.cf and
// the line of gateway.sig, the first word of ostrel.brool and the unit
// names of fledgels. Kept apart from the program so the fuzz target reads
// through the same code.
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

#include "lib/daemon/unixio.h"
#include "remote/rulekeeper.h"

namespace ostrel {

bool config_signature(const char* linux_path, char digest[33]) {
  FILE* f = fopen(linux_path, "r");
  if (f == nullptr) return false;
  bool ok = config_signature_stream(f, digest);
  fclose(f);
  return ok;
}

bool config_signature_stream(FILE* f, char digest[33]) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  char piece[1024];
  while (fgets_crlf(piece, sizeof piece, f) != nullptr) EVP_DigestUpdate(ctx, piece, strlen(piece));
  bool ok = !ferror(f);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx, md, &length);
  EVP_MD_CTX_free(ctx);
  for (unsigned i = 0; i < 16; i++) snprintf(digest + 2 * i, 3, "%02X", md[i]);
  digest[32] = '\0';
  return ok;
}

bool signature_line_matches(const char* line, const char* digest) { return strcmp(line, digest) == 0; }

bool signature_stream_matches(FILE* f, const char* digest) {
  char line[1024];
  return fgets_crlf(line, sizeof line, f) != nullptr && signature_line_matches(line, digest);
}

// A word that begins with a NUL byte is no name.
bool brool_first_word(FILE* f, char name[66]) { return fscanf(f, "%65s", name) == 1 && name[0] != '\0'; }

bool fledgels_unit_name(const char* line, char name[257]) {
  size_t cut = strcspn(line, ":");
  if (cut > 256) cut = 256;
  if (cut == 0) return false;
  size_t n = 0;
  while (n < cut && line[n] != ' ' && line[n] != '\t' && line[n] != '\n' && line[n] != '\r' && line[n] != '\v' &&
         line[n] != '\f')
    n++;
  memcpy(name, line, n);
  name[n] = '\0';
  return n > 0 && name[0] != '#';
}

bool fledgels_next_unit(FILE* f, char name[257]) {
  char line[512];
  while (fgets_crlf(line, sizeof line, f) != nullptr) {
    size_t n = strlen(line);
    bool whole = n > 0 && line[n - 1] == '\n';
    if (!whole && !feof(f)) {
      char rest[512];
      while (fgets(rest, sizeof rest, f) != nullptr && strchr(rest, '\n') == nullptr) {
      }
    }
    if (fledgels_unit_name(line, name)) return true;
  }
  return false;
}

}  // namespace ostrel
