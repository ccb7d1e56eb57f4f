// The httpcaps loader and the agent match: the input's first line is a
// User-Agent text, the rest the file's text. Every kept record's pattern
// must be usable by the search, whatever the file held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_root.h"
#include "lib/daemon/log.h"
#include "proxies/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::kept_log("http_caps_fuzz");
  ostrel_fuzz::trim_log();
  const char* text = reinterpret_cast<const char*>(data);
  const char* lf = static_cast<const char*>(memchr(text, '\n', size));
  size_t agent_length = lf ? static_cast<size_t>(lf - text) : size;
  if (agent_length > 299) agent_length = 299;
  std::string agent(text, agent_length);
  agent = agent.substr(0, strnlen(agent.c_str(), agent.size()));
  size_t rest = lf ? size - static_cast<size_t>(lf + 1 - text) : 0;
  if (ostrel::LoadCaps(lf ? lf + 1 : text + size, rest) != 0) abort();
  const ostrel::CAPS_ATTR* list = ostrel::MatchAgent(agent.c_str());
  for (const ostrel::CAPS_ATTR* a = list; a; a = a->next)
    if (a->name == nullptr || a->name[0] == '\0' || a->op < ostrel::CAPS_LT || a->op > ostrel::CAPS_NE) abort();
  ostrel::FindCapability(list, "proxyauthenticate");
  return 0;
}
