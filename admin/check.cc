// The configuration check. The rules and the gateway users and groups go
// through the control daemon's own parsers; what those parsers log while
// they read ("309 Warning in config file (line 4: ...)") becomes a problem
// line of its file. The rule and password files are also checked by owner
// and mode, as a root daemon must not take its access rules from a file that
// another user can change.
#include "admin/check.h"

#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "launcher/farlinkd.h"
#include "lib/auth/auth.h"
#include "lib/daemon/addrmap.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "logging/heraldd/notify.h"
#include "platform/base/paths.h"
#include "proxies/http/http.h"
#include "proxies/http/ratings.h"
#include "platform/process/procinfo.h"
#include "proxies/generic/generic.h"
#include "wardhub/gwfile.h"
#include "wardhub/runner.h"
#include "lib/timespec/timespec.h"
#include "wardhub/users.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

// The files a root daemon takes access rules or secrets from.
const char* const kGuardedFiles[] = {"gateway.cf", "gwpasswd", "gwgroup", "authrule.cf", "skerrowkeys", "fledgels"};

// The file whose parser runs now, and what its messages became.
std::string g_current;
std::vector<CheckProblem>* g_problems = nullptr;

// "NNN Warning in ... file (line N: TEXT)" and "NNN PROGRAM: Line N: TEXT"
// become "FILE:N: TEXT"; any other warning or error line is a problem of the
// file as a whole.
void collect(const char* text) {
  if (g_problems == nullptr) return;
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Numbered messages below 300 say what happened, not what is wrong.
  if (line.size() > 3 && line[0] >= '0' && line[0] <= '2') return;
  CheckProblem p;
  p.file = g_current;
  p.message = line;
  size_t at = line.find("(line ");
  if (at != std::string::npos && line.size() > at + 6 && line.back() == ')') {
    char* end = nullptr;
    long n = strtol(line.c_str() + at + 6, &end, 10);
    if (end != nullptr && end[0] == ':' && end[1] == ' ' && n > 0 && n < 1000000000) {
      p.line = static_cast<int>(n);
      size_t from = static_cast<size_t>(end + 2 - line.c_str());
      p.message = line.substr(from, line.size() - 1 - from);
    }
  }
  // The rules parser's "parse error" names no token; the check adds it.
  if (p.file == "gateway.cf" && p.message == "parse error") {
    std::string token;
    for (char c : gwfile_error_token())
      token += c == '\n' ? std::string("end of line") : isprint(static_cast<unsigned char>(c)) ? std::string(1, c) : "?";
    if (!token.empty()) p.message += " at \"" + token + "\"";
  }
  size_t line_at = line.find(": Line ");
  if (p.line == 0 && line_at != std::string::npos) {
    char* end = nullptr;
    long n = strtol(line.c_str() + line_at + 7, &end, 10);
    if (end != nullptr && end[0] == ':' && end[1] == ' ' && n > 0 && n < 1000000000) {
      p.line = static_cast<int>(n);
      p.message = end + 2;
    }
  }
  g_problems->push_back(p);
}

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The value of "name = value" in config.cf's text ("" when absent).
std::string config_value(const std::string& text, const std::string& name) {
  std::string value;
  for (const std::string& line : lines_of(text)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos || line[0] == '#') continue;
    auto trim = [](const std::string& t) {
      size_t b = t.find_first_not_of(" \t\r"), e = t.find_last_not_of(" \t\r");
      return b == std::string::npos ? std::string() : t.substr(b, e - b + 1);
    };
    if (trim(line.substr(0, eq)) == name) value = trim(line.substr(eq + 1));
  }
  return value;
}

// Whether config.cf's text switches a program off ("PROGRAM = off").
bool switched_off(const std::string& config, const char* program) {
  std::string value = config_value(config, program);
  return !value.empty() && (strchr("0DFNdfn", value[0]) != nullptr || strncasecmp(value.c_str(), "of", 2) == 0);
}

// Who listens on which TCP port: a port named twice is a problem of the
// second place that names it.
struct PortUse {
  std::string file;
  int line;
  std::string who;
};

