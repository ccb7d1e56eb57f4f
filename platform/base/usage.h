// "--help" and "-h": every program answers either, given as its first
// argument, with its usage on standard output and status 0; "--version"
// with its name and the system's version. The check comes first in main,
// before a file is read, the log is opened or anything is started, so
// asking for help or the version never changes the drive root.
//
// Header-only, so that programs that link nothing of ours (zancc) answer the
// same way.
#pragma once

#include <stdio.h>
#include <string.h>

namespace ostrel {

// The system's version (the package's too: packaging/CMakeLists.txt reads
// it from this line).
constexpr const char* kOstrelVersion = "4.0.0";

// Prints "NAME VERSION" when the first argument is "--version" (NAME: the
// base name the program was started by); true when it did, and main then
// returns 0.
inline bool answer_version(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr || strcmp(argv[1], "--version") != 0) return false;
  const char* name = argv[0] != nullptr ? argv[0] : "";
  const char* slash = strrchr(name, '/');
  printf("%s %s\n", slash != nullptr ? slash + 1 : name, kOstrelVersion);
  fflush(stdout);
  return true;
}

inline bool help_asked(int argc, char** argv) {
  return argc >= 2 && argv[1] != nullptr && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0);
}

// Prints the usage on standard output when help is asked, or the version
// (answer_version); true when it did, and main then returns 0.
inline bool answer_help(int argc, char** argv, const char* usage) {
  if (answer_version(argc, argv)) return true;
  if (!help_asked(argc, argv)) return false;
  fputs(usage, stdout);
  fflush(stdout);
  return true;
}

}  // namespace ostrel
