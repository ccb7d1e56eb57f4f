// A C++ program over the runtime: the standard library's containers and
// streams on the runtime's malloc, and the runtime's names through the C++
// headers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

void at_end() { std::cout << "handler" << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> words(argv, argv + argc);
  auto owned = std::make_unique<std::string>(std::strerror(ECONNREFUSED));
  std::cout << *owned << " " << ECONNREFUSED << " " << words.size() << std::endl;
  std::atexit(at_end);
  std::exit(argc > 1 ? std::atoi(argv[1]) : 0);
}