void use_port(std::map<int, PortUse>* ports, int port, const PortUse& use, std::vector<CheckProblem>* out) {
  auto it = ports->find(port);
  if (it == ports->end()) {
    (*ports)[port] = use;
    return;
  }
  char text[300];
  snprintf(text, sizeof text, "port %d/tcp of %s is also the port of %s (%s:%d)", port, use.who.c_str(),
           it->second.who.c_str(), it->second.file.c_str(), it->second.line);
  out->push_back({use.file, use.line, text});
}

// The file's text; false (with a problem) when it cannot be read.
bool read_text(const std::string& dir, const char* name, std::string* text, std::vector<CheckProblem>* out,
               bool required) {
  std::string path = dir + "/" + name;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT || required)
      out->push_back({name, 0, errno == ENOENT ? "missing" : std::string("cannot read (") + strerror(errno) + ")"});
    return false;
  }
  text->clear();
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(n));
  int error = errno;
  close(fd);
  if (n < 0) {
    out->push_back({name, 0, std::string("cannot read (") + strerror(error) + ")"});
    return false;
  }
  return true;
}

void check_guarded(const std::string& dir, const char* name, std::vector<CheckProblem>* out) {
  struct stat st;
  if (lstat((dir + "/" + name).c_str(), &st) != 0) return;
  char text[160];
  if (S_ISLNK(st.st_mode)) {
    out->push_back({name, 0, "is a symbolic link"});
    return;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    snprintf(text, sizeof text, "writable by group or others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
    out->push_back({name, 0, text});
  }
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    snprintf(text, sizeof text, "owned by user %u, neither root nor this user", static_cast<unsigned>(st.st_uid));
    out->push_back({name, 0, text});
  }
}

// Password fields of traditional DES crypt (13 characters of the crypt
// alphabet, no method prefix): only the first 8 characters of such a
// password count. They still verify; the check asks for a new hash.
void check_password_hashes(const std::string& text, std::vector<CheckProblem>* out) {
  int n = 0;
  for (const std::string& line : lines_of(text)) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t end = line.find(':', colon + 1);
    std::string field = line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);
    if (field.size() != 13 || field.find_first_not_of("./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") !=
                                  std::string::npos)
      continue;
    CheckProblem p{"gwpasswd", n,
                   "the password of " + line.substr(0, colon) +
                       " is a DES hash, of which only the first 8 characters count (set it again with wardkey)"};
    p.warning = true;
    out->push_back(p);
  }
}

void overlong(CFGFILE* file, const char*, void*) {
  if (g_problems != nullptr) g_problems->push_back({g_current, cfgfile_lineno(file), "line too long"});
}

// interfaces.cf or addrmap.cf through the proxies' line parser, into a
// table of its own that is freed again. Both files are optional.
void check_address_file(const char* name, void (*line_parser)(TR_TABLE, const char*, int)) {
  std::string system_path = std::string("/Velmor/Ostrel/sg/") + name;
  CFGFILE* file = cfgfile_open(system_path.c_str(), "r");
  if (file == nullptr) {
    if (errno != ENOENT) g_problems->push_back({name, 0, std::string("cannot read (") + strerror(errno) + ")"});
    return;
  }
  g_current = name;
  TR_TABLE table = {};
  char line[512 + 2];  // as the proxies read these files
  cfgfile_on_overlong(file, overlong, nullptr);
  while (cfgfile_gets(line, sizeof line, file) != nullptr) line_parser(table, line, cfgfile_lineno(file));
  cfgfile_close(file);
  tr_free_table(table);
}

// The folder of this program: the system's programs are beside it (in a
// build and in an installation's lib/ostrel/bin alike).
std::string own_folder() {
  std::string path = process_own_program();
  return path.empty() ? path : path.substr(0, path.rfind('/') + 1);
}

