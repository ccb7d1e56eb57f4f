// Fuzzes the ratings files' language (scanner, grammar, recovery and the
// records it builds) and the check over what it built: the first byte picks
// the file, the rest is its text. Every user type is checked against a few
// URLs, and the input's first line is normalised as a URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_root.h"

#include "proxies/http/ratings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ostrel_fuzz::private_root();
  if (size < 1) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  // The service and category tables only grow; start each input afresh.
  ostrel::rating_reset();
  ostrel::rating_load(data[0] & 1 ? ostrel::RATING_TAG : ostrel::RATING_DB, text, n);

  const auto& labels = ostrel::rating_labels();
  for (size_t i = 1; i < labels.size(); ++i)
    if (labels[i - 1]->service > labels[i]->service) abort();
  std::string first(text, strnlen(text, n));
  first = first.substr(0, first.find('\n'));
  std::string normal = first;
  ostrel::rating_normalize(&normal);
  if (normal.size() > first.size() + 1) abort();

  const char* urls[] = {"http://10.0.0.1/", "http://10.0.0.1/a/b?c", first.c_str()};
  for (const ostrel::RATING_TYPE* type : ostrel::rating_types()) {
    for (const char* url : urls) {
      char reason[ostrel::RATING_REASON_SIZE + 1];
      reason[ostrel::RATING_REASON_SIZE] = 'Z';
      int r = ostrel::rating_check(url, type->name.c_str(), reason);
      if (r < -1 || r > 1 || reason[ostrel::RATING_REASON_SIZE] != 'Z') abort();
      if (!memchr(reason, '\0', ostrel::RATING_REASON_SIZE)) abort();
      if (r == 0 && reason[0] != '\0') abort();
    }
  }
  for (const ostrel::RATING_LABEL* label : labels) ostrel::rating_find_label(label->url.c_str(), label->service);
  return 0;
}
