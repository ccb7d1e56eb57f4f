// The ntaccounts tool over the account stand-in's store.
#include "platform/tools/ntaccounts.h"

#include <crypt.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/security/netapi.h"
#include "platform/security/security.h"
#include "platform/base/system.h"
#include "platform/base/usage.h"

namespace ostrel {
namespace {

constexpr size_t kMaxDomain = MAX_COMPUTERNAME_LENGTH;
constexpr size_t kMaxUser = 20;
constexpr size_t kMaxGroup = 256;
constexpr size_t kMaxPassword = 256;

void print_usage(FILE* out) {
  fprintf(out,
          "usage: ntaccounts member DOMAIN\n"
          "       ntaccounts workgroup NAME\n"
          "       ntaccounts domain NAME CONTROLLER [--down]\n"
          "       ntaccounts trust NAME\n"
          "       ntaccounts user DOMAIN NAME          (password: first line of standard input)\n"
          "       ntaccounts group DOMAIN GROUP [USER...]\n"
          "       ntaccounts list\n");
}

int usage() {
  print_usage(stderr);
  return 2;
}

int fail(const std::string& message) {
  fprintf(stderr, "ntaccounts: %s\n", message.c_str());
  return 1;
}

// A domain, workgroup or controller name, upper-cased into *out.
bool domain_name(const char* text, std::string* out) {
  out->clear();
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 127 || strchr("\\/:*?\"<>|,", c)) return false;
    out->push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c));
  }
  return !out->empty() && out->size() <= kMaxDomain;
}

// An account or group name: no control character and none of the
// characters that account names exclude.
bool account_name(const char* text, size_t max) {
  size_t n = strlen(text);
  if (n == 0 || n > max || text[0] == ' ' || text[n - 1] == ' ') return false;
  for (const char* p = text; *p; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c < ' ' || c == 127 || strchr("\"/\\[]:;|=,+*?<>@", c)) return false;
  }
  return true;
}

// The first line of standard input, without its line end.
bool read_password(std::string* out) {
  out->clear();
  int c;
  bool any = false;
  while ((c = getchar()) != EOF) {
    any = true;
    if (c == '\n') break;
    if (out->size() > kMaxPassword) continue;  // reported below; the rest is not kept
    out->push_back(static_cast<char>(c));
  }
  if (!out->empty() && out->back() == '\r') out->pop_back();
  return any;
}

// A yescrypt hash of the password; "" when none could be made.
std::string hash_of(const std::string& password) {
  char* setting = crypt_gensalt_ra("$y$", 0, nullptr, 0);
  if (!setting) return "";
  void* data = nullptr;
  int size = 0;
  const char* out = crypt_ra(password.c_str(), setting, &data, &size);
  std::string hash = out && out[0] != '*' ? out : "";
  if (data) explicit_bzero(data, static_cast<size_t>(size));
  free(data);
  free(setting);
  return hash;
}

// The domain an account or group of DOMAIN belongs to: this computer's
// name or a domain of the store; "" when there is none.
std::string account_domain(const NetAccountStore& s, const std::string& domain, const std::string& computer) {
  if (netapi_same_name(domain, computer)) return computer;
  const NetDomain* d = netapi_find_domain(s, domain);
  return d ? d->name : "";
}

std::vector<DWORD> domain_sid(const NetAccountStore& s, const std::string& domain, const std::string& computer) {
  if (netapi_same_name(domain, computer)) return computer_domain_authorities();
  const NetDomain* d = netapi_find_domain(s, domain);
  return d ? d->sid : std::vector<DWORD>();
}

std::string account_sid(const NetAccountStore& s, const std::string& domain, DWORD rid, const std::string& computer) {
  std::vector<DWORD> subs = domain_sid(s, domain, computer);
  subs.push_back(rid);
  return netapi_sid_text(subs);
}

int list() {
  NetAccountStore s;
  if (!netapi_store_read(&s)) return fail("cannot read the account store");
  std::string computer = netapi_computer_name();
  if (!s.member.empty()) printf("member\t%s\n", s.member.c_str());
  if (!s.workgroup.empty()) printf("workgroup\t%s\n", s.workgroup.c_str());
  for (const NetDomain& d : s.domains)
    printf("domain\t%s\t%s\t%s\t%s\n", d.name.c_str(), d.controller.c_str(), d.up ? "up" : "down",
           netapi_sid_text(d.sid).c_str());
  for (const std::string& t : s.trusts) printf("trust\t%s\n", t.c_str());
  for (const NetAccount& a : s.accounts)
    printf("user\t%s\t%s\t%s\n", a.domain.c_str(), a.name.c_str(), account_sid(s, a.domain, a.rid, computer).c_str());
  for (const NetGroup& g : s.groups) {
    if (g.domain.empty()) {
      printf("localgroup\t%s\t%s\n", g.name.c_str(), account_sid(s, computer, g.rid, computer).c_str());
      continue;
    }
    std::string members;
    for (const std::string& m : g.members) members += (members.empty() ? "" : ",") + m;
    printf("group\t%s\t%s\t%s\t%s\n", g.domain.c_str(), g.name.c_str(),
           account_sid(s, g.domain, g.rid, computer).c_str(), members.c_str());
  }
  return 0;
}

}  // namespace