bool is_program(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The start list "programs" that "ostrelctl run -f" reads: every program it
// names must exist, a bare name among the system's programs.
void check_start_list(const std::string& dir, std::vector<CheckProblem>* out) {
  std::string text;
  if (!read_text(dir, "programs", &text, out, false)) return;
  const std::string folder = own_folder();
  int n = 0;
  for (const std::string& line : lines_of(text)) {
    ++n;
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_first_of(" \t\r", b);
    std::string name = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    std::string path = name.find('/') != std::string::npos ? name : folder + name;
    if (!is_program(path)) out->push_back({"programs", n, "no program " + name + " (" + path + ")"});
  }
}

// heraldd's schedule notify.cf: every line names a priority, a transport
// heraldd has and a time range its grammar takes.
void check_schedule(const std::string& dir, std::vector<CheckProblem>* out) {
  std::string text;
  if (!read_text(dir, "notify.cf", &text, out, false)) return;
  // The transports heraldd's dispatch knows.
  static const char* const kTransports[] = {"snmp1", "snmp2", "mail", "page", "audio", "client", "fax"};
  FILE* file = fmemopen(text.data(), text.size(), "r");
  if (file == nullptr) return;
  std::string joined;
  NOTIFY_LINE line;
  long from = 0;
  while (notify_read_line(file, &joined)) {
    // The entry's first physical line: the reader skips blank lines and
    // comments before it.
    size_t at = static_cast<size_t>(from);
    for (;;) {
      size_t b = text.find_first_not_of(" \t\r\f\v", at);
      if (b == std::string::npos || (text[b] != '\n' && text[b] != '#')) break;
      size_t end = text.find('\n', b);
      if (end == std::string::npos) break;
      at = end + 1;
    }
    int n = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<long>(std::min(at, text.size())), '\n'));
    from = ftell(file);
    if (!notify_parse_line(joined.c_str(), &line)) {
      out->push_back({"notify.cf", n, "fewer than four fields (priorities:time:transport:recipient)"});
      continue;
    }
    if (line.priorities == 0)
      out->push_back({"notify.cf", n, "no priority named in \"" + line.priorities_field + "\""});
    bool known = false;
    for (const char* t : kTransports) known = known || line.transport == t;
    if (!known) out->push_back({"notify.cf", n, "unrecognized transport " + line.transport});
    if (!line.timespec.empty() && check_timespec(line.timespec.c_str()) < 0)
      out->push_back({"notify.cf", n, "syntax error in date/time string: " + line.timespec});
    // The client transport runs the program the line names: a system path
    // under the drive root as heraldd maps it (a relative name is taken
    // from heraldd's working folder, which the check cannot know).
    if (line.transport == "client" && (line.recipient.empty() || line.recipient[0] == '/')) {
      std::string path;
      if (line.recipient.empty())
        out->push_back({"notify.cf", n, "the client transport names no program"});
      else if (!map_path_confined(line.recipient, &path))
        out->push_back({"notify.cf", n, "program " + line.recipient + " lies outside the drive root"});
      else if (!is_program(path))
        out->push_back({"notify.cf", n, "no program " + line.recipient + " (" + path + ")"});
    }
  }
  fclose(file);
}

// The programs that rules make wardhub run: a rule that ties a location to
// an Ethernet address has it look the address up with arp.exe and ping.exe,
// and without them the check cannot be made (311, and the rule passes
// unchecked). Each missing program is named once, at the first such rule.
void check_rule_programs(const std::string& root, const RULESET& rules, std::vector<CheckProblem>* out) {
  const gwr* first = nullptr;
  for (const gwr* rule : rules.all) {
    bool ether = (rule->source != nullptr && (rule->source->flags & AD_MACADDR) != 0) ||
                 (rule->destination != nullptr && rule->destination->location != nullptr &&
                  (rule->destination->location->flags & AD_MACADDR) != 0);
    if (!ether) continue;
    // A rule given an id ("#7") has lost its line number.
    if (first == nullptr || (first->number < 0 && rule->number > 0)) first = rule;
    if (first->number > 0) break;
  }
  if (first == nullptr) return;
  for (const char* program : {ARP_PROGRAM, PING_PROGRAM}) {
    if (is_program(root + program)) continue;
    out->push_back({"gateway.cf", first->number > 0 ? first->number : 0,
                    std::string("the rule's Ethernet address is checked with ") + program +
                        ", which is missing or not executable"});
  }
}

