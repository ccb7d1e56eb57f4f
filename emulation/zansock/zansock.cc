// The socket add-in of the emulation runtime, linked into libzanc (one
// library fewer for the loader to map and relocate at every start). The
// library's constructor calls its attach after the runtime's, which
// registers the file type "Socket" (slot 7) with the library's path, so a
// process that inherits socket descriptors finds the same type by name. Its BSD calls make and use
// runtime descriptors of that type; each holds a host socket, kept in
// non-blocking mode while the descriptor's own mode says whether calls
// wait. A waiting call watches the socket in short slices and ends with
// EINTR when a handled signal comes or the first blocking-socket event is
// pulsed (the second is then set). Errors are given in the runtime's
// numbering. Host names are looked up by the host's resolver; the answer
// is an entry of the calling thread's own and a failure's reason is in
// h_errno.
#include <fcntl.h>
#include <link.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "emulation/kernel/zan_layout.h"
#include "emulation/runtime/include/zan.h"
#include "emulation/runtime/zan_fd.h"
#include "emulation/zansock/zansock.h"
#include "platform/net/hostlookup.h"

extern "C" int zan_raise(int s);
extern "C" int ZanFcntl(int fd, int command, void* argument) __attribute__((weak));
extern "C" uint32_t zan_getuid(void);
extern "C" uint32_t zan_getgid(void);

namespace ostrel::zansock {
namespace {

using zan::ZAN_FILE_MAP;

// The runtime's numbers.
constexpr int Z_EINTR = 4, Z_EBADF = 9, Z_ENOMEM = 12, Z_EFAULT = 14, Z_EINVAL = 22, Z_EPIPE = 32;
constexpr int Z_SIGPIPE = 13;
constexpr int kNonBlocking = 0x04 | 0x80;
constexpr int kFcntlGetFl = 3, kFcntlSetFl = 4;
constexpr int kSliceMs = 5;
constexpr unsigned kIn = 1, kOut = 4, kErr = 8, kHup = 16;

int g_type = 7;

int runtime_errno(int e) {
  switch (e) {
    case EAGAIN: return 35;
    case EINPROGRESS: return 36;
    case EALREADY: return 37;
    case ENOTSOCK: return 38;
    case EDESTADDRREQ: return 39;
    case EMSGSIZE: return 40;
    case EPROTOTYPE: return 41;
    case ENOPROTOOPT: return 42;
    case EPROTONOSUPPORT: return 43;
    case ESOCKTNOSUPPORT: return 44;
    case EOPNOTSUPP: return 45;
    case EPFNOSUPPORT: return 46;
    case EAFNOSUPPORT: return 47;
    case EADDRINUSE: return 48;
    case EADDRNOTAVAIL: return 49;
    case ENETDOWN: return 50;
    case ENETUNREACH: return 51;
    case ENETRESET: return 52;
    case ECONNABORTED: return 53;
    case ECONNRESET: return 54;
    case ENOBUFS: return 55;
    case EISCONN: return 56;
    case ENOTCONN: return 57;
    case ESHUTDOWN: return 58;
    case ETIMEDOUT: return 60;
    case ECONNREFUSED: return 61;
    case EHOSTDOWN: return 64;
    case EHOSTUNREACH: return 65;
    default: return e >= 1 && e <= 34 ? e : Z_EINVAL;
  }
}

int fail(int runtime_error) {
  ZanSetErrno(runtime_error);
  return -1;
}

int fail_host() { return fail(runtime_errno(errno)); }

int host_of_value(uintptr_t raw) { return ZanHandleDescriptor(reinterpret_cast<void*>(raw)); }

bool is_socket(int host) {
  int kind = 0;
  socklen_t n = sizeof kind;
  return host >= 0 && getsockopt(host, SOL_SOCKET, SO_TYPE, &kind, &n) == 0;
}

// The host socket and mode of a descriptor of this type.
bool entry_of(int fd, int* host, int* fl) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e) || static_cast<int>(e.type) != g_type) return false;
  *host = host_of_value(e.handle);
  if (fl) *fl = e.fl_values;
  return *host >= 0;
}

