// Signals between processes and the timed signal services: kill over the
// process table and the targets' remote raise entries, alarm with its timer
// thread, and the interruptible sleep, nap and pause.
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/kernel/zan_shmem.h"
#include "emulation/kernel/zk_interface.h"
#include "emulation/runtime/zan_runtime.h"
#include "emulation/runtime/zan_signal.h"
#include "platform/base/error.h"
#include "platform/base/forklock.h"
#include "platform/base/procstat.h"
#include "platform/net/remote.h"
#include "platform/process/procinfo.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventTerminated = 0x80000BC2;
constexpr DWORD kKilledCode = 0x1000009;

// Effective ids of a table entry: -1 means the real one.
uint32_t effective(uint32_t real, uint32_t eff) { return eff == 0xFFFFFFFFu ? real : eff; }

// The pids of the live slots that match, the caller's own last.
int list_targets(bool (*match)(const _PROCESS_TABLE&, int), int key, int* out) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return 0;
  int n = 0;
  bool self = false;
  for (uint32_t i = 0; i < s->MaxProcessesUsed && i < static_cast<uint32_t>(kProcessSlots); ++i) {
    const _PROCESS_TABLE& e = s->ProcessTable[i];
    if (e.Raise == 0 || !match(e, key)) continue;
    if (e.pid == static_cast<int32_t>(g_pid)) {
      self = true;
    } else {
      out[n++] = e.pid;
    }
  }
  if (self) out[n++] = static_cast<int>(g_pid);
  ZanReleaseSharedMemoryAccess();
  return n;
}

bool in_group(const _PROCESS_TABLE& e, int pgid) { return e.pgroup == pgid; }
bool of_user(const _PROCESS_TABLE& e, int uid) {
  const Process_Security_Information& si = e.SecurityInformation;
  return effective(si.uid, si.euid) == static_cast<uint32_t>(uid);
}

bool is_registered_pid(int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return false;
  bool found = false;
  for (uint32_t i = 0; i < s->MaxProcessesUsed && i < static_cast<uint32_t>(kProcessSlots); ++i)
    if (s->ProcessTable[i].pid == pid && s->ProcessTable[i].Raise != 0 && s->ProcessTable[i].Raise != 1)
      found = true;
  ZanReleaseSharedMemoryAccess();
  return found;
}

// A slot whose process runs a host program (an exec or spawn of one).
bool runs_host_program(int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return false;
  bool found = false;
  for (uint32_t i = 0; i < s->MaxProcessesUsed && i < static_cast<uint32_t>(kProcessSlots); ++i) {
    const _PROCESS_TABLE& e = s->ProcessTable[i];
    if (e.pid == pid && e.Raise == 1 && (e.flags & kFlagHostImage)) found = true;
  }
  ZanReleaseSharedMemoryAccess();
  return found;
}

// The start time of the process that the kernel service registered as pid,
// or 0: none is, or the service does not answer; *group (if given): the
// group the service holds it in. Any program may write the table, so a
// process named by a record there (a member of a group, a process of a
// user) is acted on only when it is this process, held open while its
// start time is compared with this one, and a member of a group only when
// the service holds it in that group.
uint64_t registered_start(int pid, int32_t* group = nullptr) {
  uint64_t start = 0;
  if (KernelRegisteredStart(static_cast<DWORD>(pid), &start, group) != RPC_S_OK) return 0;
  return start;
}

// The host signal of the same name, sent to a process that runs a host
// program; 0 or an error number. registered: the start time the process
// must have (0: any).
int send_host_signal(int pid, int s, uint64_t registered) {
  int host = host_signal_of(s);
  if (host == 0) return ZAN_EINVAL;
  int pin = process_pin_open(pid);
  if (pin < 0) return ZAN_ESRCH;
  int error = 0;
  if (registered != 0 && process_start_time(pid) != registered)
    error = ZAN_ESRCH;
  else if (process_pin_signal(pin, host) != 0)
    error = errno == EPERM ? ZAN_EPERM : ZAN_ESRCH;
  ::close(pin);
  return error;
}