// A limit word names a service the rule admits ("telnet", "7/tcp"), a
// service it shuts out ("noftp"), or an option of the proxy of a service
// ("http-allurl"): control daemon and proxies match these by the service's
// name at the word's start. A word that begins with no service name is
// most likely a typo ("htp", "noauht"): the rule then never applies to the
// service meant, or asks for authentication. A warning: the daemon takes
// it, and a site may name services this host does not list.
bool names_service(const std::string& word) {
  static const char* const kProxied[] = {"http", "https", "ftp", "telnet", "gopher", "rlogin", "smtp"};
  for (const char* name : kProxied)
    if (strncasecmp(word.c_str(), name, strlen(name)) == 0) return true;
  // "7/tcp", "53/udp" and the like: a port number and a protocol.
  size_t digits = word.find_first_not_of("0123456789");
  if (digits > 0 && digits != std::string::npos && word[digits] == '/') return true;
  // A name of the services database, whole or before its '/' or '-'.
  std::string name = word.substr(0, word.find_first_of("/-"));
  return !name.empty() && (getservbyname(name.c_str(), "tcp") != nullptr || getservbyname(name.c_str(), "udp") != nullptr);
}

void check_rule_limits(const RULESET& rules, std::vector<CheckProblem>* out) {
  std::vector<const gwdst*> seen;
  for (const gwr* rule : rules.all) {
    const gwdst* d = rule->destination;
    if (d == nullptr || std::find(seen.begin(), seen.end(), d) != seen.end()) continue;
    seen.push_back(d);
    int line = rule->number > 0 ? rule->number : 0;
    if (d->has_timespec && check_timespec(d->timespec.c_str()) < 0)
      out->push_back({"gateway.cf", line, "syntax error in date/time string: " + d->timespec});
    if (d->limits == nullptr) continue;
    for (const std::string& word : d->limits->services) {
      bool negated = word.size() > 2 && strncasecmp(word.c_str(), "no", 2) == 0 && names_service(word.substr(2));
      if (negated || names_service(word)) continue;
      CheckProblem p{"gateway.cf", line, "unknown service or option " + word + " (the rule admits no service by it)"};
      p.warning = true;
      out->push_back(p);
    }
  }
}

// The HTTP proxy's files through its own loaders, in the order it loads
// them; their messages come back by line through the loaders' capture.
void capture_http(int line, const char* message) {
  if (g_problems != nullptr) g_problems->push_back({g_current, line, message});
}

// Whether the HTTP proxy is to run here: config.cf switches it on, or the
// start list "programs" names it. Only then is a missing httpserv a
// problem: a site that runs no HTTP proxy needs none.
bool http_proxy_runs(const std::string& dir, const std::string& config, const std::vector<std::string>& starting) {
  if (!config_value(config, "webwardd").empty()) return !switched_off(config, "webwardd");
  if (std::find(starting.begin(), starting.end(), "webwardd") != starting.end()) return true;
  std::string text;
  std::vector<CheckProblem> ignored;  // the start list's own check names them
  if (!read_text(dir, "programs", &text, &ignored, false)) return false;
  for (const std::string& line : lines_of(text)) {
    size_t b = line.find_first_not_of(" \t\r");
    if (b == std::string::npos || line[b] == '#') continue;
    size_t e = line.find_first_of(" \t\r", b);
    std::string name = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (name.substr(name.rfind('/') + 1) == "webwardd") return true;
  }
  return false;
}

