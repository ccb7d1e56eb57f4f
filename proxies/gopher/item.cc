// Gopher items: menu lines, the selector substitution and packing, the
// rewriting of items and the decoding of requests.

#include "proxies/gopher/item.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/daemon/log.h"

namespace ostrel {
namespace {

constexpr char ALPHABET[] = "0123456789abcdefghijklmnopqrstuvwxyz.*-_,";
constexpr int ALPHABET_SIZE = 41;

int alphabet_index(char c) {
  const char* p = c == '\0' ? nullptr : strchr(ALPHABET, c);
  return p == nullptr ? -1 : static_cast<int>(p - ALPHABET);
}

// Copies at most max bytes of [begin, end) into destination (max + 1 bytes).
void copy_field(char* destination, size_t max, const char* begin, const char* end) {
  size_t n = static_cast<size_t>(end - begin);
  if (n > max) n = max;
  memcpy(destination, begin, n);
  destination[n] = '\0';
}

void copy_text(char* destination, size_t max, const char* text) { copy_field(destination, max, text, text + strlen(text)); }

// Decimal number at text, trailing characters ignored; clamped instead of
// overflowing.
int parse_decimal(const char* text) {
  while (*text == ' ') ++text;
  bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > 0x7fffffff) value = 0x7fffffff;
  }
  return static_cast<int>(negative ? -value : value);
}

// The chained substitution over length bytes, in place.
void substitute(unsigned char* data, size_t length, uint32_t key, bool encode) {
  unsigned chain = static_cast<unsigned>(selector_chain_start(key));
  for (size_t i = 0; i < length; ++i) {
    unsigned k = (chain - 7) & 0xff;
    unsigned in = data[i];
    unsigned out;
    if (encode) {
      int difference = static_cast<int>(in) - static_cast<int>(k);
      out = static_cast<unsigned>(difference >= 7 ? difference : difference + 120) & 0xff;
      chain = in;
    } else {
      unsigned sum = in + k;
      out = (sum <= 126 ? sum : sum - 120) & 0xff;
      chain = out;
    }
    data[i] = static_cast<unsigned char>(out);
  }
}

// Packs length bytes of data into text (room for the result and its NUL).
bool pack_bytes(const unsigned char* data, size_t length, char* text, int size) {
  if (static_cast<long>(length) >= size / 2 - 1 || length >= 2048) return false;
  std::string out;
  for (size_t i = 0; i < length; i += 2) {
    unsigned v = data[i];
    bool pair = i + 1 < length;
    if (pair) v += 256u * data[i + 1];
    out += ALPHABET[v % ALPHABET_SIZE];
    out += ALPHABET[(v / ALPHABET_SIZE) % ALPHABET_SIZE];
    if (pair) out += ALPHABET[v / (ALPHABET_SIZE * ALPHABET_SIZE)];
  }
  memcpy(text, out.c_str(), out.size() + 1);
  return true;
}

// Unpacks text into bytes; false for a text that no packing made.
bool unpack_text(const char* text, std::string* bytes) {
  size_t length = strlen(text);
  if (length >= 2048 || length % 3 == 1) return false;
  bytes->clear();
  for (size_t i = 0; i < length; i += 3) {
    int i0 = alphabet_index(text[i]);
    int i1 = alphabet_index(text[i + 1]);
    bool triple = i + 2 < length;
    int i2 = triple ? alphabet_index(text[i + 2]) : 0;
    if (i0 < 0 || i1 < 0 || i2 < 0) return false;
    unsigned v = static_cast<unsigned>(i0 + ALPHABET_SIZE * i1 + ALPHABET_SIZE * ALPHABET_SIZE * i2);
    bytes->push_back(static_cast<char>(v & 0xff));
    bytes->push_back(triple ? static_cast<char>((v >> 8) & 0xff) : '\0');
  }
  return true;
}