bool slot_prepared(int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return false;
  bool found = false;
  for (uint32_t i = 0; i < s->MaxProcessesUsed && i < static_cast<uint32_t>(kProcessSlots); ++i)
    if (s->ProcessTable[i].pid == pid && s->ProcessTable[i].Raise == 1) found = true;
  ZanReleaseSharedMemoryAccess();
  return found;
}

Process_Security_Information own_ids() {
  Process_Security_Information ids = {};
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAddress();
  if (s && g_slot >= 0) ids = s->ProcessTable[g_slot].SecurityInformation;
  return ids;
}

// Who may signal whom: an emulated root, or a sender whose real or
// effective uid is the target's real or effective uid. An emulated target
// is checked in the table; a native one by the host when it is signalled.
bool may_signal(int pid) {
  _SHARED_MEMORY* s = ZanRequestSharedMemoryAccess();
  if (!s) return true;
  bool allowed = true;
  int slot = -1;
  for (uint32_t i = 0; i < s->MaxProcessesUsed && i < static_cast<uint32_t>(kProcessSlots); ++i)
    if (s->ProcessTable[i].pid == pid && s->ProcessTable[i].Raise != 0) slot = static_cast<int>(i);
  if (slot >= 0) {
    Process_Security_Information me = g_slot >= 0 ? s->ProcessTable[g_slot].SecurityInformation : own_ids();
    const Process_Security_Information& them = s->ProcessTable[slot].SecurityInformation;
    uint32_t my_real = me.uid, my_eff = effective(me.uid, me.euid);
    uint32_t their_real = them.uid, their_eff = effective(them.uid, them.euid);
    allowed = my_eff == 0 || my_real == their_real || my_real == their_eff || my_eff == their_real ||
              my_eff == their_eff;
  }
  ZanReleaseSharedMemoryAccess();
  return allowed;
}

}  // namespace

bool ZanMaySignal(int pid) { return may_signal(pid); }

namespace {

void log_terminated(int pid) { ZAN_LOG_EVENT(kEventTerminated, kLogInt, pid, kLogString, "kill"); }

int set_errno(int e) {
  ZanSetErrno(e);
  return -1;
}

// One target that is not the caller: 0, or -1 with errno; stop says that
// kill returns at once. from_table: the target was taken from the table's
// records, and is signalled only as the process registered under its pid;
// group (not 0): only while the service holds it in that group.
int signal_one(int pid, int s, bool* stop, bool from_table, int group) {
  if (!may_signal(pid)) {
    *stop = true;
    return set_errno(ZAN_EPERM);
  }
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, static_cast<DWORD>(pid));
  if (!process) {
    DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) {
      *stop = true;
      return set_errno(ZAN_EPERM);
    }
    if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_HANDLE || s == 0) {
      *stop = true;
      return set_errno(ZAN_ESRCH);
    }
    ZanSetErrnoFromLastError();
    return -1;
  }
  uint64_t registered = 0;
  if (from_table) {
    // Held open, the process is the registered one while its start time is
    // the service's; a pid given again since reads another.
    int32_t registered_group = 0;
    registered = registered_start(pid, &registered_group);
    if (registered == 0 || process_start_time(pid) != registered || (group != 0 && registered_group != group)) {
      CloseHandle(process);
      ZanSetErrno(ZAN_ESRCH);
      return -1;
    }
  }
  int error = 0;  // set after the handle is closed, which may touch errno
  uint32_t token = s == 0 ? 0 : ZanGetProcessRaiseAddress(pid);
  // A process of the table that runs a host program gets the host signal.
  bool host_program = s != 0 && token == 0 && runs_host_program(pid);
  // A child that a spawn or fork has just started holds a prepared slot
  // until its start-up is complete: the signal waits for its raise routine
  // while it lives, up to ten seconds (a native program never attaches).
  // SIGKILL needs no routine: it ends the process where it is.
  for (int round = 0; s != 0 && s != 9 && !host_program && token == 0 && round < 1000 && slot_prepared(pid);
       ++round) {
    if (WaitForSingleObject(process, 10) == WAIT_OBJECT_0) break;
    token = ZanGetProcessRaiseAddress(pid);
  }
  // The slot may have been given its entry between the last look for it
  // and the look at the prepared slot that ended the wait.
  if (s != 0 && token == 0) token = ZanGetProcessRaiseAddress(pid);
  if (s == 0) {
    // It exists.
  } else if (host_program && s != 9) {
    error = send_host_signal(pid, s, registered);
  } else if (token == 0) {
    // A native process: only SIGKILL reaches it.
    if (s == 9 && TerminateProcess(process, kKilledCode)) {
      log_terminated(pid);
    } else {
      error = ZAN_ESRCH;
    }
  } else {
    HANDLE thread = CreateRemoteThread(process, nullptr, 0, token, reinterpret_cast<void*>(static_cast<intptr_t>(s)),
                                       0, nullptr);
    if (!thread) {
      error = ZanWinErrToPosixCode(GetLastError());
    } else {
      CloseHandle(thread);
      if (s == 9) {
        // The target's own dispatcher ends it; this only makes sure.
        int w = ZanWaitForMultipleHandles(500, 1, process);
        if (w == -2) {
          TerminateProcess(process, kKilledCode);
          log_terminated(pid);
        } else if (w == -1) {
          error = ZAN_ESRCH;
        }
      }
    }
  }
  CloseHandle(process);
  if (error == 0) return 0;
  ZanSetErrno(error);
  return -1;
}