void check_http_files(const std::string& dir, const std::string& config, const std::vector<std::string>& starting,
                      std::vector<CheckProblem>* out) {
  struct HttpFile {
    const char* name;
    int (*load)(const char* path, const char* data, size_t length);
    bool required;
  };
  static const HttpFile kFiles[] = {
      {"httpserv", [](const char* p, const char* d, size_t n) { HTTP_SERV t; return LoadServ(p, d, n, &t); }, true},
      {"httpexts", [](const char* p, const char* d, size_t n) { HTTP_EXTS t; return LoadExts(p, d, n, &t); }, false},
      {"httpproxies",
       [](const char* p, const char* d, size_t n) {
         std::vector<HTTP_PROXY_ENTRY> t;
         return LoadProxies(p, d, n, &t);
       },
       false},
      {"httpmime", [](const char* p, const char* d, size_t n) { HTTP_MIME t; return LoadMime(p, d, n, &t); }, false},
      {"httpcaps", [](const char*, const char* d, size_t n) { return LoadCaps(d, n); }, false},
      {"httprating.db", [](const char*, const char* d, size_t n) { return rating_load(RATING_DB, d, n); }, false},
      {"httprating.tag", [](const char*, const char* d, size_t n) { return rating_load(RATING_TAG, d, n); }, false},
      // Read for each request that needs it; a pass with a URL no line
      // equals names the lines too long to match anything (up to a line
      // "*", which admits every URL and ends the proxy's reading too).
      {"httpurls", [](const char*, const char* d, size_t n) { return UrlListMatch(d, n, "\n") < 0 ? 1 : 0; }, false},
  };
  const bool runs = http_proxy_runs(dir, config, starting);
  rating_reset();
  g_problems = out;
  SetHttpConfigCapture(capture_http);
  for (const HttpFile& f : kFiles) {
    std::string text;
    if (!read_text(dir, f.name, &text, out, f.required && runs)) continue;
    if (text.size() > HTTP_CONFIG_FILE_MAX) {
      out->push_back({f.name, 0, "longer than the proxy reads (" + std::to_string(HTTP_CONFIG_FILE_MAX) + " bytes)"});
      continue;
    }
    g_current = f.name;
    std::string system_path = std::string("/Velmor/Ostrel/sg/") + f.name;
    size_t before = out->size();
    if (f.load(system_path.c_str(), text.data(), text.size()) != 0 && out->size() == before)
      out->push_back({f.name, 0, "the file was refused"});
  }
  SetHttpConfigCapture(nullptr);
  g_problems = nullptr;
}

// authrule.cf through the sequence scheme's reader: every word of a rule's
// list names a scheme of the library or a rule of the file, as the sequence
// otherwise passes it over with a 301 warning at the user's login.
void check_authrule(const std::string& dir, std::vector<CheckProblem>* out) {
  std::string text;
  if (!read_text(dir, "authrule.cf", &text, out, false)) return;
  FILE* file = fmemopen(text.data(), text.size(), "r");
  if (file == nullptr) return;
  std::vector<AUTH_RULE_LINE> rules = auth_seq_parse_rules(file);
  fclose(file);
  auto known = [&](const std::string& name) {
    for (const AUTH_SCHEME_ENTRY* e = auth_schemes; e->name != nullptr; ++e)
      if (strcasecmp(e->name, name.c_str()) == 0) return true;
    for (const AUTH_RULE_LINE& r : rules)
      if (strcasecmp(r.name.c_str(), name.c_str()) == 0) return true;
    return false;
  };
  for (const AUTH_RULE_LINE& rule : rules) {
    if (rule.cut) out->push_back({"authrule.cf", rule.line, "line longer than 511 characters (the rest is not read)"});
    size_t at = rule.list.find_first_not_of(" \t\r");
    if (at == std::string::npos) {
      out->push_back({"authrule.cf", rule.line, "rule " + rule.name + " names no scheme"});
      continue;
    }
    while (at != std::string::npos) {
      size_t end = rule.list.find_first_of(" \t\r", at);
      std::string word = rule.list.substr(at, end == std::string::npos ? std::string::npos : end - at);
      at = end == std::string::npos ? end : rule.list.find_first_not_of(" \t\r", end);
      // The scheme's name: the word up to its first '/' and, of that, the
      // part before ':' (the rest is the scheme's argument).
      std::string name = word.substr(0, std::min(word.find('/'), word.find(':')));
      if (!known(name)) out->push_back({"authrule.cf", rule.line, "unknown scheme or rule " + name});
    }
  }
}

