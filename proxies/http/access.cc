// The access check of a request: a chain of small steps, each of which
// either decides the request or hands it to the next: the service name
// and statistics label, open access, the proxy's own credential line, the
// rule query (through the rule cache where the scheme has one), the
// challenge for a missing user, the user query, the Basic password check,
// the authorization after it, the ratings check and the rule's options by
// scheme. Also the refusal answers, the approved-URL and extension checks
// and the canonical URL.
//
// Credentials that the proxy checks never travel on: the
// Proxy-Authorization line always goes, and an Authorization line goes as
// soon as its credentials are checked here.
#include <arpa/inet.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lib/auth/auth.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "platform/base/paths.h"
#include "proxies/http/http.h"
#include "proxies/http/ratings.h"
#include "proxies/http/rulecache.h"

namespace ostrel {
namespace {

constexpr int CONTINUE = -1;
constexpr size_t USER_TYPE_MAX = 63;

// The rule query's service for each scheme: "http" for http, else "http-"
// and the scheme's prefix up to its ":". Made once; statistics records
// keep pointers to them.
const char* query_service(int scheme) {
  static const auto* names = [] {
    auto* t = new std::string[SCHEME_NONE];
    for (int s = 0; s < SCHEME_NONE; ++s) {
      std::string prefix = http_schemes[s].prefix;
      t[s] = s == SCHEME_HTTP ? "http" : "http-" + prefix.substr(0, prefix.find(':'));
    }
    return t;
  }();
  return scheme >= 0 && scheme < SCHEME_NONE ? names[scheme].c_str() : "http";
}

// What the steps share about one request.
struct ACCESS {
  TC* tc;
  CONN_INFO* info;
  char* reason;
  const char* service = "http";
  bool had_proxy_auth = false;
  int result = -1;  // answer of the rule queries
  char** options = nullptr;
  AUTH_STATE* auth = nullptr;
  ~ACCESS() {
    free(options);
    auth_end(&auth);
    // The password is needed for one check only.
    explicit_bzero(tc->password, sizeof tc->password);
  }
  void drop_options() {
    free(options);
    options = nullptr;
  }
};

// Removes every header line named name from the request (a second
// credential line must not travel on behind the first); true when there
// was one. The request to send shrinks with it once it is built.
bool remove_header(TC* tc, const char* name) {
  bool removed = false;
  while (char* line = FindHeader(tc->request, name)) {
    int offset = static_cast<int>(line - tc->request);
    int n;
    if (tc->request_ptr == tc->request && offset < tc->request_length) {
      n = RemoveHeaderLine(line, tc->request_length - offset + 1);
      tc->request_length -= n;
    } else {
      n = RemoveHeaderLine(line, static_cast<int>(strlen(line)) + 1);
    }
    removed = true;
    if (n == 0) break;
  }
  return removed;
}

// "216 access denied for CLIENT to HOST: WHY" at priority 5.
void log_denied(const TC* tc, const char* why) {
  char name[64], client[600], host[600];
  strsafe(client, ClientName(tc, name, sizeof name), sizeof client);
  strsafe(host, tc->host, sizeof host);
  syslog(LOG_NOTICE, "216 access denied for %s to %s: %s", client, host, why);
}

const char* find_option(char* const* options, const char* text) {
  size_t n = strlen(text);
  for (char* const* o = options; o && *o; ++o)
    if (strncmp(*o, text, n) == 0) return *o;
  return nullptr;
}

// ---- the steps -------------------------------------------------------------

int step_service(ACCESS* a) {
  TC* tc = a->tc;
  int s = tc->scheme_index;
  a->service = query_service(s);
  if (s >= 0 && s < SCHEME_NONE && http_schemes[s].label[0]) tc->stats.label = http_schemes[s].label;
  tc->stats.end_msg = nullptr;
  return CONTINUE;
}

int step_open_access(ACCESS*) { return webward_settings().open_access ? ACCESS_ALLOWED : CONTINUE; }

int step_proxy_credentials(ACCESS* a) {
  TC* tc = a->tc;
  // A transparent HTTPS connection carries no header of ours.
  if (tc->https && tc->method_index != HTTP_CONNECT) return CONTINUE;
  a->had_proxy_auth = remove_header(tc, "proxy-authorization");
  return CONTINUE;
}

int step_query(ACCESS* a) {
  TC* tc = a->tc;
  const WEBWARD_SETTINGS& s = webward_settings();
  RULE_CACHE* cache = s.rule_caching ? RuleCacheFor(tc->scheme_index) : nullptr;
  if (cache)
    a->result = tr_RCacheVerify(cache, &a->options, a->service, a->info, &tc->answer_from_cache, &tc->stats, tc->id,
                                &a->auth, 1, s.logging_mode);
  else
    a->result = tr_verify(&a->options, a->service, a->info, tc->id, &a->auth, &tc->stats);
  return CONTINUE;
}

int step_need_user(ACCESS* a) {
  TC* tc = a->tc;
  if (a->result != 1 && a->result != 2) return CONTINUE;
  // No challenge can be sent on a transparent HTTPS connection.
  if (tc->https && tc->method_index != HTTP_CONNECT) return ACCESS_REFUSED;
  if (tc->user[0] == '\0') return ACCESS_CHALLENGE;
  // The credentials about to be checked came from the Authorization line
  // when there was no Proxy-Authorization line: it goes too.
  if (!a->had_proxy_auth) remove_header(tc, "authorization");
  return CONTINUE;
}

int step_user(ACCESS* a) {
  if (a->result != 1) return CONTINUE;
  a->drop_options();
  a->result = tr_verify_user(&a->options, a->service, a->info, a->tc->user, a->tc->id, &a->auth, &a->tc->stats);
  return CONTINUE;
}

int step_password(ACCESS* a) {
  if (a->result != 2) return CONTINUE;
  TC* tc = a->tc;
  int checked = auth_check(tc->user, tc->password, &a->auth);
  if (checked != 0) {
    char status[256];
    if (auth_status(status, sizeof status, &a->auth) != 0) snprintf(status, sizeof status, "%s", "unknown");
    char name[64], user[200], client[600], text[600];
    strsafe(user, tc->user, sizeof user);
    strsafe(client, ClientName(tc, name, sizeof name), sizeof client);
    strsafe(text, status, sizeof text);
    syslog(LOG_WARNING, "313 Warning: user %s from host %s gave bad authentication information (%s)", user, client,
           text);
    auth_end(&a->auth);
    return ACCESS_CHALLENGE;
  }
  a->result = 0;
  return CONTINUE;
}

int step_authorize(ACCESS* a) {
  if (a->result == 0) a->result = tr_verify_auth(&a->options, a->info, a->tc->id, &a->auth, &a->tc->stats);
  auth_end(&a->auth);
  return a->result == 0 ? CONTINUE : ACCESS_REFUSED;
}

int step_options(ACCESS* a) { return CheckOptions(a->tc, a->info, a->options, a->reason); }

// ---- after the answer: ratings and options by scheme ------------------------

int check_ratings(TC* tc, const CONN_INFO* info, char* const* options, char* reason) {
  const char* option = find_option(options, "http-rating");
  if (option == nullptr) return CONTINUE;
  char name[64], client[600], host[600];
  strsafe(client, ClientName(tc, name, sizeof name), sizeof client);
  strsafe(host, tc->host, sizeof host);
  if (info->destination.address.sin_addr.s_addr == 0) {
    tc->stats.end_msg = "Denied - could not perform ratings check";
    log_numbered("216 access denied for %s to %s: could not get IP address for ratings check", client, host);
    return ACCESS_RATING;
  }
  char user_type[USER_TYPE_MAX + 1] = "default";
  const char* rest = option + strlen("http-rating");
  if (*rest == '.') {
    ++rest;
    size_t n = strcspn(rest, " ");
    if (n > USER_TYPE_MAX) n = USER_TYPE_MAX;
    memcpy(user_type, rest, n);
    user_type[n] = '\0';
  }
  if (CheckRating(tc, info, user_type, reason) != 0) {
    tc->stats.end_msg = "Denied due to ratings check";
    char type[200], why[HTTP_REASON_MAX * 4];
    strsafe(type, user_type, sizeof type);
    strsafe(why, reason, sizeof why);
    syslog(LOG_WARNING, "216 access denied for %s to %s: user type '%s' failed ratings check (%s)", client, host,
           type, why);
    return ACCESS_RATING;
  }
  return CONTINUE;
}

int check_ftp(TC* tc, char* const* options) {
  if (!OptionPresent(options, "http-ftp")) {
    log_denied(tc, "Not allowed to use FTP URLs");
    return ACCESS_REFUSED;
  }
  int m = tc->method_index;
  if (m == HTTP_GET || m == HTTP_HEAD) {
    if (OptionPresent(options, "http-ftp.putonly")) {
      log_denied(tc, "Not allowed to GET files");
      return ACCESS_REFUSED;
    }
  } else if (m == HTTP_PUT) {
    if (OptionPresent(options, "http-ftp.getonly")) {
      log_denied(tc, "Not allowed to PUT files");
      return ACCESS_REFUSED;
    }
  } else {
    char name[64], client[600], host[600], method[64];
    strsafe(client, ClientName(tc, name, sizeof name), sizeof client);
    strsafe(host, tc->host, sizeof host);
    strsafe(method, tc->method, sizeof method);
    syslog(LOG_NOTICE, "216 access denied for %s to %s: Not allowed to '%s' to an FTP URL", client, host, method);
    return ACCESS_REFUSED;
  }
  return ACCESS_ALLOWED;
}

int check_http(TC* tc, const CONN_INFO* info, char* const* options) {
  if (tc->method_index == HTTP_CONNECT) return ACCESS_REFUSED;
  if (!OptionPresent(options, "http-allext") && !ExtensionAllowed(tc)) {
    log_denied(tc, "file type not allowed");
    return ACCESS_REFUSED;
  }
  if (OptionPresent(options, "http-allurl")) return ACCESS_ALLOWED;
  struct stat st;
  if (stat(map_path(HTTPURLS_PATH).c_str(), &st) == 0) return CheckApprovedUrl(tc, info);
  char name[64], client[600], host[600];
  strsafe(client, ClientName(tc, name, sizeof name), sizeof client);
  strsafe(host, tc->host, sizeof host);
  log_numbered("216 access denied for %s to %s: %s (%%m)", client, host, "approved URL file missing");
  return ACCESS_REFUSED;
}

}  // namespace

int OptionPresent(char* const* options, const char* text) { return find_option(options, text) != nullptr; }

int CheckOptions(TC* tc, const CONN_INFO* info, char* const* options, char* reason) {
  int r = check_ratings(tc, info, options, reason);
  if (r != CONTINUE) return r;
  switch (tc->scheme_index) {
    case SCHEME_FTP: return check_ftp(tc, options);
    case SCHEME_HTTP: return check_http(tc, info, options);
    case SCHEME_HTTPS: return ACCESS_ALLOWED;
    default: return ACCESS_REFUSED;
  }
}

int CheckAccess(TC* tc, CONN_INFO* info, char* reason) {
  static int (*const steps[])(ACCESS*) = {
      // The proxy's own credential line goes before open access answers:
      // a gateway password never travels on, whatever the mode.
      step_service, step_proxy_credentials, step_open_access, step_query,     step_need_user,
      step_user,    step_password,          step_authorize,   step_options,
  };
  if (reason) reason[0] = '\0';
  ACCESS a{tc, info, reason};
  for (auto step : steps) {
    int r = step(&a);
    if (r != CONTINUE) return r;
  }
  return ACCESS_ALLOWED;
}

void SendRefusal(TC* tc, int result, int challenge, const char* reason) {
  switch (result) {
    case ACCESS_CHALLENGE: SendChallenge(tc, challenge); break;
    case ACCESS_RATING: SendErrorPage(tc, "403rating", "403 Forbidden due to ratings check", reason ? reason : ""); break;
    default: SendErrorPage(tc, nullptr, "403 Forbidden", nullptr); break;
  }
}

int ExtensionAllowed(const TC* tc) {
  for (int i = 0; i < tc->ext_count && i < HTTP_EXT_SLOTS; ++i)
    if (strcasecmp(tc->exts[i], tc->extension) == 0) return 1;
  return 0;
}

int CheckApprovedUrl(TC* tc, const CONN_INFO* info) {
  char canonical[HTTP_TEXT_MAX + 64];
  BuildCanonicalUrl(tc, canonical, sizeof canonical, info);
  int match = UrlFileMatch(HTTPURLS_PATH, tc->url);
  if (match < 0) {
    char safe[600];
    strsafe(safe, HTTPURLS_PATH, sizeof safe);
    syslog(LOG_ERR, "420 webwardd: can't open config file %s", safe);
    return 0;
  }
  if (match == 0) log_denied(tc, "requested URL not in approved list");
  return match;
}

void BuildCanonicalUrl(TC* tc, char* out, size_t size, const CONN_INFO* info) {
  char dotted[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &info->destination.address.sin_addr, dotted, sizeof dotted);
  const char* name = info->destination.hostname;
  bool named = name && *name;
  if (tc->https) {
    snprintf(out, size, "https://%s/", dotted);
    snprintf(tc->url, sizeof tc->url, "https://%s/", named ? name : dotted);
    return;
  }
  // The path part: what follows the host (and port) of an absolute URL,
  // or the whole URL text of a relative request.
  std::string url = tc->url;
  std::string path = url;
  if (!tc->relative_url) {
    size_t start = 0;
    size_t scheme_end = url.find("://");
    if (scheme_end != std::string::npos) start = scheme_end + 3;
    else if (url.find(':') != std::string::npos) start = url.find(':') + 1;
    size_t slash = url.find('/', start);
    path = slash == std::string::npos ? std::string() : url.substr(slash);
  }
  int port = ntohs(info->destination.address.sin_port);
  char port_text[16] = "";
  if (port != 80) snprintf(port_text, sizeof port_text, ":%d", port);
  const char* scheme = tc->scheme[0] ? tc->scheme : "http://";
  snprintf(out, size, "%s%s%s%s", scheme, dotted, port_text, path.c_str());
  if (tc->relative_url) {
    if (named)
      snprintf(tc->url, sizeof tc->url, "%s%s%s%s", scheme, name, port_text, path.c_str());
    else
      snprintf(tc->url, sizeof tc->url, "%s", out);
  }
}

static_assert(static_cast<size_t>(HTTP_REASON_MAX) == RATING_REASON_SIZE, "one reason buffer size");

int CheckRating(TC* tc, const CONN_INFO* info, const char* user_type, char* reason) {
  char canonical[HTTP_TEXT_MAX + 64];
  BuildCanonicalUrl(tc, canonical, sizeof canonical, info);
  reason[0] = '\0';
  ConfigReadLock();
  int r = rating_check(canonical, user_type, reason);
  ConfigReadUnlock();
  return r;
}

}  // namespace ostrel
