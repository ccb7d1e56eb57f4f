// zancc: builds C and C++ programs over the emulation runtime. It runs the
// system's compiler with the runtime's headers first and, when it links,
// adds the start stub and the runtime's library of the build's library
// directory (the programs name it by its whole path, so they need no run
// path):
//   zancc [--zan-stub=OBJECT] [cc options] FILES... -o OUT
// C++ is chosen when a source file has a C++ suffix or zancc runs as
// zanc++.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/usage.h"

namespace {

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_cxx_source(const std::string& arg) {
  for (const char* suffix : {".cc", ".cpp", ".cxx", ".C", ".c++"})
    if (ends_with(arg, suffix)) return true;
  return false;
}

}  // namespace

constexpr const char* kUsage = "usage: zancc [--zan-stub=OBJECT] [cc options] FILES... -o OUT\n";

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  std::string stub = ZANCC_STUB;
  std::vector<std::string> user;
  bool cxx = ends_with(argv[0], "++");
  bool link = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--zan-stub=", 0) == 0) {
      stub = a.substr(11);
      continue;
    }
    if (a == "-c" || a == "-S" || a == "-E" || a == "-M" || a == "-MM") link = false;
    if (is_cxx_source(a)) cxx = true;
    user.push_back(a);
  }
  if (user.empty()) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<std::string> args = {cxx ? "c++" : "cc", std::string("-I") + ZANCC_INCLUDE};
  // A C call the runtime's headers do not declare would link the C
  // library's, which knows nothing of the runtime's descriptors, processes
  // and signals: an undeclared call is an error, not a guess.
  if (!cxx) args.push_back("-Werror=implicit-function-declaration");
  args.insert(args.end(), user.begin(), user.end());
  if (link) {
    args.push_back(stub);
    args.push_back("-Wl,--wrap=main");
    // Calls bound at the start, once: bound at first use instead, a call
    // that a fork child makes and its parent never did (_exit, exec) is
    // looked up again in every child, through symbol tables the child has
    // not yet mapped.
    args.push_back("-Wl,-z,now");
    args.push_back(std::string("-L") + ZANCC_LIBDIR);
    // The runtime, its socket add-in among it.
    args.push_back("-lzanc");
  }
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  execvp(v[0], v.data());
  perror(v[0]);
  return 127;
}