// Alarm state: the time-out the timer thread waits for (-1 none), the
// event that restarts its wait, when the alarm was set and for how long.
volatile LONG g_alarm_ms = -1;
HANDLE g_alarm_event OSTREL_FORK_STATE = nullptr;
HANDLE g_alarm_thread OSTREL_FORK_STATE = nullptr;
time_t g_alarm_start = 0;
unsigned g_alarm_requested = 0;

unsigned long alarm_thread(void*) {
  for (;;) {
    ResetEvent(g_alarm_event);
    LONG ms = g_alarm_ms;
    DWORD result = WaitForSingleObject(g_alarm_event, ms < 0 ? INFINITE : static_cast<DWORD>(ms));
    if (result == WAIT_TIMEOUT && g_alarm_ms >= 0) {
      g_alarm_ms = -1;
      ZanRaiseInNewThread(14);
    }
  }
}

}  // namespace

// A fork child has no alarm (its timer thread was the parent's): the
// next alarm starts a thread of its own.
void ZanResetAlarm() {
  g_alarm_ms = -1;
  if (g_alarm_event) CloseHandle(g_alarm_event);
  if (g_alarm_thread) CloseHandle(g_alarm_thread);
  g_alarm_event = nullptr;
  g_alarm_thread = nullptr;
}

}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

}  // extern "C"

namespace {

// Signals each target; the caller itself through raise. from_table: the
// targets are the table's, group: the group they were taken as members of
// (see signal_one).
int signal_targets(const int* targets, int n, int s, bool from_table, int group = 0) {
  int result = 0;
  for (int i = 0; i < n; ++i) {
    if (targets[i] == static_cast<int>(g_pid)) {
      if (s != 0) zan_raise(s);
      continue;
    }
    bool stop = false;
    if (signal_one(targets[i], s, &stop, from_table, group) != 0) {
      result = -1;
      if (stop) return -1;
    }
  }
  return result;
}

// Every member of a process group.
int signal_group(int group, int s) {
  int targets[kProcessSlots];
  int n = list_targets(in_group, group, targets);
  if (n == 0) {
    // A process outside the table is the only member of its own group.
    if (group > 1 && !is_registered_pid(group)) {
      targets[n++] = group;
      return signal_targets(targets, n, s, false);
    }
    return set_errno(ZAN_ESRCH);
  }
  return signal_targets(targets, n, s, true, group);
}

}  // namespace

