// The index of a filter set: for each value class of four fields of a
// datagram (protocol, first octet of the source and of the destination,
// high byte of the destination port) a bit per rule that may match a
// datagram of that class. The rules that may match a datagram are the AND
// of its four rows, taken in rule order; each is then tested whole, so the
// first match is the one the walk over every rule finds. A rule is left
// out of a row only when no datagram of that class can get past it.
//
// Rules are appended in place while judges read the index without a lock:
// a rule and its row bits are written before the count that takes it in
// (release), a reader tests only the rules below the count it read
// (acquire), and row words are read and written as atomics, since a word
// gains a bit while a reader reads it for the rules before.
#include <atomic>
#include <cstring>
#include <new>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

// Row numbers: protocol class (ICMP, TCP, UDP, other), then 256 rows each
// for the source octet, the destination octet and the destination port's
// high byte.
constexpr uint32_t ROW_PROTOCOL = 0;
constexpr uint32_t ROW_SOURCE = 4;
constexpr uint32_t ROW_DESTINATION = ROW_SOURCE + 256;
constexpr uint32_t ROW_PORT = ROW_DESTINATION + 256;
constexpr uint32_t ROWS = ROW_PORT + 256;

uint32_t protocol_class(uint8_t protocol) {
  switch (protocol) {
    case 1: return 0;
    case 6: return 1;
    case 17: return 2;
    default: return 3;
  }
}

// Whether an address test of the rule can pass for an address whose first
// octet is `octet`.
bool octet_may_match(bool is_group, uint32_t address, uint32_t mask, uint32_t octet) {
  if (is_group || address == 0) return true;
  return ((octet ^ (address >> 24)) & (mask >> 24)) == 0;
}

bool row_holds(const VpnFilterRule& r, uint32_t row) {
  if (row < ROW_SOURCE) {
    if (r.protocol == 0) return true;
    uint32_t c = protocol_class(r.protocol);
    return c == row;
  }
  if (row < ROW_DESTINATION) return octet_may_match(r.source_is_group, r.source, r.source_mask, row - ROW_SOURCE);
  if (row < ROW_PORT)
    return octet_may_match(r.destination_is_group, r.destination, r.destination_mask, row - ROW_DESTINATION);
  // The port row is consulted only for TCP and UDP datagrams whose ports
  // (and TCP flags) the rules can read: a rule of TCP or UDP with a
  // destination range then passes no port outside it.
  if ((r.protocol != 6 && r.protocol != 17) || r.destination_port_high == 0) return true;
  uint32_t low = (row - ROW_PORT) << 8, high = low | 0xFF;
  return r.destination_port_low <= high && r.destination_port_high >= low;
}

}  // namespace

struct VpnFilterIndex {
  uint32_t capacity;  // rules, a multiple of 64
  std::atomic<uint32_t> count;
  uint32_t words;     // per row
  size_t bytes;       // of the whole block
  VpnFilterRule* rules;
  uint64_t* rows;     // ROWS rows of `words` words
};

VpnFilterIndex* vpn_filter_index_new(uint32_t rules) {
  uint32_t words = (rules + 63) / 64;
  if (words == 0) words = 1;
  size_t bytes = sizeof(VpnFilterIndex) + sizeof(VpnFilterRule) * words * 64 + sizeof(uint64_t) * ROWS * words;
  void* p;
  if (VpnAllocateMemory(&p, static_cast<UINT>(bytes)) != NDIS_STATUS_SUCCESS) return nullptr;
  memset(p, 0, bytes);
  auto* x = new (p) VpnFilterIndex;
  x->count.store(0, std::memory_order_relaxed);
  x->capacity = words * 64;
  x->words = words;
  x->bytes = bytes;
  x->rules = reinterpret_cast<VpnFilterRule*>(x + 1);
  x->rows = reinterpret_cast<uint64_t*>(x->rules + x->capacity);
  return x;
}

void vpn_filter_index_free(VpnFilterIndex* x) {
  if (x != nullptr) VpnFreeMemory(x, static_cast<UINT>(x->bytes));
}

bool vpn_filter_index_append(VpnFilterIndex* x, const VpnFilterRule& rule) {
  uint32_t n = x->count.load(std::memory_order_relaxed);
  if (n == x->capacity) return false;
  x->rules[n] = rule;
  uint64_t bit = uint64_t{1} << (n % 64);
  for (uint32_t row = 0; row < ROWS; row++) {
    if (row_holds(rule, row))
      std::atomic_ref<uint64_t>(x->rows[static_cast<size_t>(row) * x->words + n / 64])
          .fetch_or(bit, std::memory_order_relaxed);
  }
  x->count.store(n + 1, std::memory_order_release);
  return true;
}

uint32_t vpn_filter_index_count(const VpnFilterIndex* x) { return x->count.load(std::memory_order_acquire); }

const VpnFilterRule& vpn_filter_index_rule(const VpnFilterIndex* x, uint32_t position) { return x->rules[position]; }

int64_t vpn_filter_index_next(const VpnFilterIndex* x, const VpnFilterIndexKey& key, uint32_t from) {
  return vpn_filter_index_next_below(x, key, from, vpn_filter_index_count(x));
}

int64_t vpn_filter_index_next_below(const VpnFilterIndex* x, const VpnFilterIndexKey& key, uint32_t from,
                                    uint32_t count) {
  if (from >= count) return -1;
  const uint64_t* p = x->rows + static_cast<size_t>(ROW_PROTOCOL + protocol_class(key.protocol)) * x->words;
  const uint64_t* s = x->rows + static_cast<size_t>(ROW_SOURCE + (key.source >> 24)) * x->words;
  const uint64_t* d = x->rows + static_cast<size_t>(ROW_DESTINATION + (key.destination >> 24)) * x->words;
  const uint64_t* t = key.destination_port >= 0
                          ? x->rows + static_cast<size_t>(ROW_PORT + (static_cast<uint32_t>(key.destination_port) >> 8)) * x->words
                          : nullptr;
  auto word = [](const uint64_t* row, uint32_t w) {
    return std::atomic_ref<uint64_t>(const_cast<uint64_t&>(row[w])).load(std::memory_order_relaxed);
  };
  uint32_t last = (count - 1) / 64;
  for (uint32_t w = from / 64; w <= last; w++) {
    uint64_t m = word(p, w) & word(s, w) & word(d, w);
    if (t != nullptr) m &= word(t, w);
    if (w == from / 64) m &= ~uint64_t{0} << (from % 64);
    if (m != 0) {
      uint32_t position = w * 64 + static_cast<uint32_t>(__builtin_ctzll(m));
      // A bit past the count is a rule appended after the count was read.
      return position < count ? static_cast<int64_t>(position) : -1;
    }
  }
  return -1;
}

}  // namespace ostrel::vpn