// Waits until the socket is ready for events; false with EINTR when a
// handled signal came first.
bool wait_for(int host, short events) {
  unsigned long long points[2];
  ZanBlockingSocketStart(points);
  for (;;) {
    struct pollfd p = {host, events, 0};
    if (poll(&p, 1, 0) > 0) return true;
    // A handled signal (without the restart flag) ends it. A pulse of the
    // first blocking-socket event announces a long jump that moves this
    // thread: the wait, which holds nothing of the socket, has said so and
    // goes on until the jump comes (returning would run the program on
    // past the call it jumps out of).
    int r = ZanBlockingSocketWait(points, kSliceMs);
    if (r == -1) {
      ZanSetErrno(Z_EINTR);
      return false;
    }
  }
}

// A new descriptor of this type over a host socket (closed on failure).
int adopt(int host) {
  int flags = fcntl(host, F_GETFL);
  if (flags >= 0) fcntl(host, F_SETFL, flags | O_NONBLOCK);
  int fd = ZanAllocateFmapEntry();
  if (fd < 0) {
    close(host);
    return fail(Z_ENOMEM);
  }
  void* handle = ZanRegisterDescriptorHandle(host);
  if (!handle) {
    close(host);
    ZanFreeFmapEntry(fd);
    return fail(Z_ENOMEM);
  }
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 1, &e)) {
    ZanCloseHandle(handle, g_type);
    return -1;
  }
  e.type = static_cast<uint32_t>(g_type);
  e.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(handle));
  e.fd_flags = 0;
  e.fl_values = 2;  // read and write
  e.AtEof = 0;
  e.path[0] = '\0';
  ZanSetFmapEntry(fd, &e);
  return fd;
}

long receive(int fd, void* buffer, size_t count, int flags, sockaddr* from, socklen_t* from_length) {
  int host, fl;
  if (!entry_of(fd, &host, &fl)) return fail(Z_EBADF);
  for (;;) {
    ssize_t n = recvfrom(host, buffer, count, flags, from, from_length);
    if (n >= 0) return n;
    if (errno != EAGAIN || (fl & kNonBlocking)) return fail_host();
    if (!wait_for(host, POLLIN)) return -1;
  }
}

long transmit(int fd, const void* buffer, size_t count, int flags, const sockaddr* to, socklen_t to_length) {
  int host, fl;
  if (!entry_of(fd, &host, &fl)) return fail(Z_EBADF);
  for (;;) {
    ssize_t n = sendto(host, buffer, count, flags | MSG_NOSIGNAL, to, to_length);
    if (n >= 0) return n;
    if (errno == EPIPE) {
      zan_raise(Z_SIGPIPE);
      return fail(Z_EPIPE);
    }
    if (errno != EAGAIN || (fl & kNonBlocking)) return fail_host();
    if (!wait_for(host, POLLOUT)) return -1;
  }
}

// A read of nothing returns 0 at once, as read of a host socket does (only
// a receive waits for data to come).
int op_read(int fd, void* buffer, unsigned count) {
  if (count == 0) {
    int host, fl;
    return entry_of(fd, &host, &fl) ? 0 : fail(Z_EBADF);
  }
  return static_cast<int>(receive(fd, buffer, count, 0, nullptr, nullptr));
}

int op_write(int fd, const void* buffer, unsigned count) {
  return static_cast<int>(transmit(fd, buffer, count, 0, nullptr, 0));
}

int op_close(int fd) {
  ZAN_FILE_MAP e;
  if (!ZanGetFmapEntry(fd, 0, &e) || static_cast<int>(e.type) != g_type) return fail(Z_EBADF);
  // The handle owns the host socket; a duplicate keeps its own.
  ZanCloseHandle(reinterpret_cast<void*>(static_cast<uintptr_t>(e.handle)), g_type);
  return ZanFreeFmapEntry(fd) ? 0 : -1;
}

int op_fcntl(int fd, int command, void* argument) {
  if (command == kFcntlSetFl) {
    int wanted = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    if (ZanSetFlValues(fd, wanted | 2) != 0) return -1;
    return 0;
  }
  if (ZanFcntl) return ZanFcntl(fd, command, argument);
  if (command == kFcntlGetFl) {
    int host, fl;
    if (!entry_of(fd, &host, &fl)) return fail(Z_EBADF);
    return fl;
  }
  return fail(Z_EINVAL);
}

