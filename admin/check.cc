// The configuration check. The rules and the gateway users and groups go
// through the control daemon's own parsers; what those parsers log while
// they read ("309 Warning in config file (line 4: ...)") becomes a problem
// line of its file. The rule and password files are also checked by owner
// and mode, as a root daemon must not take its access rules from a file that
// another user can change.
#include "admin/check.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "wardhub/gwfile.h"
#include "wardhub/users.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

// The files a root daemon takes access rules or secrets from.
const char* const kGuardedFiles[] = {"gateway.cf", "gwpasswd", "gwgroup", "authrule.cf", "skerrowkeys", "fledgels"};

// The file whose parser runs now, and what its messages became.
std::string g_current;
std::vector<CheckProblem>* g_problems = nullptr;

// "NNN Warning in ... file (line N: TEXT)" becomes "FILE:N: TEXT"; any other
// warning or error line is a problem of the file as a whole.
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
  g_problems->push_back(p);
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

}  // namespace

std::vector<CheckProblem> check_config_dir(const std::string& dir) {
  std::vector<CheckProblem> out;
  for (const char* name : kGuardedFiles) check_guarded(dir, name, &out);

  g_problems = &out;
  wh_log_set_sink(collect);
  USERDB users;
  std::string text;
  if (read_text(dir, "gwpasswd", &text, &out, false)) {
    g_current = "gwpasswd";
    users.users_loaded = true;
    pwfile_parse(&users, text.data(), text.size());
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
  }
  wh_log_set_sink(nullptr);
  g_problems = nullptr;

  std::string unused;
  read_text(dir, "gsp.cf", &unused, &out, true);
  return out;
}

int check_main(int argc, char** argv) {
  if (argc > 2) {
    fprintf(stderr, "usage: ostrelctl check [DIR]\n");
    return 2;
  }
  std::string dir = argc == 2 ? argv[1] : map_path("/Velmor/Ostrel/sg");
  std::vector<CheckProblem> problems = check_config_dir(dir);
  for (const CheckProblem& p : problems) printf("%s:%d: %s\n", p.file.c_str(), p.line, p.message.c_str());
  printf("%zu problem%s in %s\n", problems.size(), problems.size() == 1 ? "" : "s", dir.c_str());
  return problems.empty() ? 0 : 1;
}

}  // namespace ostrel
