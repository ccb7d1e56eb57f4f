// "ostrelctl check -rules": loads a rules folder (gateway.cf, and gwpasswd
// and gwgroup when present) the way the control daemon does, and prints the
// rules made, the messages logged and the scan answer of each request given,
// so that an administrator sees what a rule set does before loading it.
//
//   ostrelctl check -rules [options] DIR [REQUEST...]
//
// A request is one argument in the query-line form without its line feed:
// "Vservice src srcname dst dstname" or "Qservice src srcname dst dstname
// flags user". Options: -forceBRS (mode 230), -forceWarn, -now=SECONDS
// (the clock of the time ranges), -host=NAME (with -fixednames, a name that
// counts as this host), -noforward (no host lookups), -fixednames (names resolve from a
// small fixed table: gw1 192.0.2.1, web.example 203.0.113.1 and .2, the
// network office 198.51.100.0, telnet/smtp/ftp; never a name server, so the
// answers are the same on every machine).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/check.h"
#include "wardhub/describe.h"
#include "wardhub/gwfile.h"
#include "wardhub/scan.h"
#include "wardhub/test_lookups.h"
#include "lib/timespec/timespec.h"
#include "wardhub/users.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

time_t g_now = 0;
time_t fixed_now() { return g_now; }

void print_log(const char* line) { printf("log %s\n", line); }

void print_note(void*, int decision, const char*, const char*, const char*, uint32_t,
                const std::vector<gwr*>& candidates, gwr* rule, const char* tag, int, int) {
  if (decision == -3 || decision == -4) return;  // a query without flags records nothing
  std::string rule_tag = " [default rule]";
  if (rule) {
    rule_tag = rule->number < 0 ? " [rule id " + std::to_string(-rule->number) + "]"
                                : " [rule line " + std::to_string(rule->number) + "]";
  }
  printf("  note %s%s%s (%zu candidates)\n", decision == 0 || decision == -2 ? "allow" : "deny", rule_tag.c_str(),
         tag ? tag : "", candidates.size());
}

bool read_file(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

// "a.b.c.d[@e.f.g.h]" into an endpoint; false when the address is not one.
bool endpoint(const std::string& field, const std::string& name, ENDPOINT* e) {
  auto value = [](const std::string& text, uint32_t* out) {
    unsigned a, b, c, d;
    char extra;
    if (sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &extra) != 4 || a > 255 || b > 255 || c > 255 ||
        d > 255)
      return false;
    *out = a << 24 | b << 16 | c << 8 | d;
    return true;
  };
  size_t at = field.find('@');
  e->interface = 0;
  if (at != std::string::npos && !value(field.substr(at + 1), &e->interface)) return false;
  e->name = name;
  return value(field.substr(0, at), &e->address);
}

int usage() {
  fprintf(stderr, "usage: ostrelctl check -rules [-forceBRS] [-forceWarn] [-now=SECONDS] [-host=NAME] [-noforward] "
                  "[-fixednames] DIR [REQUEST...]\n");
  return 2;
}

}  // namespace

int check_rules_main(int argc, char** argv) {
  SCAN_CONTEXT context;
  RULES_OPTIONS options;
  bool fixed_names = false;
  int i = 2;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    std::string arg = argv[i];
    if (arg == "-forceBRS") context.mode = MODE_BASIC;
    else if (arg == "-forceWarn") context.force_warn = true;
    else if (arg.rfind("-now=", 0) == 0) g_now = static_cast<time_t>(strtoll(arg.c_str() + 5, nullptr, 10));
    else if (arg.rfind("-host=", 0) == 0) test_lookups::this_host_names().insert(arg.substr(6));
    else if (arg == "-noforward") options.forward_lookups = false;
    else if (arg == "-fixednames") fixed_names = true;
    else return usage();
  }
  if (i >= argc) return usage();
  std::string dir = argv[i++];

  wh_log_set_sink(print_log);
  if (fixed_names) wh_set_lookups(&test_lookups::table());
  if (g_now) timespec_set_clock(fixed_now);

  USERDB users;
  std::string text;
  if (read_file(dir + "/gwpasswd", &text)) {
    users.users_loaded = true;
    pwfile_parse(&users, text.data(), text.size());
  }
  if (read_file(dir + "/gwgroup", &text)) {
    users.groups_loaded = true;
    gpfile_parse(&users, text.data(), text.size());
  }
  link_users_groups(&users);

  RULESET rules;
  if (!read_file(dir + "/gateway.cf", &text)) {
    fprintf(stderr, "ostrelctl check: cannot read %s/gateway.cf\n", dir.c_str());
    return 1;
  }
  RULES_PARSE parse = gwfile_parse(&rules, users.users_loaded ? &users : nullptr, text.data(), text.size(), options);
  for (const gwr* rule : rules.all) printf("rule %s\n", describe_rule(rule).c_str());
  printf("parse %d%s\n", parse.result, parse.warned ? " warned" : "");

  context.rules = &rules;
  context.users = &users;
  context.hooks.note_access = print_note;
  for (; i < argc; ++i) {
    std::string request = argv[i];
    std::istringstream fields(request.size() > 1 ? request.substr(1) : "");
    std::string service, src, src_name, dst, dst_name, flags, user;
    fields >> service >> src >> src_name >> dst >> dst_name >> flags >> user;
    SCAN_REQUEST r;
    r.service = service;
    r.source_text = src;
    r.destination_text = dst;
    r.id = 70000;
    r.user = user;
    bool query = request[0] == 'Q';
    if ((request[0] != 'V' && !query) || dst_name.empty() || !endpoint(src, src_name, &r.source) ||
        !endpoint(dst, dst_name, &r.destination)) {
      printf("%s -> bad request\n", request.c_str());
      continue;
    }
    if (query) {
      bool recording = !flags.empty() && flags != "0";
      r.deny_decision = recording ? -1 : -3;
      r.allow_decision = recording ? -2 : -4;
    }
    printf("%s\n", request.c_str());
    std::string answer = rule_scan(context, r, query);
    printf("  answer %s\n", answer.c_str());
  }
  wh_log_set_sink(nullptr);
  return 0;
}

}  // namespace ostrel
