// Test helpers of the HTTP proxy's unit tests: a resolver that knows only
// the test world's names.
#pragma once

#include <arpa/inet.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/resolver.h"

namespace ostrel {

// Names of the test world; nothing else resolves.
inline int fake_byname(const char* name, NETDB_HOST* host, int* error) {
  struct {
    const char* name;
    const char* address;
  } known[] = {
      {"www.example.test", "198.51.100.20"},
      {"proxy.example.test", "203.0.113.5"},
      {"ftp.example.test", "198.51.100.21"},
  };
  for (auto& k : known) {
    if (strcasecmp(name, k.name) == 0) {
      memset(host, 0, sizeof *host);
      snprintf(host->name, sizeof host->name, "%s", k.name);
      host->count = 1;
      inet_pton(AF_INET, k.address, &host->addresses[0]);
      return 1;
    }
  }
  if (error) *error = 11001;
  return 0;
}
inline int fake_byaddr(uint32_t, NETDB_HOST*) { return 0; }
inline const NETDB_OPS kFakeNet = {fake_byname, fake_byaddr};

// A rule answer's option list (null-terminated) over the given texts.
struct OptionList {
  explicit OptionList(std::vector<std::string> t) : texts(std::move(t)) {
    for (std::string& s : texts) list.push_back(s.data());
    list.push_back(nullptr);
  }
  std::vector<std::string> texts;
  std::vector<char*> list;
  char* const* get() const { return list.data(); }
};

}  // namespace ostrel