// The config.cf settings the programs read as numbers or switches.
const char* const kIntegerSettings[] = {
    "auth.tacacs.timeout", "burrowd.max_children", "burrowd.timeout", "dgramward.max_sockets",
    "evrelayd.kernel_message_max", "evrelayd.kernel_message_timeout", "evrelayd.logging_sleep_quantum",
    "heraldd.modem_baud", "log.max_disk_space", "query.timeout", "resolver.cache_addr_fail",
    "resolver.cache_name_fail", "resolver.cache_ok", "restartd.delay", "wardhub.traceroute_interval",
    "wardhub.traceroute_max"};
const char* const kSwitchSettings[] = {
    "accept.multi_process_bug_fixed", "evrelayd.shutdown_daily", "farlinkd.debug", "heraldd.startup_traps", "ostrellogd.direct",
    "report_getsockname_failures", "reverse_lookup", "reverse_lookup_allow_mismatch", "stats.log_names",
    "stats.log_wardhub", "streamward.allow_reserved_services", "wardhub.ignore_parse_errors",
    "wardhub.perform_forward_lookups", "wardhub.perform_reverse_lookups", "webwardd.rem_deadips",
    // the daemons' enable switches
    "burrowd", "dgramward", "heraldd", "relaygate", "rulekeeper", "skerrowd", "ostrelslave", "Scrydeck",
    "streamward", "ttywardd", "wardhub", "webwardd"};

bool ends_with(const std::string& text, const char* tail) {
  size_t n = strlen(tail);
  return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

enum class SettingKind { kText, kInteger, kSwitch };

SettingKind setting_kind(const std::string& name) {
  for (const char* s : kIntegerSettings)
    if (strcasecmp(s, name.c_str()) == 0) return SettingKind::kInteger;
  for (const char* s : kSwitchSettings)
    if (strcasecmp(s, name.c_str()) == 0) return SettingKind::kSwitch;
  // Per-service idle times, thread pools, listen queues and restart
  // settings are numbers; RADIUS challenge support a switch.
  if (ends_with(name, ".timeout") || ends_with(name, ".max_idle_threads") ||
      strncasecmp(name.c_str(), "listen_queue.", 13) == 0 || name.find(".csvr.") != std::string::npos)
    return SettingKind::kInteger;
  if (strncasecmp(name.c_str(), "radius.support_challenge.", 25) == 0) return SettingKind::kSwitch;
  return SettingKind::kText;
}

// config.cf's settings: their line (the first place that names them, the
// one the reader keeps), and the lines naming them again.
struct SettingPlace {
  std::string name;
  int line;
  std::vector<int> again;
};
std::vector<SettingPlace>* g_settings = nullptr;
int g_setting_line = 0;

// The reader's messages while config.cf is checked: a duplicate names the
// line that repeats the setting, a refused value the line of the setting.
void collect_config(const char* text) {
  if (g_problems == nullptr) return;
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.size() > 3 && line[0] >= '0' && line[0] <= '2') return;
  // "343 config.cf Warning: TEXT" becomes "TEXT".
  size_t warning = line.find("Warning: ");
  if (warning != std::string::npos) line = line.substr(warning + 9);
  size_t at = line.find("duplicate config variable ");
  if (at != std::string::npos && g_settings != nullptr) {
    std::string name = line.substr(at + 26, line.find(' ', at + 26) - (at + 26));
    for (SettingPlace& s : *g_settings) {
      if (strcasecmp(s.name.c_str(), name.c_str()) != 0 || s.again.empty()) continue;
      g_problems->push_back({"config.cf", s.again.front(), line});
      s.again.erase(s.again.begin());
      return;
    }
  }
  g_problems->push_back({"config.cf", g_setting_line, line});
}

