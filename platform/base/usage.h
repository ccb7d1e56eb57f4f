// "--help" and "-h": every program answers either, given as its first
// argument, with its usage on standard output and status 0. The check comes
// first in main, before a file is read, the log is opened or anything is
// started, so asking for help never changes the drive root.
//
// Header-only, so that programs that link nothing of ours (zancc) answer the
// same way.
#pragma once

#include <stdio.h>
#include <string.h>

namespace ostrel {

inline bool help_asked(int argc, char** argv) {
  return argc >= 2 && argv[1] != nullptr && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

// Prints the usage on standard output when help is asked; true when it did,
// and main then returns 0.
inline bool answer_help(int argc, char** argv, const char* usage) {
  if (!help_asked(argc, argv)) return false;
  fputs(usage, stdout);
  fflush(stdout);
  return true;
}

}  // namespace ostrel
