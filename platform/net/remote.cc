#include "platform/base/forklock.h"
#include "platform/net/remote.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/random.h"
#include "platform/system/eventlog.h"
#include "platform/process/exitcode.h"
#include "platform/process/hostsignals.h"
#include "platform/process/thread.h"
#include "platform/sync/handles.h"
#include "platform/base/procstat.h"
#include "platform/sync/sync.h"

namespace ostrel {

DWORD process_id_of(HANDLE process);

namespace {

struct Request {
  uint32_t token;
  uint32_t pad;
  uint64_t parameter;
};

struct Reply {
  uint32_t error;  // 0 accepted, else the Win32 error
  uint32_t thread_id;
};

struct Entry {
  uint32_t token;
  LPTHREAD_START_ROUTINE routine;
};

std::mutex g_lock OSTREL_FORK_LOCK;
std::vector<Entry> g_entries OSTREL_FORK_STATE;
int g_listen_fd = -1;
int g_owner_pid OSTREL_FORK_STATE = 0;
std::string g_path OSTREL_FORK_STATE;
void (*g_control_routine)(DWORD event) OSTREL_FORK_STATE = nullptr;
// The listening thread waits to start until the first request comes
// (remote_entries_defer_listener): g_deferred while the socket listens with
// no thread on it; its readiness then wakes the host-signal thread
// (hostsignals.h), which starts the listener. Changed under g_lock; the
// host-signal thread looks at it before taking the lock (deferred_wake).
bool g_defer = false;
std::atomic<bool> g_deferred OSTREL_FORK_STATE{false};
// The sweep at the listener's start is left to a service
// (remote_entries_leave_sweep).
bool g_sweep_left = false;

// Each request goes to the event log under kRemoteEventSource: who sent it
// (pid and uid from the socket), the token, and whether it was accepted.
void log_request(int pid, unsigned uid, uint32_t token, bool accepted) {
  HANDLE source = RegisterEventSourceA(nullptr, kRemoteEventSource);
  if (!source) return;
  std::string texts[3] = {std::to_string(pid), std::to_string(uid), std::to_string(token)};
  const char* strings[3] = {texts[0].c_str(), texts[1].c_str(), texts[2].c_str()};
  ReportEventA(source, accepted ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_WARNING_TYPE, 0,
               accepted ? kRemoteEventAccepted : kRemoteEventRefused, nullptr, 3, 0, strings, nullptr);
  DeregisterEventSource(source);
}

std::string socket_path(int pid, uint64_t start, bool fresh) {
  std::string dir = fresh ? private_run_directory("remote") : private_run_directory_kept("remote");
  if (dir.empty()) return "";
  return dir + "/" + std::to_string(pid) + "-" + std::to_string(static_cast<unsigned long long>(start));
}

// A socket and the address of the entries of process pid; -1 with the last
// error set when the directory is not usable or no socket can be made.
// fresh: the directory is looked at again rather than taken as found before.
int entry_socket(int pid, sockaddr_un* addr, bool fresh = false) {
  std::string path = socket_path(pid, process_start_time(pid), fresh);
  if (path.empty() || path.size() >= sizeof addr->sun_path) {
    SetLastError(ERROR_ACCESS_DENIED);
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return -1;
  }
  *addr = {};
  addr->sun_family = AF_UNIX;
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return fd;
}

// Sockets of processes that ended without removing theirs.
void sweep_stale(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    int pid = 0;
    unsigned long long start = 0;
    if (sscanf(e->d_name, "%d-%llu", &pid, &start) != 2) continue;
    if (process_start_time(pid) != start) unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
}

LPTHREAD_START_ROUTINE routine_of(uint32_t token) {
  std::lock_guard<std::mutex> g(g_lock);
  for (const Entry& e : g_entries)
    if (e.token == token) return e.routine;
  return nullptr;
}

void serve(int fd) {
  struct ucred cred = {};
  socklen_t len = sizeof cred;
  Request request = {};
  Reply reply = {ERROR_INVALID_PARAMETER, 0};
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      recv(fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
    return;
  if (request.token == kControlEventToken) {
    void (*control)(DWORD) = nullptr;
    {
      std::lock_guard<std::mutex> g(g_lock);
      control = g_control_routine;
    }
    log_request(cred.pid, cred.uid, request.token, control != nullptr);
    if (control) reply.error = 0;
    send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
    // The routine starts its own thread: the listener goes on at once.
    if (control) control(static_cast<DWORD>(request.parameter));
    return;
  }
  LPTHREAD_START_ROUTINE routine = routine_of(request.token);
  log_request(cred.pid, cred.uid, request.token, routine != nullptr);
  HANDLE thread = nullptr;
  if (routine) {
    // Started once the sender has its answer: the routine may end this
    // process (a signal's default action) before a reply sent later.
    DWORD tid = 0;
    thread = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(request.parameter), CREATE_SUSPENDED, &tid);
    if (thread) {
      reply = {0, tid};
    } else {
      reply.error = GetLastError();
    }
  }
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
  if (thread) {
    ResumeThread(thread);
    CloseHandle(thread);
  }
}

void* listener(void* arg) {
  int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;  // closed
    }
    serve(fd);
    close(fd);
  }
}