// config.cf through the daemon library's reader and its typed getters: a
// value a program's getter refuses, a setting given twice, a line too long.
void check_config_settings(std::vector<CheckProblem>* out) {
  CFGFILE* file = cfgfile_open(CONFIG_CF_PATH, "r");
  if (file == nullptr) return;
  std::vector<SettingPlace> settings;
  g_problems = out;
  g_current = "config.cf";
  cfgfile_on_overlong(file, overlong, nullptr);
  char line[1024];  // as the reader's cache reads the file
  while (cfgfile_gets(line, sizeof line, file) != nullptr) {
    std::string text = line;
    size_t b = text.find_first_not_of(" \t\r\n\f\v");
    size_t eq = text.find('=');
    if (b == std::string::npos || text[b] == '#' || eq == std::string::npos) continue;
    size_t e = text.find_last_not_of(" \t\r\n\f\v", eq == 0 ? 0 : eq - 1);
    std::string name = e == std::string::npos || e < b ? std::string() : text.substr(b, e - b + 1);
    bool seen = false;
    for (SettingPlace& s : settings) {
      if (strcasecmp(s.name.c_str(), name.c_str()) != 0) continue;
      s.again.push_back(cfgfile_lineno(file));
      seen = true;
    }
    if (!seen) settings.push_back({name, cfgfile_lineno(file), {}});
  }
  cfgfile_close(file);

  g_settings = &settings;
  log_set_sink(collect_config);
  config_cache_drop();
  g_setting_line = 0;
  config_cache_load();
  for (const SettingPlace& s : settings) {
    g_setting_line = s.line;
    SettingKind kind = setting_kind(s.name);
    if (kind == SettingKind::kInteger) config_get_int(s.name.c_str(), 0);
    if (kind == SettingKind::kSwitch) config_get_bool(s.name.c_str(), false);
  }
  log_set_sink(nullptr);
  g_settings = nullptr;
  g_problems = nullptr;
}

}  // namespace

std::vector<CheckProblem> check_config_dir(const std::string& root, const std::vector<std::string>& starting) {
  // Without a list of programs about to start, every program may run.
  auto will_run = [&](const char* name) {
    return starting.empty() || std::find(starting.begin(), starting.end(), name) != starting.end();
  };
  std::vector<CheckProblem> out;
  const std::string dir = root + "/Velmor/Ostrel/sg";
  for (const char* name : kGuardedFiles) check_guarded(dir, name, &out);

  g_problems = &out;
  wh_log_set_sink(collect);
  USERDB users;
  std::string text;
  if (read_text(dir, "gwpasswd", &text, &out, false)) {
    g_current = "gwpasswd";
    users.users_loaded = true;
    pwfile_parse(&users, text.data(), text.size());
    check_password_hashes(text, &out);
  }
  if (read_text(dir, "gwgroup", &text, &out, false)) {
    g_current = "gwgroup";
    users.groups_loaded = true;
    gpfile_parse(&users, text.data(), text.size());
  }
  link_users_groups(&users);
  if (read_text(dir, "gateway.cf", &text, &out, true)) {
    g_current = "gateway.cf";
    size_t before = out.size();
    RULESET rules;
    RULES_OPTIONS options;
    options.forward_lookups = false;  // a check asks no name server
    RULES_PARSE parse =
        gwfile_parse(&rules, users.users_loaded ? &users : nullptr, text.data(), text.size(), options);
    if (parse.result != 0 && out.size() == before) out.push_back({"gateway.cf", 0, "the rules were refused"});
    check_rule_programs(root, rules, &out);
    check_rule_limits(rules, &out);
  }
  // wardhub runs vpn.exe at start and stop; a site without the driver has
  // none, but one that is there must run.
  struct stat vpn;
  if (stat((root + VPN_PROGRAM).c_str(), &vpn) == 0 && (!S_ISREG(vpn.st_mode) || access((root + VPN_PROGRAM).c_str(), X_OK) != 0))
    out.push_back({std::string(VPN_PROGRAM).substr(1), 0, "is not an executable file (wardhub runs it at start)"});
  wh_log_set_sink(nullptr);

  // The generic proxies' services, through their own line parser.
  std::map<int, PortUse> ports;
  log_set_sink(collect);
  if (read_text(dir, "gsp.cf", &text, &out, will_run("streamward") || will_run("dgramward"))) {
    g_current = "gsp.cf";
    int n = 0;
    for (const std::string& line : lines_of(text)) {
      ++n;
      GSP_LINE parsed;
      if (gsp_parse_line("gsp.cf", line.c_str(), n, &parsed) != 1) continue;
      if (parsed.proto == IPPROTO_UDP) continue;
      if (!gsp_port_not_system("gsp.cf", parsed.proto, parsed.port, n)) continue;
      use_port(&ports, parsed.port, {"gsp.cf", n, "streamward"}, &out);
    }
  }
  check_address_file("interfaces.cf", tr_parse_interfaces_line);
  check_address_file("addrmap.cf", tr_parse_addrmap_line);
  log_set_sink(nullptr);
  g_problems = nullptr;

  // The HTTP proxy: 80 and 443 always, and the ports of webwardd.listen.
  std::string config;
  read_text(dir, "config.cf", &config, &out, false);
  std::string listen;
  if (will_run("webwardd")) {
    use_port(&ports, 80, {"config.cf", 0, "webwardd"}, &out);
    use_port(&ports, 443, {"config.cf", 0, "webwardd"}, &out);
    listen = config_value(config, "webwardd.listen");
  }
  for (char& c : listen)
    if (c == ',' || c == '\t') c = ' ';
  size_t at = 0;
  while (at < listen.size()) {
    size_t end = listen.find(' ', at);
    if (end == std::string::npos) end = listen.size();
    std::string word = listen.substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    char* stop = nullptr;
    long port = strtol(word.c_str(), &stop, 10);
    if (*stop != '\0' || port < 1 || port > 65535) {
      out.push_back({"config.cf", 0, "webwardd.listen: bad port " + word});
      continue;
    }
    if (port == 80 || port == 443) continue;
    use_port(&ports, static_cast<int>(port), {"config.cf", 0, "webwardd (webwardd.listen)"}, &out);
  }

  // The HTTP proxy's files, unless config.cf switches it off.
  if (!switched_off(config, "webwardd")) check_http_files(dir, config, starting, &out);
  check_start_list(dir, &out);
  check_schedule(dir, &out);
  check_authrule(dir, &out);
  check_config_settings(&out);

  // The launcher: its services' ports and the programs it starts, unless
  // config.cf switches it off (a site without it).
  bool launcher_off = switched_off(config, "farlinkd") || !will_run("farlinkd");
  for (SERVICE_ENTRY* row = farlinkd_services(); !launcher_off && row->service != nullptr; ++row) {
    if (row->type == SOCK_STREAM)
      use_port(&ports, service_port(row->service, row->protocol, row->port), {"farlinkd", 0, "farlinkd"}, &out);
    struct stat st;
    std::string program = root + row->program;
    if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0)
      out.push_back({std::string(row->program).substr(1), 0,
                     std::string("the launcher's program for ") + row->service +
                         " is missing or not executable (\"farlinkd = off\" in config.cf when the launcher is not used)"});
  }
  return out;
}