int op_ioctl(int fd, int request, void* argument, intptr_t) {
  int host, fl;
  if (!entry_of(fd, &host, &fl)) return fail(Z_EBADF);
  if (static_cast<unsigned>(request) == FIONBIO) {
    if (!argument) return fail(Z_EFAULT);
    int on = *static_cast<int*>(argument);
    return ZanSetFlValues(fd, on ? (fl | 0x80) : (fl & ~kNonBlocking)) == 0 ? 0 : -1;
  }
  if (static_cast<unsigned>(request) == FIONREAD) {
    if (!argument) return fail(Z_EFAULT);
    return ioctl(host, FIONREAD, argument) == 0 ? 0 : fail_host();
  }
  return fail(Z_EINVAL);
}

int op_fstat(int fd, void* status) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  if (!status) return fail(Z_EFAULT);
  auto* st = static_cast<ZanStatRecord*>(status);
  st->dev = static_cast<uint32_t>(g_type);
  st->ino = static_cast<uint32_t>(host);
  st->mode = 0xC1B6;  // a socket, read and write for all
  st->nlink = 1;
  st->uid = zan_getuid();
  st->gid = zan_getgid();
  st->rdev = 0;
  st->size = 0;
  return 0;
}

int op_is_yours(void* handle) { return is_socket(host_of_value(reinterpret_cast<uintptr_t>(handle))) ? 1 : 0; }

int op_open_from_handle(int fd, void* handle) {
  (void)fd;
  int host = host_of_value(reinterpret_cast<uintptr_t>(handle));
  if (!is_socket(host)) return 0;
  int flags = fcntl(host, F_GETFL);
  if (flags >= 0) fcntl(host, F_SETFL, flags | O_NONBLOCK);
  return 1;
}

bool in_set(const uint32_t* set, int fd) { return set && ((set[fd / 32] >> (fd % 32)) & 1u); }

// The select operation: the type's descriptors are watched together with
// the slot semaphore.
int op_select(void* wake, int nfds, void* readfds, void* writefds, void* exceptfds, void* timeout) {
  (void)timeout;
  auto* rd = static_cast<uint32_t*>(readfds);
  auto* wr = static_cast<uint32_t*>(writefds);
  auto* ex = static_cast<uint32_t*>(exceptfds);
  // poll's calls reach every descriptor, select's the first 256.
  if (nfds > ZAN_DESCRIPTOR_LIMIT) nfds = ZAN_DESCRIPTOR_LIMIT;
  int words = (nfds + 31) / 32;
  int fds[ZAN_DESCRIPTOR_LIMIT], hosts[ZAN_DESCRIPTOR_LIMIT];
  unsigned wanted[ZAN_DESCRIPTOR_LIMIT], ready[ZAN_DESCRIPTOR_LIMIT];
  int n = 0;
  for (int fd = 0; fd < nfds; ++fd) {
    unsigned w = (in_set(rd, fd) ? kIn : 0) | (in_set(wr, fd) ? kOut : 0);
    int host;
    if (!w || !entry_of(fd, &host, nullptr)) continue;
    fds[n] = fd;
    hosts[n] = host;
    wanted[n] = w;
    ++n;
  }
  for (int i = 0; i < words; ++i) {
    if (rd) rd[i] = 0;
    if (wr) wr[i] = 0;
    if (ex) ex[i] = 0;
  }
  int r = ZanWaitForDescriptorsOrSemaphore(wake, n, hosts, wanted, ready, 0xFFFFFFFFul);
  if (r == 0) {
    *ZanGetSelectWaitFlag(g_type) = 1;
    ZanSetErrno(Z_EINTR);
    return -2;
  }
  if (r < 0) return -1;
  int count = 0;
  for (int i = 0; i < n; ++i) {
    int fd = fds[i];
    bool broken = (ready[i] & (kErr | kHup)) != 0;
    if ((wanted[i] & kIn) && ((ready[i] & kIn) || broken)) {
      rd[fd / 32] |= 1u << (fd % 32);
      ++count;
    }
    if ((wanted[i] & kOut) && ((ready[i] & kOut) || broken)) {
      wr[fd / 32] |= 1u << (fd % 32);
      ++count;
    }
  }
  return count;
}