int ntaccounts_main(int argc, char** argv) {
  if (answer_version(argc, argv)) return 0;
  if (help_asked(argc, argv)) {
    print_usage(stdout);
    return 0;
  }
  if (argc < 2) return usage();
  std::string command = argv[1];
  int n = argc - 2;
  char** a = argv + 2;
  std::string computer = netapi_computer_name();
  std::string error;
  auto change = [&](auto edit) {
    bool ok = netapi_store_change([&](NetAccountStore* s) { return edit(s); });
    if (ok) return 0;
    return fail(error.empty() ? "cannot update the account store" : error);
  };

  if (command == "list") return n == 0 ? list() : usage();

  if (command == "member" || command == "workgroup" || command == "trust") {
    if (n != 1) return usage();
    std::string name;
    if (!domain_name(a[0], &name)) return fail("not a valid domain or workgroup name: " + std::string(a[0]));
    return change([&](NetAccountStore* s) {
      if (command == "member") {
        s->member = name;
        s->workgroup.clear();
      } else if (command == "workgroup") {
        s->workgroup = name;
        s->member.clear();
      } else {
        for (const std::string& t : s->trusts)
          if (netapi_same_name(t, name)) return true;
        s->trusts.push_back(name);
      }
      return true;
    });
  }

  if (command == "domain") {
    bool down = n == 3 && strcmp(a[2], "--down") == 0;
    if (n != 2 && !down) return usage();
    std::string name, controller;
    if (!domain_name(a[0], &name)) return fail("not a valid domain name: " + std::string(a[0]));
    if (!domain_name(a[1], &controller)) return fail("not a valid controller name: " + std::string(a[1]));
    if (netapi_same_name(name, computer)) return fail("the domain " + name + " is this computer's name");
    return change([&](NetAccountStore* s) {
      for (NetDomain& d : s->domains) {
        if (!netapi_same_name(d.name, name)) continue;
        d.controller = controller;
        d.up = !down;
        return true;
      }
      s->domains.push_back({name, controller, !down, {}});  // its SID is drawn when written
      return true;
    });
  }

  if (command == "user") {
    if (n != 2) return usage();
    std::string domain;
    if (!domain_name(a[0], &domain)) return fail("not a valid domain name: " + std::string(a[0]));
    if (!account_name(a[1], kMaxUser)) return fail("not a valid account name: " + std::string(a[1]));
    std::string password;
    if (!read_password(&password)) return fail("no password on standard input");
    if (password.size() > kMaxPassword) {
      explicit_bzero(password.data(), password.size());
      return fail("the password is longer than 256 characters");
    }
    std::string hash = hash_of(password);
    explicit_bzero(password.data(), password.size());
    if (hash.empty()) return fail("cannot hash the password");
    std::string user = a[1];
    return change([&](NetAccountStore* s) {
      std::string d = account_domain(*s, domain, computer);
      if (d.empty()) {
        error = "no domain " + domain + " (add it with: ntaccounts domain " + domain + " CONTROLLER)";
        return false;
      }
      for (NetAccount& acct : s->accounts) {
        if (!netapi_same_name(acct.domain, d) || !netapi_same_name(acct.name, user)) continue;
        acct.hash = hash;
        return true;
      }
      s->accounts.push_back({d, user, netapi_next_rid(*s, d), hash});
      return true;
    });
  }

  if (command == "group") {
    if (n < 2) return usage();
    std::string domain;
    if (!domain_name(a[0], &domain)) return fail("not a valid domain name: " + std::string(a[0]));
    if (!account_name(a[1], kMaxGroup)) return fail("not a valid group name: " + std::string(a[1]));
    std::string group = a[1];
    return change([&](NetAccountStore* s) {
      std::string d = account_domain(*s, domain, computer);
      if (d.empty()) {
        error = "no domain " + domain;
        return false;
      }
      std::vector<std::string> members;
      for (int i = 2; i < n; ++i) {
        const NetAccount* acct = netapi_find_account(*s, d, a[i]);
        if (!acct) {
          error = "no account " + std::string(a[i]) + " in " + d;
          return false;
        }
        bool seen = false;
        for (const std::string& m : members) seen = seen || netapi_same_name(m, acct->name);
        if (!seen) members.push_back(acct->name);
      }
      for (NetGroup& g : s->groups) {
        if (g.domain.empty() || !netapi_same_name(g.domain, d) || !netapi_same_name(g.name, group)) continue;
        g.members = members;
        return true;
      }
      s->groups.push_back({d, group, netapi_next_rid(*s, d), members});
      return true;
    });
  }
  return usage();
}

}  // namespace ostrel