// The plain text of an encoded selector for this key, or false.
bool decode_text(const char* encoded, uint32_t key, std::string* plain) {
  std::string bytes;
  if (!unpack_text(encoded, &bytes)) return false;
  bytes.resize(strlen(bytes.c_str()));  // the text ends at its first NUL
  substitute(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key, false);
  *plain = bytes;
  return true;
}

bool encode_text(const std::string& plain, uint32_t key, char* out, int size) {
  if (plain.size() > 1024) return false;
  std::string bytes = plain;
  substitute(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key, true);
  return pack_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, size);
}

// Strict decimal port: 1 to 65535, digits only; else -1.
int parse_port(const char* text) {
  if (*text == '\0') return -1;
  long value = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return -1;
    value = value * 10 + (*p - '0');
    if (value > 65535) return -1;
  }
  return value == 0 ? -1 : static_cast<int>(value);
}

}  // namespace

void item_init(GOPHER_ITEM* item) {
  memset(item, 0, sizeof *item);
  item->type = '3';
  item->port = -1;
}

void item_set_host(GOPHER_ITEM* item, const char* host) {
  copy_text(item->host, ITEM_HOST_MAX, host);
  item->host_flag = 0;
}

int item_parse(const char* line, GOPHER_ITEM* item) {
  int tabs = 0;
  for (const char* p = line; *p; ++p)
    if (*p == '\t') ++tabs;
  if (tabs < 3) return 0;
  item_init(item);
  item->port = 0;
  const char* fields[5] = {};
  const char* ends[5] = {};
  const char* p = line;
  for (int i = 0; i < 5 && p != nullptr; ++i) {
    fields[i] = p;
    const char* tab = strchr(p, '\t');
    ends[i] = tab ? tab : p + strlen(p);
    p = tab ? tab + 1 : nullptr;
  }
  if (ends[0] > fields[0]) {
    item->type = fields[0][0];
    copy_field(item->display, ITEM_DISPLAY_MAX, fields[0] + 1, ends[0]);
  }
  copy_field(item->selector, ITEM_SELECTOR_MAX, fields[1], ends[1]);
  copy_field(item->host, ITEM_HOST_MAX, fields[2], ends[2]);
  item->host_flag = 0;
  item->port = parse_decimal(fields[3]);
  if (fields[4] != nullptr) {
    const char* end = ends[4];
    while (end > fields[4] && (end[-1] == '\n' || end[-1] == '\r')) --end;
    copy_field(item->plus, ITEM_PLUS_MAX, fields[4], end);
  }
  return 1;
}

std::string item_format(const GOPHER_ITEM* item, bool with_plus) {
  bool plus = with_plus && item->plus[0] != '\0';
  std::string line(1, item->type);
  line += item->display;
  line += '\t';
  line += item->selector;
  line += '\t';
  line += item->host;
  line += '\t';
  line += std::to_string(item->port);
  if (plus) {
    line += '\t';
    line += item->plus;
  }
  line += "\r\n";
  return line;
}

void item_log(const GOPHER_ITEM* item) {
  syslog(LOG_INFO, "\tType: %c\n\tDisp: %s\n\tSel:  %s\n\tHost: %s\n\tPort: %d\n\tPlus: %s", item->type, item->display,
         item->selector, item->host, item->port, item->plus);
}

int selector_chain_start(uint32_t key) {
  unsigned char bytes[4];
  memcpy(bytes, &key, 4);
  unsigned key_byte = (bytes[0] & 1) ? bytes[2] : bytes[1];
  return static_cast<int>((key_byte + 105) % 93 + 33);
}

int selector_transform(char* text, int size, uint32_t key, int encode) {
  if (text == nullptr || size <= 0) return 0;
  if (encode) {
    std::string plain(text, strnlen(text, static_cast<size_t>(size)));
    return encode_text(plain, key, text, size) ? 1 : 0;
  }
  std::string plain;
  if (!decode_text(text, key, &plain)) return 0;
  if (plain.size() >= static_cast<size_t>(size)) return 0;
  memcpy(text, plain.c_str(), plain.size() + 1);
  return 1;
}