// The thread on the listening socket; the last error set on failure.
bool start_listener_thread_locked() {
  if (g_deferred) {
    int flags = fcntl(g_listen_fd, F_GETFL);
    if (flags >= 0 && (flags & O_ASYNC)) fcntl(g_listen_fd, F_SETFL, flags & ~O_ASYNC);
  }
  int rc = thread_start_detached_quiet(listener, reinterpret_cast<void*>(static_cast<intptr_t>(g_listen_fd)));
  if (rc != 0) {
    set_last_error_from_errno(rc);
    return false;
  }
  g_deferred = false;
  return true;
}

// The socket of a deferred listener wakes the host-signal thread (taker)
// when a request comes: told so here (false: it cannot be).
bool arm_socket(int fd, pid_t taker) {
  // The socket is made blocking and stays so: O_ASYNC is the only status
  // flag this module ever sets on it, so there is nothing to read first.
  f_owner_ex owner = {F_OWNER_TID, taker};
  return fcntl(fd, F_SETSIG, host_signals_wake_signal()) == 0 && fcntl(fd, F_SETOWN_EX, &owner) == 0 &&
         fcntl(fd, F_SETFL, O_ASYNC) == 0;
}

// Armed once the socket listens: a request that came already starts the
// listener at once, as does a socket that cannot be told.
void arm_deferred_locked(pid_t taker) {
  pollfd ready = {g_listen_fd, POLLIN, 0};
  if (!arm_socket(g_listen_fd, taker) || poll(&ready, 1, 0) != 0) start_listener_thread_locked();
}

// On the host-signal thread: arm the socket once the thread runs, start
// the listener at the first request. Nothing is left to do once the
// listener runs or the socket is being closed: seen before the lock,
// which the end of a short program holds while it removes the socket,
// often just as this thread starts. A socket that listens with no thread
// after this look is armed by its maker, which sets the flag before it
// looks for this thread (start_listener_locked).
void deferred_wake(bool taker_started) {
  if (!g_deferred.load()) return;
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_deferred || g_listen_fd < 0 || g_owner_pid != process_own_pid()) return;
  if (!taker_started) {
    start_listener_thread_locked();
    return;
  }
  // This thread's id, stored before it calls here.
  pid_t self = static_cast<pid_t>(host_signals_taker());
  arm_deferred_locked(self ? self : static_cast<pid_t>(syscall(SYS_gettid)));
}

// sweep: remove the sockets that ended processes left first. A fork child
// does not (a shell forks for every command, and the directory holds a
// socket per listening process), nor a process whose service removes what
// it leaves (the sweep reads the stat file of every listening process, a
// cost that grows with the processes alive); every other start of a
// program sweeps. defer: the thread waits for the first request.
bool start_listener_locked(bool sweep = true, bool defer = false) {
  if (g_listen_fd >= 0 && g_owner_pid == process_own_pid()) return true;
  int pid = process_own_pid();
  sockaddr_un addr;
  int fd = entry_socket(pid, &addr);
  if (fd < 0) return false;
  std::string path = addr.sun_path;
  if (sweep && !g_sweep_left) sweep_stale(path.substr(0, path.rfind('/')));
  // The name holds the pid and start time: only a socket this process left
  // there before, or one from before a restart of the host under the same
  // pid and start time, can stand in the way; it is removed then, and a
  // start with the name free (nearly every one) makes no call for it.
  int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (bound != 0 && errno == EADDRINUSE) {
    unlink(path.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 && errno == ENOENT) {
    // The directory found before is gone: made again.
    close(fd);
    fd = entry_socket(pid, &addr, true);
    if (fd < 0) return false;
    path = addr.sun_path;
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // With the host-signal thread running, the socket is armed before it
  // listens: no request can have come before it wakes that thread.
  bool armed = false;
  if (bound == 0 && defer)
    if (pid_t taker = static_cast<pid_t>(host_signals_taker())) armed = arm_socket(fd, taker);
  if (bound != 0 || listen(fd, 64) != 0) {
    set_last_error_from_errno(errno);
    close(fd);
    return false;
  }
  g_listen_fd = fd;
  g_owner_pid = pid;
  g_path = path;
  if (defer) {
    // The host-signal thread arms the socket when it starts; one that runs
    // already (and did not before the listen) is named here.
    g_deferred = true;
    host_signals_on_wake(deferred_wake);
    if (armed) return true;
    if (int taker = host_signals_taker()) arm_deferred_locked(static_cast<pid_t>(taker));
    return true;
  }
  // The listener takes no process signals: they belong to the program.
  if (!start_listener_thread_locked()) {
    close(fd);
    unlink(path.c_str());
    g_listen_fd = -1;
    g_path.clear();
    return false;
  }
  return true;
}

}  // namespace

uint32_t RegisterRemoteEntry(LPTHREAD_START_ROUTINE routine) {
  if (!routine) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard<std::mutex> g(g_lock);
  if (!start_listener_locked(true, g_defer)) return 0;
  uint32_t token = 0;
  for (;;) {
    // The last error is the generator's when it cannot be read.
    if (!RtlGenRandom(&token, sizeof token)) return 0;
    bool used = token <= 1;
    for (const Entry& e : g_entries) used = used || e.token == token;
    if (!used) break;
  }
  g_entries.push_back({token, routine});
  return token;
}

bool remote_set_control_routine(void (*routine)(DWORD event)) {
  std::lock_guard<std::mutex> g(g_lock);
  g_control_routine = routine;
  return !routine || start_listener_locked(true, g_defer);
}

void remote_entries_leave_sweep(bool leave) {
  std::lock_guard<std::mutex> g(g_lock);
  g_sweep_left = leave;
}

void remote_entries_sweep() {
  std::string dir = private_run_directory_kept("remote");
  if (!dir.empty()) sweep_stale(dir);
}

void remote_entries_remove_left(int pid, uint64_t start) {
  // The name alone is enough: pid and start time name one process, which
  // has ended.
  std::string path = socket_path(pid, start, false);
  if (!path.empty() && start != 0) unlink(path.c_str());
}

void remote_entries_defer_listener() {
  std::lock_guard<std::mutex> g(g_lock);
  g_defer = true;
}

bool remote_entries_start_listener() {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_deferred || g_listen_fd < 0 || g_owner_pid != process_own_pid()) return true;
  return start_listener_thread_locked();
}

