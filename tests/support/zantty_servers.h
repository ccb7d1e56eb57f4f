// Test support: the zantty processes that serve a console, found by their
// command lines ("<dir>/zantty <console id>").
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace ostrel::testing {

inline std::vector<pid_t> zantty_servers_of(pid_t id) {
  std::vector<pid_t> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (struct dirent* e = readdir(d)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string cmdline = read_file("/proc/" + std::string(e->d_name) + "/cmdline");
    std::vector<std::string> args;
    std::stringstream in(cmdline);
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    if (args.size() == 2 && args[0].size() >= 7 && args[0].substr(args[0].size() - 7) == "/zantty" &&
        args[1] == std::to_string(id))
      found.push_back(pid);
  }
  closedir(d);
  return found;
}

}  // namespace ostrel::testing
