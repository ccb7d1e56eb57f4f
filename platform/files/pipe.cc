// Named pipes over local sockets in a root-only directory under the drive
// root; anonymous pipes over host pipes.
#include "platform/files/pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/net/completion.h"
#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"

namespace ostrel {

namespace {

constexpr uint32_t kPipeTag = kPipeHandleTag;
constexpr DWORD kDefaultTimeout = 30000;
constexpr int kMaxFds = 64;

// A message larger than this goes out in pieces (a local socket refuses a
// message beyond its send buffer).
constexpr DWORD kMaxMessagePiece = 64 * 1024;

struct PipeState {
  int listen_fd = -1;    // server end: the listening socket
  int lock_fd = -1;      // server end: holds the name
  std::string path;      // server end: socket path to remove at close (and its ".lock")
  DWORD timeout = kDefaultTimeout;
  bool server = false;
  bool message = false;      // message type: the socket keeps boundaries
  bool one_instance = false; // the name takes one client
  std::mutex mu;             // guards the fields below
  bool nowait = false;       // PIPE_NOWAIT: also for a client still to come
  std::string pending;       // the rest of a message that a read cut
  // An overlapped connect in progress: its thread, the process that runs
  // it, and the descriptor that stops it.
  std::thread* connector = nullptr;
  pid_t connector_pid = 0;
  int cancel_fd = -1;
};

void stop_connector(PipeState* st) {
  if (!st->connector) return;
  // A child of fork has the record but not the thread: nothing to stop.
  if (st->connector_pid == getpid()) {
    uint64_t one = 1;
    if (write(st->cancel_fd, &one, sizeof one) < 0) {
    }
    st->connector->join();
    delete st->connector;
  }
  st->connector = nullptr;
}

void pipe_close(const HandleInfo& info) {
  auto* st = static_cast<PipeState*>(info.data);
  if (st) stop_connector(st);
  if (info.fd >= 0 && info.fd != (st ? st->listen_fd : -1)) close(info.fd);
  if (st) {
    if (st->cancel_fd >= 0) close(st->cancel_fd);
    if (st->listen_fd >= 0) close(st->listen_fd);
    if (st->server && !st->path.empty()) {
      unlink(st->path.c_str());
      // Removed while still locked: a process that opened it meanwhile finds
      // its lock on a file that no longer has the name, and opens again.
      if (st->lock_fd >= 0) unlink((st->path + ".lock").c_str());
    }
    if (st->lock_fd >= 0) close(st->lock_fd);  // releases the name
    delete st;
  }
}

// The root-only pipe directory, created when missing; "" when it cannot be
// made safe (not a directory, a link, not ours, or open to others).
std::string pipe_dir() {
  std::string dir = drive_root() + "/.ostrel-pipes";
  if (mkdir(dir.c_str(), 0700) < 0 && errno != EEXIST) return "";
  struct stat st;
  if (lstat(dir.c_str(), &st) < 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0)
    return "";
  return dir;
}

// The name part after the prefix, or "" when the name is not acceptable.
std::string pipe_leaf(const char* name) {
  if (!name) return "";
  size_t n = strlen(PIPE_PREFIX);
  if (strncasecmp(name, PIPE_PREFIX, n) != 0) return "";
  std::string leaf = name + n;
  if (leaf.empty() || leaf.size() > 200 || leaf == "." || leaf == ".." ||
      leaf.find_first_of("/\\") != std::string::npos)
    return "";
  return leaf;
}

bool fill_address(const std::string& path, struct sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

bool wait_fd(int fd, short events, DWORD timeout_ms) {
  struct pollfd p = {fd, events, 0};
  int ms = timeout_ms == INFINITE ? -1 : static_cast<int>(timeout_ms);
  for (;;) {
    int r = poll(&p, 1, ms);
    if (r > 0) return true;
    if (r == 0) {
      SetLastError(ERROR_TIMEOUT);
      return false;
    }
    if (errno != EINTR) {
      set_last_error_from_errno(errno);
      return false;
    }
  }
}

bool lookup_pipe(HANDLE h, HandleInfo* info) {
  if (!handle_lookup(h, info) || info->kind != HandleKind::kCustom || info->tag != kPipeTag) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// Takes the waiting client of a server end as its connection (st->mu held).
// A pipe of one instance then stops listening: later clients are refused
// while its name stays.
bool accept_client(HANDLE pipe, PipeState* st) {
  int c = accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC | (st->nowait ? SOCK_NONBLOCK : 0));
  if (c < 0) {
    set_last_error_from_errno(errno);
    return false;
  }
  HandleInfo info;
  if (!lookup_pipe(pipe, &info) || info.data != st) {
    close(c);
    return false;
  }
  info.fd = c;
  if (!handle_update(pipe, info)) {
    close(c);
    return false;
  }
  if (st->one_instance) {
    close(st->listen_fd);
    st->listen_fd = -1;
  }
  return true;
}

// Whether another process holds the name of the pipe whose socket is path.
bool name_held(const std::string& path) {
  int fd = open((path + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_SH | LOCK_NB) < 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

// The pipe handle's descriptor and state, or false with the error of a
// server end that has no client (yet or any more).
bool connected_pipe(HANDLE h, HandleInfo* info, PipeState** st) {
  if (!lookup_pipe(h, info)) return false;
  *st = static_cast<PipeState*>(info->data);
  if (info->fd < 0) {
    SetLastError((*st)->server && (*st)->listen_fd >= 0 ? ERROR_PIPE_LISTENING : ERROR_PIPE_NOT_CONNECTED);
    return false;
  }
  return true;
}

// The common start of a read or write: the pipe must be connected and a
// non-empty transfer needs a buffer.
bool transfer_pipe(HANDLE h, const void* data, DWORD size, HandleInfo* info, PipeState** st) {
  if (!connected_pipe(h, info, st)) return false;
  if (size && !data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// A pipe whose other end is gone and that holds nothing more.
bool other_end_gone(int fd) {
  struct pollfd p = {fd, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// Bytes waiting in a descriptor (for a message socket: the first message).
int bytes_waiting(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) < 0) return -1;
  return n;
}

// Copies up to size bytes waiting in a host pipe without taking them: the
// host pipe has no peek, so its pages are teed into a pipe of our own.
long host_pipe_peek(int fd, void* buffer, size_t size) {
  int tmp[2];
  if (pipe2(tmp, O_CLOEXEC | O_NONBLOCK) < 0) return -1;
  long got = 0;
  ssize_t n = tee(fd, tmp[1], size, SPLICE_F_NONBLOCK);
  if (n > 0) got = read(tmp[0], buffer, static_cast<size_t>(n));
  int e = errno;
  close(tmp[0]);
  close(tmp[1]);
  if (n < 0 && e == EAGAIN) return 0;
  errno = e;
  return n < 0 ? -1 : got;
}

}  // namespace

bool pipe_is_handle(HANDLE handle) {
  HandleInfo info;
  return handle_lookup(handle, &info) && info.kind == HandleKind::kCustom && info.tag == kPipeTag;
}

bool pipe_adopt_inherited(int fd, uint32_t access, HandleInfo* out) {
  int type = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || (type != SOCK_SEQPACKET && type != SOCK_STREAM))
    return false;
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  auto* st = new PipeState;
  st->message = type == SOCK_SEQPACKET;
  st->nowait = (flags & O_NONBLOCK) != 0;
  *out = HandleInfo{};
  out->kind = HandleKind::kCustom;
  out->tag = kPipeTag;
  out->fd = fd;
  out->access = access;
  out->data = st;
  out->on_close = pipe_close;
  return true;
}

bool pipe_is_name(const char* path) {
  return path && strncasecmp(path, PIPE_PREFIX, strlen(PIPE_PREFIX)) == 0;
}

std::string pipe_socket_path(const char* name) {
  std::string leaf = pipe_leaf(name);
  if (leaf.empty()) return "";
  std::string dir = pipe_dir();
  if (dir.empty()) return "";
  return dir + "/" + leaf;
}

HANDLE CreateNamedPipeA(const char* name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances,
                        DWORD out_size, DWORD in_size, DWORD default_timeout_ms,
                        SECURITY_ATTRIBUTES* sa) {
  if (platform_should_fail("CreateNamedPipeA")) return INVALID_HANDLE_VALUE;
  if (pipe_leaf(name).empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  std::string path = pipe_socket_path(name);
  struct sockaddr_un a;
  if (path.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (!fill_address(path, &a)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return INVALID_HANDLE_VALUE;
  }
  // The name is held by a lock on "<name>.lock". Its owner removes the file
  // when it closes the pipe, so a lock is good only on the file that still
  // has the name; on a removed one the open is made again.
  std::string lock_path = path + ".lock";
  int lock_fd = -1;
  for (;;) {
    lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
      set_last_error_from_errno(errno);
      return INVALID_HANDLE_VALUE;
    }
    if (flock(lock_fd, LOCK_EX | LOCK_NB) < 0) {
      close(lock_fd);
      SetLastError(ERROR_ALREADY_EXISTS);
      return INVALID_HANDLE_VALUE;
    }
    struct stat held, named;
    if (fstat(lock_fd, &held) == 0 && stat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      break;
    close(lock_fd);
  }
  unlink(path.c_str());  // a stale socket of a pipe whose owner is gone
  int type = (pipe_mode & PIPE_TYPE_MESSAGE) ? SOCK_SEQPACKET : SOCK_STREAM;
  int s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
      listen(s, max_instances == 0 || max_instances > 255 ? 255 : static_cast<int>(max_instances)) < 0) {
    int e = errno;
    if (s >= 0) close(s);
    unlink(lock_path.c_str());
    close(lock_fd);
    set_last_error_from_errno(e);
    return INVALID_HANDLE_VALUE;
  }
  chmod(path.c_str(), 0600);
  auto* st = new PipeState;
  st->listen_fd = s;
  st->lock_fd = lock_fd;
  st->path = path;
  st->server = true;
  st->message = type == SOCK_SEQPACKET;
  st->one_instance = max_instances == 1;
  st->nowait = (pipe_mode & PIPE_NOWAIT) != 0;
  st->timeout = default_timeout_ms ? default_timeout_ms : kDefaultTimeout;
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = kPipeTag;
  info.fd = -1;
  info.access = open_mode;
  info.data = st;
  info.on_close = pipe_close;
  HANDLE h = handle_insert(info);
  if (!h) {
    HandleInfo tmp = info;
    tmp.fd = -1;
    pipe_close(tmp);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL ConnectNamedPipe(HANDLE pipe, void* overlapped) {
  if (platform_should_fail("ConnectNamedPipe")) return FALSE;
  HandleInfo info;
  if (!lookup_pipe(pipe, &info)) return FALSE;
  auto* st = static_cast<PipeState*>(info.data);
  if (!st->server) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (info.fd >= 0) {
    SetLastError(ERROR_PIPE_CONNECTED);
    return FALSE;
  }
  if (st->listen_fd < 0) {  // its one client came and went
    SetLastError(ERROR_NO_DATA);
    return FALSE;
  }
  if (overlapped) {
    auto* ov = static_cast<OVERLAPPED*>(overlapped);
    std::lock_guard<std::mutex> g(st->mu);
    if (st->connector) {
      SetLastError(ERROR_IO_PENDING);
      return FALSE;
    }
    // A client already waiting is taken now.
    struct pollfd p = {st->listen_fd, POLLIN, 0};
    if (poll(&p, 1, 0) == 1) {
      if (!accept_client(pipe, st)) return FALSE;
      SetLastError(ERROR_PIPE_CONNECTED);
      return FALSE;
    }
    if (st->cancel_fd < 0) st->cancel_fd = eventfd(0, EFD_CLOEXEC);
    if (st->cancel_fd < 0) {
      set_last_error_from_errno(errno);
      return FALSE;
    }
    HANDLE event = ov->hEvent;
    st->connector_pid = getpid();
    st->connector = new std::thread([pipe, st, event] {
      struct pollfd w[2] = {{st->listen_fd, POLLIN, 0}, {st->cancel_fd, POLLIN, 0}};
      for (;;) {
        int r = poll(w, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || (w[1].revents & POLLIN)) return;
        if (w[0].revents & POLLIN) break;
      }
      std::lock_guard<std::mutex> lock(st->mu);
      if (accept_client(pipe, st) && event) SetEvent(event);
    });
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  if (!wait_fd(st->listen_fd, POLLIN, st->timeout)) return FALSE;
  std::lock_guard<std::mutex> g(st->mu);
  return accept_client(pipe, st) ? TRUE : FALSE;
}

BOOL DisconnectNamedPipe(HANDLE pipe) {
  HandleInfo info;
  if (!lookup_pipe(pipe, &info)) return FALSE;
  if (info.fd >= 0) {
    close(info.fd);
    info.fd = -1;
    handle_update(pipe, info);
  }
  return TRUE;
}

BOOL WaitNamedPipeA(const char* name, DWORD timeout_ms) {
  std::string path = pipe_socket_path(name);
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE;
  }
  if (timeout_ms == NMPWAIT_USE_DEFAULT_WAIT) timeout_ms = kDefaultTimeout;
  DWORD start = GetTickCount();
  for (;;) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return TRUE;
    if (timeout_ms != INFINITE && GetTickCount() - start >= timeout_ms) {
      SetLastError(ERROR_TIMEOUT);
      return FALSE;
    }
    usleep(20 * 1000);
  }
}

HANDLE pipe_open(const char* name, DWORD access) {
  if (platform_should_fail("CreateFileA")) return INVALID_HANDLE_VALUE;
  std::string path = pipe_socket_path(name);
  struct sockaddr_un a;
  if (path.empty() || !fill_address(path, &a)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  int s = -1;
  for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
    s = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (s < 0) break;
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    int e = errno;
    close(s);
    s = -1;
    errno = e;
    if (e != EPROTOTYPE) break;
  }
  if (s < 0) {
    int e = errno;
    if (e == ECONNREFUSED && name_held(path))
      SetLastError(ERROR_PIPE_BUSY);  // its one instance has its client
    else
      SetLastError(e == ENOENT || e == ECONNREFUSED ? ERROR_FILE_NOT_FOUND : set_last_error_from_errno(e));
    return INVALID_HANDLE_VALUE;
  }
  auto* st = new PipeState;
  int type = 0;
  socklen_t len = sizeof type;
  st->message = getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = kPipeTag;
  info.fd = s;
  info.access = access;
  info.data = st;
  info.on_close = pipe_close;
  HANDLE h = handle_insert(info);
  if (!h) {
    close(s);
    delete st;
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

BOOL pipe_write(HANDLE pipe, const void* data, DWORD size, DWORD* written, const int* fds, int nfds) {
  if (written) *written = 0;
  HandleInfo info;
  if (!lookup_pipe(pipe, &info)) return FALSE;
  if (info.fd < 0) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  if (nfds < 0 || nfds > kMaxFds) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  struct iovec iov = {const_cast<void*>(data), size};
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  if (nfds > 0) {
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * nfds);
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * nfds);
    memcpy(CMSG_DATA(c), fds, sizeof(int) * nfds);
  }
  ssize_t n;
  do n = sendmsg(info.fd, &m, MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    SetLastError(errno == EPIPE || errno == ECONNRESET ? ERROR_NO_DATA : set_last_error_from_errno(errno));
    return FALSE;
  }
  if (written) *written = static_cast<DWORD>(n);
  return TRUE;
}

BOOL pipe_read(HANDLE pipe, void* data, DWORD size, DWORD* read, int* fds, int max_fds, int* nfds) {
  if (read) *read = 0;
  if (nfds) *nfds = 0;
  HandleInfo info;
  if (!lookup_pipe(pipe, &info)) return FALSE;
  if (info.fd < 0) {
    SetLastError(ERROR_PIPE_NOT_CONNECTED);
    return FALSE;
  }
  struct iovec iov = {data, size};
  struct msghdr m = {};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFds)];
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(info.fd, &m, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  int got = 0;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int count = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < count; ++i) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (fds && got < max_fds)
        fds[got++] = fd;
      else
        close(fd);
    }
  }
  if (nfds) *nfds = got;
  if (n == 0 && size > 0) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  if (read) *read = static_cast<DWORD>(n);
  if (m.msg_flags & MSG_TRUNC) {
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  return TRUE;
}

DWORD pipe_peer_pid(HANDLE pipe) {
  HandleInfo info;
  if (!lookup_pipe(pipe, &info) || info.fd < 0) return 0;
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(info.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) < 0) return 0;
  return static_cast<DWORD>(cred.pid);
}

BOOL pipe_read_file(HANDLE pipe, void* data, DWORD size, DWORD* read) {
  if (read) *read = 0;
  HandleInfo info;
  PipeState* st;
  if (!transfer_pipe(pipe, data, size, &info, &st)) return FALSE;
  {
    // The rest of a message that an earlier read cut comes first.
    std::lock_guard<std::mutex> g(st->mu);
    if (!st->pending.empty()) {
      DWORD n = static_cast<DWORD>(st->pending.size() < size ? st->pending.size() : size);
      memcpy(data, st->pending.data(), n);
      st->pending.erase(0, n);
      if (read) *read = n;
      if (!st->pending.empty()) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
      }
      return TRUE;
    }
  }
  ssize_t n;
  if (!st->message) {
    do n = recv(info.fd, data, size, 0);
    while (n < 0 && errno == EINTR);
  } else {
    // The whole message's length first: what does not fit stays for the
    // next read.
    do n = recv(info.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    while (n < 0 && errno == EINTR);
    if (n > static_cast<ssize_t>(size)) {
      std::string whole(static_cast<size_t>(n), '\0');
      do n = recv(info.fd, whole.data(), whole.size(), 0);
      while (n < 0 && errno == EINTR);
      if (n > static_cast<ssize_t>(size)) {
        memcpy(data, whole.data(), size);
        std::lock_guard<std::mutex> g(st->mu);
        st->pending.assign(whole, size, static_cast<size_t>(n) - size);
        if (read) *read = size;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
      }
      if (n > 0) memcpy(data, whole.data(), static_cast<size_t>(n));
    } else if (n >= 0) {
      do n = recv(info.fd, data, size, 0);
      while (n < 0 && errno == EINTR);
    }
  }
  if (n < 0) {
    if (errno == ECONNRESET) SetLastError(ERROR_BROKEN_PIPE);
    else set_last_error_from_errno(errno);  // EAGAIN: ERROR_NO_DATA
    return FALSE;
  }
  if (n == 0 && size > 0) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  if (read) *read = static_cast<DWORD>(n);
  return TRUE;
}

BOOL pipe_write_file(HANDLE pipe, const void* data, DWORD size, DWORD* written) {
  if (written) *written = 0;
  HandleInfo info;
  PipeState* st;
  if (!transfer_pipe(pipe, data, size, &info, &st)) return FALSE;
  const char* p = static_cast<const char*>(data);
  DWORD done = 0;
  while (done < size) {
    DWORD piece = size - done > kMaxMessagePiece ? kMaxMessagePiece : size - done;
    ssize_t n = send(info.fd, p + done, piece, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;  // PIPE_NOWAIT: what fitted
    if (n < 0) {
      if (errno == EPIPE || errno == ECONNRESET) SetLastError(ERROR_NO_DATA);
      else set_last_error_from_errno(errno);
      if (written) *written = done;
      return FALSE;
    }
    done += static_cast<DWORD>(n);
  }
  if (written) *written = done;
  return TRUE;
}

BOOL CreatePipe(HANDLE* read_end, HANDLE* write_end, SECURITY_ATTRIBUTES* sa, DWORD size) {
  if (platform_should_fail("CreatePipe")) return FALSE;
  if (!read_end || !write_end) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int fds[2];
  if (pipe2(fds, sa && sa->bInheritHandle ? 0 : O_CLOEXEC) < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  // The host rounds a size up to its page; a smaller one than it has
  // already stays as it is.
  if (size > 0) {
    int now = fcntl(fds[0], F_GETPIPE_SZ);
    if (now >= 0 && static_cast<DWORD>(now) < size) fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(size));
  }
  HANDLE r = handle_register_fd(fds[0], HandleKind::kFile, nullptr, nullptr);
  HANDLE w = r ? handle_register_fd(fds[1], HandleKind::kFile, nullptr, nullptr) : nullptr;
  if (!r || !w) {
    if (r) CloseHandle(r);
    else close(fds[0]);
    close(fds[1]);
    return FALSE;
  }
  if (sa && sa->bInheritHandle) {
    for (HANDLE h : {r, w}) {
      HandleInfo info;
      if (handle_lookup(h, &info)) {
        info.flags |= HANDLE_FLAG_INHERIT;
        handle_update(h, info);
      }
    }
  }
  *read_end = r;
  *write_end = w;
  return TRUE;
}

BOOL PeekNamedPipe(HANDLE pipe, void* buffer, DWORD size, DWORD* copied, DWORD* available,
                   DWORD* left_in_message) {
  if (copied) *copied = 0;
  if (available) *available = 0;
  if (left_in_message) *left_in_message = 0;
  if (platform_should_fail("PeekNamedPipe")) return FALSE;
  HandleInfo info;
  if (!handle_lookup(pipe, &info)) return FALSE;
  std::string pending;
  bool message = false;
  int fd = info.fd;
  if (info.kind == HandleKind::kCustom && info.tag == kPipeTag) {
    PipeState* st;
    if (!connected_pipe(pipe, &info, &st)) return FALSE;
    fd = info.fd;
    message = st->message;
    std::lock_guard<std::mutex> g(st->mu);
    pending = st->pending;
  } else {
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0 || !(S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode))) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  int waiting = bytes_waiting(fd);
  if (waiting < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  DWORD total = static_cast<DWORD>(pending.size()) + static_cast<DWORD>(waiting);
  if (total == 0 && other_end_gone(fd)) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  DWORD got = 0;
  if (buffer && size) {
    got = static_cast<DWORD>(pending.size() < size ? pending.size() : size);
    memcpy(buffer, pending.data(), got);
    if (got < size && waiting > 0 && pending.empty()) {
      struct stat sb;
      long n;
      if (fstat(fd, &sb) == 0 && S_ISFIFO(sb.st_mode))
        n = host_pipe_peek(fd, buffer, size);
      else
        n = recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) {
        set_last_error_from_errno(errno);
        return FALSE;
      }
      got = n > 0 ? static_cast<DWORD>(n) : 0;
    }
  }
  if (copied) *copied = got;
  if (available) *available = total;
  if (left_in_message && message) {
    DWORD first = static_cast<DWORD>(pending.size());
    if (pending.empty() && waiting > 0) {
      ssize_t m = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      first = m > 0 ? static_cast<DWORD>(m) : 0;
    }
    *left_in_message = first > got ? first - got : 0;
  }
  return TRUE;
}

BOOL SetNamedPipeHandleState(HANDLE pipe, DWORD* mode, DWORD* max_collection, DWORD* timeout) {
  if (platform_should_fail("SetNamedPipeHandleState")) return FALSE;
  if (max_collection || timeout) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HandleInfo info;
  if (!handle_lookup(pipe, &info)) return FALSE;
  if (!mode) return TRUE;
  bool nowait = (*mode & PIPE_NOWAIT) != 0;
  int fd = info.fd;
  if (info.kind == HandleKind::kCustom && info.tag == kPipeTag) {
    auto* st = static_cast<PipeState*>(info.data);
    std::lock_guard<std::mutex> g(st->mu);
    st->nowait = nowait;
    // A server end still without its client: the mode waits for it.
    if (!handle_lookup(pipe, &info)) return FALSE;
    fd = info.fd;
    if (fd < 0) return TRUE;
  } else {
    struct stat sb;
    if (fd < 0 || fstat(fd, &sb) != 0 || !(S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode))) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, nowait ? fl | O_NONBLOCK : fl & ~O_NONBLOCK) < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // namespace ostrel
