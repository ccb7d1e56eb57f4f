// A client of the kernel service's broker for events, mutexes, semaphores
// and sections, run as another user than the drive root's owner: opens
// objects by name (which such a process does through the broker) and makes
// calls on them, one line each.
//   zanbrokered STEP...
// Steps: "open TYPE NAME ACCESS" (TYPE event, mutex, semaphore or section;
// ACCESS a number): "ok" or "err CODE"; the calls below act on the object
// opened last. "wait MS" (-1: without end): "wait RESULT" or "err CODE";
// "set", "reset", "pulse", "release": "ok" or "err CODE"; "post N": "ok
// PREVIOUS" or "err CODE"; "close I" closes the I-th object opened: "ok";
// "hold": "held", then it waits to be ended; "exit": ends at once, without
// releasing or closing anything.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"

namespace {

using namespace ostrel;

HANDLE open_object(const std::string& type, const char* name, DWORD access) {
  if (type == "event") return OpenEventA(access, FALSE, name);
  if (type == "mutex") return OpenMutexA(access, FALSE, name);
  if (type == "semaphore") return OpenSemaphoreA(access, FALSE, name);
  if (type == "section") return OpenFileMappingA(access, FALSE, name);
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

void result(BOOL ok) {
  if (ok) printf("ok\n");
  else printf("err %u\n", static_cast<unsigned>(GetLastError()));
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  zan::ZanUseKernelBroker();
  std::vector<HANDLE> opened;
  HANDLE last = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string step = argv[i];
    bool has_arg = i + 1 < argc;
    if (step == "open" && i + 3 < argc) {
      last = open_object(argv[i + 1], argv[i + 2], static_cast<DWORD>(strtoul(argv[i + 3], nullptr, 0)));
      i += 3;
      opened.push_back(last);
      result(last != nullptr);
    } else if (step == "wait" && has_arg) {
      long ms = strtol(argv[++i], nullptr, 10);
      DWORD rc = WaitForSingleObject(last, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
      if (rc == WAIT_FAILED) printf("err %u\n", static_cast<unsigned>(GetLastError()));
      else printf("wait %u\n", static_cast<unsigned>(rc));
    } else if (step == "set") {
      result(SetEvent(last));
    } else if (step == "reset") {
      result(ResetEvent(last));
    } else if (step == "pulse") {
      result(PulseEvent(last));
    } else if (step == "release") {
      result(ReleaseMutex(last));
    } else if (step == "post" && has_arg) {
      LONG previous = -1;
      if (ReleaseSemaphore(last, strtol(argv[++i], nullptr, 10), &previous)) printf("ok %ld\n", static_cast<long>(previous));
      else printf("err %u\n", static_cast<unsigned>(GetLastError()));
    } else if (step == "close" && has_arg) {
      size_t index = strtoul(argv[++i], nullptr, 10);
      result(index < opened.size() && CloseHandle(opened[index]));
    } else if (step == "hold") {
      printf("held\n");
      for (;;) pause();
    } else if (step == "exit") {
      _exit(0);
    } else {
      printf("err %u\n", static_cast<unsigned>(ERROR_INVALID_PARAMETER));
      return 2;
    }
  }
  return 0;
}