// The calling thread's look-up answer: IPv4 only, at most 35 addresses
// (as many as the socket library's entry has always held).
constexpr int kMaxAddresses = 35;
struct HostAnswer {
  hostent entry;
  char name[1025];
  char* aliases[1];
  in_addr addresses[kMaxAddresses];
  char* list[kMaxAddresses + 1];
};
thread_local HostAnswer t_answer;

hostent* answer(const char* name, const uint32_t* addresses, int count) {
  HostAnswer& a = t_answer;
  snprintf(a.name, sizeof a.name, "%s", name);
  a.aliases[0] = nullptr;
  for (int i = 0; i < count; ++i) {
    a.addresses[i].s_addr = addresses[i];
    a.list[i] = reinterpret_cast<char*>(&a.addresses[i]);
  }
  a.list[count] = nullptr;
  a.entry.h_name = a.name;
  a.entry.h_aliases = a.aliases;
  a.entry.h_addrtype = AF_INET;
  a.entry.h_length = 4;
  a.entry.h_addr_list = a.list;
  return &a.entry;
}

int lookup_error(int eai) {
  switch (eai) {
    case EAI_AGAIN: return TRY_AGAIN;
    case EAI_FAIL: return NO_RECOVERY;
    case EAI_NODATA:
    case EAI_ADDRFAMILY: return NO_DATA;
    default: return HOST_NOT_FOUND;
  }
}

// Whether the type of an entry says its host descriptor is no socket: the
// regular-file and device types are given from the host's own status (a
// host socket is typed a pipe), and a descriptor's kind never changes.
bool typed_as_file_or_device(const ZAN_FILE_MAP& e) {
  int type = static_cast<int>(e.type);
  return type == zan::kTypeDisk || type == zan::kTypeChar;
}

// Standard descriptors over host sockets (a program started by a network
// server) are of this type. A descriptor that is no socket is passed over
// on a look at its cached entry, without taking the entry's lock.
void retype_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    ZAN_FILE_MAP e;
    if (!ZanGetFmapEntry(fd, 0, &e) || typed_as_file_or_device(e) || !is_socket(host_of_value(e.handle))) continue;
    if (!ZanGetFmapEntry(fd, 1, &e)) continue;
    int host = host_of_value(e.handle);
    if (static_cast<int>(e.type) != g_type && e.ref_count == 1 && !typed_as_file_or_device(e) && is_socket(host)) {
      e.type = static_cast<uint32_t>(g_type);
      ZanSetFmapEntry(fd, &e);
      op_open_from_handle(fd, reinterpret_cast<void*>(static_cast<uintptr_t>(e.handle)));
    } else {
      ZanSetFmapEntry(fd, &e);
    }
  }
}

// The path of the library that holds this code, from the loader's list of
// modules (dladdr would search the library's symbols for the nearest name
// as well, some 18,000 instructions of every start); null when not found.
const char* library_path() {
  struct Look {
    uintptr_t address;
    const char* path;
  } look = {reinterpret_cast<uintptr_t>(&socket_addin_attach), nullptr};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* l = static_cast<Look*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && l->address >= lo && l->address - lo < ph.p_memsz) {
            l->path = info->dlpi_name;
            return 1;
          }
        }
        return 0;
      },
      &look);
  return look.path && look.path[0] ? look.path : nullptr;
}

}  // namespace

void socket_addin_attach() {
  ZanFileTypeOperations r{};
  snprintf(r.name, sizeof r.name, "%s", "Socket");
  r.select = op_select;
  r.close = op_close;
  r.read = op_read;
  r.write = op_write;
  r.ioctl = op_ioctl;
  r.fcntl = op_fcntl;
  r.fstat = op_fstat;
  r.is_yours = op_is_yours;
  r.open_from_handle = op_open_from_handle;
  int type = ZanRegisterFileType(&r, sizeof r, library_path());
  ZanCreateBlockingSocketEvents();
  if (type >= 0) g_type = type;
  retype_standard_descriptors();
}

}  // namespace ostrel::zansock

using namespace ostrel::zansock;

