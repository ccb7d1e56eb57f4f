// Answer tokens of the control daemon and the decisions over them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/daemon/query.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer(reinterpret_cast<const char*>(data), size > 2100 ? 2100 : size);
  answer = answer.c_str();
  char** list = nullptr;
  ostrel::tr_setup_auth(answer.c_str(), ".v300", &list, nullptr, nullptr);
  ostrel::tr_check_service("telnet.25", list);
  ostrel::tr_check_groups("alice", " staff admin", list);
  free(list);
  list = nullptr;
  ostrel::tr_parse_aok(answer.c_str(), nullptr, &list);
  free(list);
  return 0;
}
