// zantty's start-up, its RPC thread and its pipe watcher.
//
// The data pipe is the liveness link: every process of the console holds
// its client end (the first opens it, the others inherit it), and when the
// last of them has closed it the pipe watcher's read fails, the buffered
// output is written and zantty ends. It also carries the clients' queued
// writes (zc_interface.h), one message each, which are taken under the
// queue lock: by the pipe watcher as they come, and by every procedure
// before it acts, so that nothing queued before a call is left behind it.
// A message that is no queued write is read and discarded.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "emulation/console/zt_server.h"
#include "emulation/kernel/zc_interface.h"
#include "platform/base/error.h"
#include "platform/console/console_events.h"
#include "platform/files/file.h"
#include "platform/files/pipe.h"
#include "platform/net/completion.h"
#include "platform/net/rpc.h"
#include "platform/process/thread.h"
#include "platform/security/security.h"
#include "platform/sync/handlewait.h"
#include "platform/sync/sync.h"

namespace ostrel::zantty {
namespace {

constexpr unsigned kMaxCalls = 20;
constexpr DWORD kPipeBufferSize = 4096;
constexpr DWORD kPipeTimeoutMs = 300000;
// The largest message a client sends, and some room: a larger one is no
// queued write and is discarded.
constexpr DWORD kPipeReadSize = sizeof(uint32_t) + zan::kConsoleQueuedWriteMax + 512;

std::string g_id;
HANDLE g_pipe = nullptr;
// The queue lock, and whether the pipe has its client (before that there
// is nothing to take).
std::mutex g_queue_lock;
bool g_connected = false;
// Set once the pipe has taken its client. A client opens the pipe before
// its first call, but the pipe takes it on a thread of its own: a call can
// come before the main thread has seen the connection, and must not pass
// what the client queued before it.
HANDLE g_client_came = nullptr;
constexpr DWORD kClientWaitMs = 5000;
char g_message[kPipeReadSize];
bool g_skipping = false;  // the rest of a message too long for g_message

void say(const char* format, long value) {
  printf(format, value);
  fflush(stdout);
}

// Serves the console interface until listening stops; sets the ready event
// once the endpoint takes calls. The thread's code is the failing RPC
// status.
DWORD rpc_thread(void* ready) {
  RPC_IF_HANDLE spec = console_server_interface(g_id);
  // A descriptor without a null DACL: the endpoint is for zantty's own
  // user and root, whom alone the procedures serve.
  SECURITY_DESCRIPTOR sd;
  InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
  RPC_STATUS s = RpcServerUseAllProtseqsIf(kMaxCalls, spec, &sd);
  if (s == RPC_S_OK) s = RpcServerRegisterIf(spec, nullptr, nullptr);
  if (s != RPC_S_OK) return static_cast<DWORD>(s);
  // The endpoint queues its callers from here on; listening serves them.
  SetEvent(static_cast<HANDLE>(ready));
  s = RpcServerListen(1, kMaxCalls, 0);
  return static_cast<DWORD>(s);
}

// Makes reads of the queued writes non-waiting (the queue lock held): the
// watcher waits for the pipe outside the lock. Done by whichever comes
// first, the main thread or a call, once the pipe has its client.
bool connected_locked() {
  if (g_connected) return true;
  DWORD mode = PIPE_READMODE_MESSAGE | PIPE_NOWAIT;
  if (!SetNamedPipeHandleState(g_pipe, &mode, nullptr, nullptr)) return false;
  g_connected = true;
  return true;
}

// Takes what waits in the pipe now (the queue lock held). False once
// every client has closed it and nothing is left.
bool take_locked() {
  if (!g_connected) return true;
  for (;;) {
    DWORD n = 0;
    if (ReadFile(g_pipe, g_message, sizeof g_message, &n, nullptr)) {
      if (g_skipping) {
        g_skipping = false;
        continue;
      }
      uint32_t tag = 0;
      if (n < sizeof tag) continue;
      memcpy(&tag, g_message, sizeof tag);
      if (tag != zan::kConsoleQueuedWriteTag) continue;
      long error = 0;
      output_write(g_message + sizeof tag, static_cast<long>(n - sizeof tag), &error);
      continue;
    }
    DWORD error = GetLastError();
    if (error == ERROR_MORE_DATA) {
      g_skipping = true;
      continue;
    }
    return error == ERROR_NO_DATA;
  }
}

// The pipe watcher: waits for the pipe to have something (or to break)
// and takes it.
DWORD pipe_watcher(void*) {
  for (;;) {
    HANDLE_READINESS r = {g_pipe, READY_IN, 0};
    DWORD w = WaitForHandlesOrObject(&r, 1, nullptr, INFINITE);
    bool whole = w != WAIT_FAILED;
    if (whole) {
      std::lock_guard<std::mutex> g(g_queue_lock);
      whole = take_locked();
    }
    if (whole) continue;
    output_flush();
    CloseHandle(g_pipe);  // its name goes with it
    ExitProcess(0);
  }
}

}  // namespace

const std::string& console_id_text() { return g_id; }

void take_queued_writes() {
  std::unique_lock<std::mutex> g(g_queue_lock);
  if (!g_connected) {
    // The caller's connection may still wait to be taken: what it queued
    // is behind it. A caller without one finds nothing after the wait.
    g.unlock();
    if (WaitForSingleObject(g_client_came, kClientWaitMs) != WAIT_OBJECT_0) return;
    g.lock();
    if (!connected_locked()) return;
  }
  take_locked();
}

int zantty_main(int argc, char** argv) {
  // 1.
  if (argc != 2 || !isdigit(static_cast<unsigned char>(argv[1][0]))) {
    printf("%s", kUsage);
    fflush(stdout);
    return 1;
  }
  g_id = argv[1];
  console_ignore_job_control();
  HANDLE starter = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(strtoul(argv[1], nullptr, 10)));
  if (!control_init() || !SetConsoleCtrlHandler(control_handler, TRUE)) return 0;
  // 2.
  std::string pipe_name = std::string("\\\\") + "." + "\\PIPE\\ZRTTY" + g_id;
  g_pipe = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, kPipeBufferSize, kPipeBufferSize,
                            kPipeTimeoutMs, nullptr);
  if (!g_pipe || g_pipe == INVALID_HANDLE_VALUE) {
    say("Zantty: Error return code from CreateNamedPipe = %li.", static_cast<long>(GetLastError()));
    return 1;
  }
  // 3.
  HANDLE ready = OpenEventA(EVENT_ALL_ACCESS, FALSE, ("ZanConsoleReady" + g_id).c_str());
  if (!ready) {
    say("Zantty: OpenEvent failed: (%ld).\n", static_cast<long>(GetLastError()));
    return 1;
  }
  // 4. The line discipline's state comes with the output path's, before
  // the endpoint takes calls.
  HANDLE conin = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  HANDLE conout = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  output_start(conout == INVALID_HANDLE_VALUE ? nullptr : conout);
  if (!input_start(conin == INVALID_HANDLE_VALUE ? nullptr : conin)) return 1;
  g_client_came = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // 5.
  HANDLE rpc = CreateThread(nullptr, 0, rpc_thread, ready, 0, nullptr);
  if (rpc) CloseHandle(rpc);
  // 6.
  if (!starter) {
    say("Zantty: Cannot open handle to task\n", 0);
    return 1;
  }
  OVERLAPPED connect = {};
  connect.hEvent = g_client_came;
  if (!ConnectNamedPipe(g_pipe, &connect)) {
    DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      HANDLE waits[2] = {connect.hEvent, starter};
      if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return 1;
      if (connect.Internal != 0) {
        say("Zantty: GetOverlappedResult() failed (%ld)\n", static_cast<long>(connect.Internal));
        return 1;
      }
    } else if (error != ERROR_PIPE_CONNECTED) {
      say("Zantty: ConnectNamedPipe() failed (%ld)\n", static_cast<long>(error));
      return 1;
    }
  }
  CloseHandle(starter);
  {
    std::lock_guard<std::mutex> g(g_queue_lock);
    if (!connected_locked()) {
      say("Zantty: SetNamedPipeHandleState() failed (%ld)\n", static_cast<long>(GetLastError()));
      return 1;
    }
  }
  // A client taken at once set no event: calls waiting for it go on.
  SetEvent(g_client_came);
  // 7.
  if (!input_start_threads() || !output_start_flusher() || !start_registration_watch()) return 1;
  // 8. The main thread goes on as the pipe watcher: a process whose first
  // thread has ended shows no command line, and the console's server is
  // found by its command line.
  pipe_watcher(nullptr);
  return 0;
}

}  // namespace ostrel::zantty
