// A client of the kernel service's broker, run as another user than the
// drive root's owner: opens a section by name through the broker, prints
// what it holds, and tries what a hostile holder could do with what it got.
//   zansharedsection NAME r|w [write TEXT] [hold]
// Lines: "ok TEXT" (the section's first bytes) or "err CODE" (the open's
// last error); then, for a section it got, "truncate E", "grow E" (the
// errno name, or "done" when the size changed), "lock E" (an exclusive lock
// held on the memory file), and "table E" for an open of the owner's object
// folder (root's: the drive root is root's). "held" once everything is done when asked to hold, after which it
// waits to be ended.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/sync/section.h"

namespace {

std::string outcome(int rc) {
  if (rc == 0) return "done";
  return errno == EPERM ? "EPERM" : errno == EACCES ? "EACCES" : errno == EINVAL ? "EINVAL" : std::to_string(errno);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel;
  if (argc < 3) return 2;
  bool write = std::string(argv[2]) == "w";
  std::string text;
  bool hold = false;
  for (int i = 3; i < argc; ++i) {
    if (std::string(argv[i]) == "write" && i + 1 < argc) text = argv[++i];
    else if (std::string(argv[i]) == "hold") hold = true;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  zan::ZanUseKernelBroker();
  HANDLE h = OpenFileMappingA(write ? FILE_MAP_WRITE : FILE_MAP_READ, FALSE, argv[1]);
  if (!h) {
    printf("err %u\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  auto* view = static_cast<char*>(MapViewOfFile(h, write ? FILE_MAP_WRITE : FILE_MAP_READ, 0, 0, 0));
  if (!view) {
    printf("err %u\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  printf("ok %.64s\n", view);
  if (!text.empty()) memcpy(view, text.c_str(), text.size() + 1);
  HandleInfo info;
  if (!handle_lookup(h, &info) || info.fd < 0) return 3;
  struct stat st;
  fstat(info.fd, &st);
  printf("truncate %s\n", outcome(ftruncate(info.fd, 0)).c_str());
  printf("grow %s\n", outcome(ftruncate(info.fd, st.st_size * 2)).c_str());
  printf("lock %s\n", outcome(flock(info.fd, LOCK_EX)).c_str());
  int fd = open("/run/ostrel", O_RDONLY | O_DIRECTORY);
  printf("table %s\n", outcome(fd < 0 ? -1 : 0).c_str());
  if (hold) {
    printf("held\n");
    for (;;) pause();
  }
  return 0;
}
