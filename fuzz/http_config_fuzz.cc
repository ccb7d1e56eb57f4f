// The HTTP proxy's configuration loaders (httpserv, httpexts, httpproxies,
// httpmime) and the httpurls matcher: the first byte picks one, the rest is
// the file's text. Names never reach a real resolver; the loaders' warnings
// go to a log opened once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_offline.h"
#include "fuzz/fuzz_root.h"
#include "lib/daemon/log.h"

#include "lib/daemon/resolver.h"
#include "proxies/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool offline = [] {
    ostrel_fuzz::kept_log("http_config_fuzz");
    ostrel_fuzz::resolve_nothing();
    return true;
  }();
  (void)offline;
  ostrel_fuzz::trim_log();
  if (size < 1) return 0;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t n = size - 1;
  switch (data[0] % 5) {
    case 0: {
      ostrel::HTTP_SERV s;
      if (ostrel::LoadServ(ostrel::HTTPSERV_PATH, text, n, &s) == 0 && s.flag) {
        if (!memchr(s.host, '\0', sizeof s.host) || !memchr(s.port, '\0', sizeof s.port)) abort();
        if (s.host[0] == '\0' || s.port[0] == '\0') abort();
      }
      break;
    }
    case 1: {
      ostrel::HTTP_EXTS e;
      ostrel::LoadExts(ostrel::HTTPEXTS_PATH, text, n, &e);
      if (e.count < 0 || e.count > ostrel::HTTP_EXT_SLOTS) abort();
      for (int i = 0; i < e.count; ++i)
        if (!memchr(e.table[i], '\0', ostrel::HTTP_EXT_SLOT)) abort();
      break;
    }
    case 2: {
      std::vector<ostrel::HTTP_PROXY_ENTRY> list;
      ostrel::LoadProxies(ostrel::HTTPPROXIES_PATH, text, n, &list);
      if (list.empty()) abort();
      for (const auto& e : list)
        if ((e.address & e.mask) != e.address) abort();
      break;
    }
    case 3: {
      ostrel::HTTP_MIME m;
      ostrel::LoadMime(ostrel::HTTPMIME_PATH, text, n, &m);
      if (m.entries.size() > static_cast<size_t>(ostrel::HTTP_MIME_MAX)) abort();
      for (const auto& e : m.entries)
        if (e.empty() || e.size() > 254) abort();
      break;
    }
    default: {
      // The URL is the text's first line; the list is all of it.
      std::string url(text, strnlen(text, n));
      url = url.substr(0, url.find('\n'));
      ostrel::UrlListMatch(text, n, url.c_str());
      break;
    }
  }
  return 0;
}
