// Control events in the console server: the close of the console ends its
// programs with terminate, hang-up, quit and kill, a second apart and then
// two; log-off and shutdown kill them at once. Every escalation runs under
// the control lock (a mutex, re-entrant for its owner), so two of them run
// one after the other: a terminal hang-up that both a client (forwarding
// its SIGHUP) and zantty itself report escalates twice, and the second
// finds nobody left.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "emulation/console/zt_line.h"
#include "emulation/console/zt_server.h"
#include "platform/console/console.h"
#include "platform/console/console_events.h"
#include "platform/net/remote.h"
#include "platform/process/procinfo.h"
#include "platform/process/thread.h"
#include "platform/security/station.h"
#include "platform/sync/sync.h"

namespace ostrel::zantty {
namespace {

HANDLE g_control_lock = nullptr;

constexpr int kSigHup = 1;
constexpr int kSigInt = 2;
constexpr int kSigQuit = 3;
constexpr int kSigKill = 9;
constexpr int kSigTerm = 15;

bool take_control_lock() { return WaitForSingleObject(g_control_lock, kControlLockWaitMs) == WAIT_OBJECT_0; }

// The interrupt and quit keys reach the whole foreground job, as on a
// terminal: the host programs in the terminal's foreground process group
// (those a registered program started) get the host signal; the
// registered processes have theirs through their signal routines, and
// zantty is no one's job.
void signal_foreground_hosts(int host_signal, const std::vector<pid_t>& registered) {
  int group = console_foreground_group();
  if (group <= 0) return;
  for (pid_t pid : process_group_members(group)) {
    if (pid == getpid() || std::find(registered.begin(), registered.end(), pid) != registered.end()) continue;
    int pin = process_pin_open(pid);
    if (pin < 0) continue;
    process_pin_signal(pin, host_signal);
    close(pin);
  }
}

}  // namespace

bool control_init() {
  g_control_lock = CreateMutexA(nullptr, FALSE, nullptr);
  return g_control_lock != nullptr;
}

bool accepts_control_event(DWORD event) {
  if (event != CTRL_LOGOFF_EVENT) return true;
  USEROBJECTFLAGS flags;
  DWORD needed = 0;
  HWINSTA station = GetProcessWindowStation();
  if (!station || !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

void deliver_signal(int s) {
  // The host programs of the job are signalled first: a terminal signals
  // the whole group at once, so a host shell waiting for a registered
  // program must have its signal before that program can end.
  if (s == kSigInt || s == kSigQuit) {
    std::vector<pid_t> registered;
    process_list().for_each([&registered](const ClientProcess& p) { registered.push_back(static_cast<pid_t>(p.pid)); });
    signal_foreground_hosts(s == kSigInt ? SIGINT : SIGQUIT, registered);
  }
  process_list().for_each([s](const ClientProcess& p) {
    HANDLE thread = CreateRemoteThread(p.process, nullptr, 0, p.raise_token,
                                       reinterpret_cast<void*>(static_cast<intptr_t>(s)), 0, nullptr);
    if (thread) CloseHandle(thread);
  });
}

BOOL control_handler(DWORD event) {
  if (!accepts_control_event(event)) return TRUE;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // The characters 0x03 and 0x7F: a signal when the line discipline's
      // attributes make them VINTR or VQUIT under ISIG, else input.
      line().control_character(event, deliver_signal);
      return TRUE;
    case CTRL_CLOSE_EVENT:
      if (take_control_lock()) {
        deliver_signal(kSigTerm);
        Sleep(1000);
        deliver_signal(kSigHup);
        Sleep(2000);
        deliver_signal(kSigQuit);
        Sleep(2000);
        deliver_signal(kSigKill);
        Sleep(1000);
        ReleaseMutex(g_control_lock);
      }
      return TRUE;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (take_control_lock()) {
        deliver_signal(kSigKill);
        Sleep(5000);
        ReleaseMutex(g_control_lock);
      }
      return TRUE;
    default:
      return FALSE;
  }
}

int deliver_control_event(DWORD event) {
  if (!take_control_lock()) return 0;
  BOOL handled = control_handler(event);
  ReleaseMutex(g_control_lock);
  return handled ? 1 : 0;
}

}  // namespace ostrel::zantty