extern "C" {

int zan_kill(int pid, int s) {
  if (s < 0 || s >= kSignals) return set_errno(ZAN_EINVAL);
  if (pid < -1) return signal_group(-pid, s);
  int targets[kProcessSlots];
  int n = 0;
  if (pid > 0) {
    targets[n++] = pid;
    return signal_targets(targets, n, s, false);
  } else if (pid == 0) {
    // The caller's own group as the service holds it, as its own record in
    // the table is anyone's to write too; the record's without the service.
    int32_t group = 0;
    if (registered_start(static_cast<int>(g_pid), &group) == 0 || group == 0) {
      _SHARED_MEMORY* shared = ZanRequestSharedMemoryAddress();
      group = shared && g_slot >= 0 ? shared->ProcessTable[g_slot].pgroup : static_cast<int>(g_pid);
    }
    n = list_targets(in_group, group, targets);
    if (n == 0) return set_errno(ZAN_ESRCH);
    return signal_targets(targets, n, s, true, group);
  } else {
    Process_Security_Information me = own_ids();
    n = list_targets(of_user, static_cast<int>(effective(me.uid, me.euid)), targets);
  }
  if (n == 0) return set_errno(ZAN_ESRCH);
  return signal_targets(targets, n, s, true);
}

// killpg(0) is the caller's own group; any other group is named whole, so
// group 1 is that group, never "every process" as kill(-1) would be.
int zan_killpg(int group, int s) {
  if (group < 0) return set_errno(ZAN_EINVAL);
  if (s < 0 || s >= kSignals) return set_errno(ZAN_EINVAL);
  if (group == 0) return zan_kill(0, s);
  return signal_group(group, s);
}

unsigned zan_alarm(unsigned seconds) {
  unsigned left = 0;
  bool pending = g_alarm_ms >= 0;
  if (pending) {
    time_t elapsed = time(nullptr) - g_alarm_start;
    left = elapsed >= static_cast<time_t>(g_alarm_requested) ? 0 : g_alarm_requested - static_cast<unsigned>(elapsed);
    if (seconds == 0) {
      g_alarm_ms = -1;
      SetEvent(g_alarm_event);
      return left;
    }
  } else if (seconds == 0) {
    return 0;
  }
  g_alarm_start = time(nullptr);
  g_alarm_requested = seconds;
  unsigned long long ms = static_cast<unsigned long long>(seconds) * 1000ull;
  g_alarm_ms = ms > 0x7FFFFFFEull ? 0x7FFFFFFE : static_cast<LONG>(ms);
  if (!g_alarm_event) g_alarm_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetEvent(g_alarm_event);
  if (!g_alarm_thread) g_alarm_thread = ZanCreateThread(nullptr, 0, alarm_thread, nullptr, 0, nullptr);
  return left;
}

unsigned zan_sleep(unsigned seconds) {
  time_t start = time(nullptr);
  unsigned long long ms = static_cast<unsigned long long>(seconds) * 1000ull;
  if (ZanWaitForMultipleHandles(ms >= INFINITE ? INFINITE - 1 : static_cast<unsigned long>(ms), 0) == -2) return 0;
  ZanSetErrno(ZAN_EINTR);
  time_t elapsed = time(nullptr) - start;
  return elapsed >= static_cast<time_t>(seconds) ? 0 : seconds - static_cast<unsigned>(elapsed);
}

int zan_nap(int milliseconds) {
  if (milliseconds < 0) return set_errno(ZAN_EINVAL);
  time_t start = time(nullptr);
  if (ZanWaitForMultipleHandles(static_cast<unsigned long>(milliseconds), 0) == -2) return 0;
  ZanSetErrno(ZAN_EINTR);
  long left = milliseconds - 1000L * static_cast<long>(time(nullptr) - start);
  return left < 0 ? 0 : static_cast<int>(left);
}

int zan_pause(void) {
  ZanWaitForMultipleHandles(INFINITE, 1, ZanRestartEvent());
  ZanSetErrno(ZAN_EINTR);
  return -1;
}

}  // extern "C"
