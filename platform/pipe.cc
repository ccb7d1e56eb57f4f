// Named pipes over local sockets in a root-only directory under the drive root.
#include "platform/pipe.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/error.h"
#include "platform/handles.h"
#include "platform/paths.h"
#include "platform/sync.h"

namespace ostrel {

namespace {

constexpr uint32_t kPipeTag = 0x50495045u;  // "PIPE"
constexpr DWORD kDefaultTimeout = 30000;
constexpr int kMaxFds = 64;

struct PipeState {
  int listen_fd = -1;    // server end: the listening socket
  int lock_fd = -1;      // server end: holds the name
  std::string path;      // server end: socket path to remove at close (and its ".lock")
  DWORD timeout = kDefaultTimeout;
  bool server = false;
};

void pipe_close(const HandleInfo& info) {
  auto* st = static_cast<PipeState*>(info.data);
  if (info.fd >= 0 && info.fd != (st ? st->listen_fd : -1)) close(info.fd);
  if (st) {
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

}  // namespace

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
  if (!wait_fd(st->listen_fd, POLLIN, st->timeout)) return FALSE;
  int c = accept4(st->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) {
    set_last_error_from_errno(errno);
    return FALSE;
  }
  info.fd = c;
  if (!handle_update(pipe, info)) {
    close(c);
    return FALSE;
  }
  return TRUE;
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
    SetLastError(errno == ENOENT || errno == ECONNREFUSED ? ERROR_FILE_NOT_FOUND
                                                          : set_last_error_from_errno(errno));
    return INVALID_HANDLE_VALUE;
  }
  auto* st = new PipeState;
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

}  // namespace ostrel
