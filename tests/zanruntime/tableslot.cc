// What any local user's program can do to the runtime's shared process
// table, run as another user than the drive root's owner: opens the table's
// section through the kernel service's broker, as such a program does, and
// fills a free slot with a record of its choice; with COUNT, COUNT free
// slots for PID and the pids after it.
//   zantableslot PID PGROUP RAISE FLAGS UID [COUNT]
// Prints "slot N" (the first slot it filled) or "err CODE". Or asks the
// kernel service to hold PID in group PGROUP, and prints the answer:
//   zantableslot group PID PGROUP
// Prints "group STATUS". Or writes PGROUP into the records of PID:
//   zantableslot regroup PID PGROUP
// Prints "regroup N" (the records it changed).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
#include "platform/base/error.h"
#include "platform/sync/section.h"

int main(int argc, char** argv) {
  using namespace ostrel;
  using namespace ostrel::zan;
  if (argc == 4 && strcmp(argv[1], "group") == 0) {
    printf("group %ld\n", static_cast<long>(KernelSetGroup(static_cast<DWORD>(atoi(argv[2])), atoi(argv[3]))));
    return 0;
  }
  bool regroup = argc == 4 && strcmp(argv[1], "regroup") == 0;
  if (!regroup && argc != 6 && argc != 7) return 2;
  int count = argc == 7 ? atoi(argv[6]) : 1;
  zan::ZanUseKernelBroker();
  HANDLE h = OpenFileMappingA(FILE_MAP_WRITE, FALSE, kSharedMemoryName);
  auto* s = h ? static_cast<_SHARED_MEMORY*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
  if (!s) {
    printf("err %u\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  if (regroup) {
    int changed = 0;
    for (_PROCESS_TABLE& e : s->ProcessTable)
      if (e.Raise != 0 && e.pid == atoi(argv[2])) {
        e.pgroup = atoi(argv[3]);
        ++changed;
      }
    printf("regroup %d\n", changed);
    return 0;
  }
  int first = -1;
  for (int i = 0, n = 0; i < kProcessSlots && n < count; ++i) {
    _PROCESS_TABLE& e = s->ProcessTable[i];
    if (e.Raise != 0) continue;
    e.pid = atoi(argv[1]) + n++;
    e.pgroup = atoi(argv[2]);
    e.flags = static_cast<uint32_t>(strtoul(argv[4], nullptr, 0));
    e.SecurityInformation = {static_cast<uint32_t>(atoi(argv[5])), 0xFFFFFFFFu, 0, 0, 0xFFFFFFFFu};
    e.ParentOffset = -1;
    e.ZanUmask = 0;
    e.Raise = static_cast<uint32_t>(strtoul(argv[3], nullptr, 0));
    if (s->MaxProcessesUsed < static_cast<uint32_t>(i) + 1) s->MaxProcessesUsed = i + 1;
    // Counted as a taken slot, as the process it names would have been.
    ++s->AttachedProcesses;
    if (first < 0) first = i;
  }
  if (first < 0) printf("err full\n");
  else printf("slot %d\n", first);
  return 0;
}