extern "C" {

int zan_socket(int domain, int type, int protocol) {
  int host = socket(domain, type, protocol);
  return host < 0 ? fail_host() : adopt(host);
}

int zan_bind(int fd, const sockaddr* address, socklen_t length) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  return bind(host, address, length) == 0 ? 0 : fail_host();
}

int zan_listen(int fd, int backlog) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  return listen(host, backlog) == 0 ? 0 : fail_host();
}

int zan_accept(int fd, sockaddr* address, socklen_t* length) {
  int host, fl;
  if (!entry_of(fd, &host, &fl)) return fail(Z_EBADF);
  for (;;) {
    int peer = accept(host, address, length);
    if (peer >= 0) return adopt(peer);
    if (errno != EAGAIN || (fl & kNonBlocking)) return fail_host();
    if (!wait_for(host, POLLIN)) return -1;
  }
}

int zan_connect(int fd, const sockaddr* address, socklen_t length) {
  int host, fl;
  if (!entry_of(fd, &host, &fl)) return fail(Z_EBADF);
  if (connect(host, address, length) == 0) return 0;
  if (errno != EINPROGRESS || (fl & kNonBlocking)) return fail_host();
  if (!wait_for(host, POLLOUT)) return -1;
  int error = 0;
  socklen_t n = sizeof error;
  getsockopt(host, SOL_SOCKET, SO_ERROR, &error, &n);
  return error == 0 ? 0 : fail(runtime_errno(error));
}

long zan_send(int fd, const void* buffer, size_t count, int flags) { return transmit(fd, buffer, count, flags, nullptr, 0); }

long zan_sendto(int fd, const void* buffer, size_t count, int flags, const sockaddr* to, socklen_t length) {
  return transmit(fd, buffer, count, flags, to, length);
}

long zan_recv(int fd, void* buffer, size_t count, int flags) { return receive(fd, buffer, count, flags, nullptr, nullptr); }

long zan_recvfrom(int fd, void* buffer, size_t count, int flags, sockaddr* from, socklen_t* length) {
  return receive(fd, buffer, count, flags, from, length);
}

int zan_shutdown(int fd, int how) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  return shutdown(host, how) == 0 ? 0 : fail_host();
}

int zan_getsockopt(int fd, int level, int name, void* value, socklen_t* length) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  if (getsockopt(host, level, name, value, length) != 0) return fail_host();
  // A pending error reads in the runtime's numbering.
  if (level == SOL_SOCKET && name == SO_ERROR && value) *static_cast<int*>(value) = *static_cast<int*>(value)
                                                                                          ? runtime_errno(*static_cast<int*>(value))
                                                                                          : 0;
  return 0;
}

int zan_setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  return setsockopt(host, level, name, value, length) == 0 ? 0 : fail_host();
}

int zan_getsockname(int fd, sockaddr* address, socklen_t* length) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  return getsockname(host, address, length) == 0 ? 0 : fail_host();
}

int zan_getpeername(int fd, sockaddr* address, socklen_t* length) {
  int host;
  if (!entry_of(fd, &host, nullptr)) return fail(Z_EBADF);
  return getpeername(host, address, length) == 0 ? 0 : fail_host();
}

hostent* zan_gethostbyname(const char* name) {
  if (name == nullptr || name[0] == '\0') {
    h_errno = HOST_NOT_FOUND;
    return nullptr;
  }
  ostrel::HostLookup<kMaxAddresses> lookup;
  int rc = lookup.run(name);
  if (rc != 0) {
    h_errno = lookup_error(rc);
    return nullptr;
  }
  if (lookup.count() == 0) {
    h_errno = NO_DATA;
    return nullptr;
  }
  return answer(lookup.canonical(), lookup.addresses(), lookup.count());
}

hostent* zan_gethostbyaddr(const void* address, socklen_t length, int type) {
  if (address == nullptr || type != AF_INET || length != 4) {
    h_errno = NO_RECOVERY;
    return nullptr;
  }
  uint32_t a;
  memcpy(&a, address, 4);
  char name[NI_MAXHOST];
  int rc = ostrel::host_name_of(a, name, sizeof name);
  if (rc != 0) {
    h_errno = lookup_error(rc);
    return nullptr;
  }
  return answer(name, &a, 1);
}

}  // extern "C"