int selector_pack(char* text, int size) {
  if (text == nullptr) return 0;
  std::string bytes(text);
  return pack_bytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), text, size) ? 1 : 0;
}

int selector_unpack(char* text) {
  if (text == nullptr) return 0;
  std::string bytes;
  if (!unpack_text(text, &bytes)) return 0;
  memcpy(text, bytes.data(), bytes.size());  // never longer than the text
  text[bytes.size()] = '\0';
  return 1;
}

int item_encode_selector(GOPHER_ITEM* item, const char* proxy_host, int proxy_port, uint32_t key) {
  if (proxy_host == nullptr || proxy_port == 0) return 0;
  // The decoder finds the host after the last "}" and the port after the
  // last ":", so a host holding either could not be told apart.
  if (strpbrk(item->host, "}:") != nullptr) return 0;
  std::string plain = std::string(SELECTOR_PREFIX) + item->type + item->selector + "}" + item->host + ":" +
                      std::to_string(item->port);
  char encoded[SELECTOR_BUFFER];
  if (!encode_text(plain, key, encoded, sizeof encoded)) return 0;
  // A text that does not come back whole (bytes outside 7 to 126) would be
  // a link nobody could follow: the item is left out.
  std::string again;
  if (!decode_text(encoded, key, &again)) {
    log_numbered("401 Internal error: Reverse encryption fails");
    return 0;
  }
  if (again != plain) {
    log_numbered("401 Internal error: Selector redecode fails!");
    return 0;
  }
  copy_text(item->selector, ITEM_SELECTOR_MAX, encoded);
  item->port = proxy_port;
  item_set_host(item, proxy_host);
  return 1;
}

int request_decode_selector(GOPHER_ITEM* request, uint32_t key) {
  std::string selector(request->selector);
  size_t cut = selector.find_first_of("\r\n");
  if (cut != std::string::npos) selector.resize(cut);
  std::string words;
  size_t tab = selector.find('\t');
  if (tab != std::string::npos) {
    words = selector.substr(tab);
    selector.resize(tab);
  }
  std::string plain;
  if (!decode_text(selector.c_str(), key, &plain)) return 0;
  if (plain.size() < SELECTOR_PREFIX_LENGTH + 1 || plain.compare(0, SELECTOR_PREFIX_LENGTH, SELECTOR_PREFIX) != 0)
    return 0;
  char type = plain[SELECTOR_PREFIX_LENGTH];
  std::string rest = plain.substr(SELECTOR_PREFIX_LENGTH + 1);
  // A selector may hold "}" and ":"; the host and the port never do.
  size_t brace = rest.rfind('}');
  if (brace == std::string::npos) return 0;
  std::string host_port = rest.substr(brace + 1);
  size_t colon = host_port.rfind(':');
  if (colon == std::string::npos) return 0;
  std::string real_selector = rest.substr(0, brace) + words;
  std::string host = host_port.substr(0, colon);
  if (real_selector.size() > ITEM_SELECTOR_MAX || host.size() > ITEM_HOST_MAX) return 0;
  request->type = type;
  copy_text(request->selector, ITEM_SELECTOR_MAX, real_selector.c_str());
  item_set_host(request, host.c_str());
  request->port = parse_port(host_port.c_str() + colon + 1);
  return 1;
}

void printable_for_log(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; ++p) {
    if (*p >= 32 && *p <= 126) continue;
    switch (*p) {
      case 7: *p = 'G'; break;
      case 9: *p = 'T'; break;
      case 10: *p = 'N'; break;
      case 13: *p = 'R'; break;
      default: *p = '@'; break;
    }
  }
}

bool item_type_relayed(char type) { return type != '\0' && strchr("0134679Ighs", type) != nullptr; }

}  // namespace ostrel
