// The account stand-in's store text: a text that parses formats back into
// one that parses to the same store, whenever each domain has its SID.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/security/netapi.h"

namespace {

bool same(const ostrel::NetAccountStore& a, const ostrel::NetAccountStore& b) {
  if (a.member != b.member || a.workgroup != b.workgroup || a.trusts != b.trusts) return false;
  if (a.domains.size() != b.domains.size() || a.accounts.size() != b.accounts.size() ||
      a.groups.size() != b.groups.size())
    return false;
  for (size_t i = 0; i < a.domains.size(); ++i) {
    const auto &x = a.domains[i], &y = b.domains[i];
    if (x.name != y.name || x.controller != y.controller || x.up != y.up || x.sid != y.sid) return false;
  }
  for (size_t i = 0; i < a.accounts.size(); ++i) {
    const auto &x = a.accounts[i], &y = b.accounts[i];
    if (x.domain != y.domain || x.name != y.name || x.rid != y.rid || x.hash != y.hash) return false;
  }
  for (size_t i = 0; i < a.groups.size(); ++i) {
    const auto &x = a.groups[i], &y = b.groups[i];
    if (x.domain != y.domain || x.name != y.name || x.rid != y.rid || x.members != y.members) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  if (size > 16384) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  NetAccountStore store;
  if (!netapi_store_parse(text, &store)) return 0;
  for (const NetDomain& d : store.domains)
    if (d.sid.empty()) return 0;
  NetAccountStore again;
  if (!netapi_store_parse(netapi_store_format(store), &again) || !same(store, again)) __builtin_trap();
  return 0;
}