namespace {

// Sends one request to the remote-entry listener of pid and reads its
// reply: 1 when a whole reply came, 0 when none did (no listener, or it
// ended), -1 when no socket could be made (last error set).
int exchange(int pid, const Request& request, Reply* reply) {
  sockaddr_un addr;
  int fd = entry_socket(pid, &addr);
  if (fd < 0) return -1;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, &request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request);
  ssize_t n = 0;
  if (ok) {
    do n = recv(fd, reply, sizeof *reply, 0);
    while (n < 0 && errno == EINTR);
  }
  close(fd);
  return ok && n == static_cast<ssize_t>(sizeof *reply) ? 1 : 0;
}

}  // namespace

BOOL remote_send_control_event(DWORD pid, DWORD event) {
  if (platform_should_fail("remote_send_control_event")) return FALSE;
  Reply reply = {ERROR_INVALID_PARAMETER, 0};
  int exchanged = exchange(static_cast<int>(pid), {kControlEventToken, 0, event}, &reply);
  if (exchanged < 0) return FALSE;
  if (!exchanged || reply.error != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

bool CloseRemoteEntries() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_listen_fd < 0 || g_owner_pid != process_own_pid()) return false;
  // Cleared first: a host-signal thread that starts meanwhile leaves the
  // socket alone without waiting for the lock.
  bool deferred = g_deferred.load();
  if (deferred) g_deferred.store(false);
  bool removed = unlink(g_path.c_str()) == 0;
  shutdown(g_listen_fd, SHUT_RDWR);
  // A listener ends on the shut socket and leaves it; a deferred one has
  // no thread to.
  if (deferred) close(g_listen_fd);
  g_listen_fd = -1;
  g_entries.clear();
  g_control_routine = nullptr;
  return removed;
}

// process_fork (fork.cc): the entries are not copied while another thread
// changes them; the child closes its copy of the parent's listening socket
// (the parent's stays) and listens under its own pid and start time, with
// the same tokens. A process whose listener waits for its first request has
// a child whose listener waits too: the child's host-signal thread arms it
// when the child starts that thread (the parent's is not the child's).
void remote_entries_fork_prepare() { g_lock.lock(); }
void remote_entries_fork_parent() { g_lock.unlock(); }
bool remote_entries_after_fork() {
  g_lock.unlock();
  std::lock_guard<std::mutex> g(g_lock);
  if (g_listen_fd < 0 || g_owner_pid == process_own_pid()) return true;
  close(g_listen_fd);
  g_listen_fd = -1;
  g_deferred = false;
  g_path.clear();
  return (g_entries.empty() && !g_control_routine) || start_listener_locked(false, g_defer);
}

HANDLE CreateRemoteThread(HANDLE process, SECURITY_ATTRIBUTES*, size_t, uint32_t token, void* parameter, DWORD,
                          DWORD* thread_id) {
  if (platform_should_fail("CreateRemoteThread")) return nullptr;
  int pid = static_cast<int>(process == GetCurrentProcess() ? GetCurrentProcessId() : process_id_of(process));
  if (pid == 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Reply reply = {ERROR_INVALID_PARAMETER, 0};
  int exchanged = exchange(pid, {token, 0, reinterpret_cast<uint64_t>(parameter)}, &reply);
  if (exchanged < 0) return nullptr;
  if (!exchanged) {
    // No listener: a process without entries, or one that has ended.
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (reply.error != 0) {
    SetLastError(reply.error);
    return nullptr;
  }
  if (thread_id) *thread_id = reply.thread_id;
  // A handle that stands for nothing the caller may use: only closing it.
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = 0x52454d54;  // "REMT"
  HANDLE h = handle_insert(info);
  if (!h) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return h;
}

}  // namespace ostrel
