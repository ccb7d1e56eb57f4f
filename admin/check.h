// The configuration check: reads the configuration files of a drive root
// (Velmor/Ostrel/sg) with the parsers the daemons use, and starts nothing.
// Each problem is one line "FILE:LINE: message" (line 0 for the file as a
// whole), a warning "FILE:LINE: warning: message"; the last line gives the
// count of problems, which warnings are not.
#pragma once

#include <string>
#include <vector>

namespace ostrel {

struct CheckProblem {
  std::string file;  // the file's name within the folder
  int line = 0;
  std::string message;
  bool warning = false;  // printed, but the configuration still passes
};

// The problems found under the drive root root (a Linux path, "" for "/").
// starting: the base names of the programs about to be started, which
// may need files that are otherwise optional.
std::vector<CheckProblem> check_config_dir(const std::string& root, const std::vector<std::string>& starting = {});

// "ostrelcheck [-p PROGRAM]... [ROOT]": prints the problems and the count; 0 when there is
// none (warnings or not), 1 otherwise, 2 for a bad command line.
int check_main(int argc, char** argv);

// "ostrelcheck -rules [options] DIR [REQUEST...]": the rules of DIR as the
// control daemon makes them and the answers to the requests given.
int check_rules_main(int argc, char** argv);

}  // namespace ostrel