int check_main(int argc, char** argv) {
  // "-p PROGRAM": a program about to start (ostrelctl run names them).
  std::vector<std::string> starting;
  int at = 1;
  while (at + 1 < argc && strcmp(argv[at], "-p") == 0) {
    const char* name = argv[at + 1];
    const char* slash = strrchr(name, '/');
    starting.push_back(slash ? slash + 1 : name);
    at += 2;
  }
  if (argc - at > 1 || (at < argc && argv[at][0] == '-')) {
    fprintf(stderr, "usage: ostrelctl check [DIR]\n");
    return 2;
  }
  const bool root_given = at < argc;
  // The drive root given, or this one ("" for "/").
  std::string dir = root_given ? argv[at] : drive_root();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir == "/") dir.clear();
  if (root_given) {
    // The daemons' parsers find their files under the drive root: the one
    // to check becomes this process's.
    setenv("OSTREL_ROOT", dir.empty() ? "/" : dir.c_str(), 1);
    drive_root_reset();
  }
  std::vector<CheckProblem> problems = check_config_dir(dir, starting);
  size_t count = 0;
  for (const CheckProblem& p : problems) {
    printf("%s:%d: %s%s\n", p.file.c_str(), p.line, p.warning ? "warning: " : "", p.message.c_str());
    if (!p.warning) ++count;
  }
  printf("%zu problem%s in %s\n", count, count == 1 ? "" : "s", dir.empty() ? "/" : dir.c_str());
  return count == 0 ? 0 : 1;
}

}  // namespace ostrel
