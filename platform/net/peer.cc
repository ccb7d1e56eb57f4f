#include "platform/net/peer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/base/error.h"

namespace ostrel {

// One exact lookup through the kernel's socket diagnostics: the request
// names the peer socket by its own ends (its local address and port are the
// connection's remote ones), so no table is walked.
bool loopback_peer_owner(int socket, LOOPBACK_PEER* out) {
  if (platform_should_fail("loopback_peer_owner")) {
    errno = EACCES;
    return false;
  }
  sockaddr_in peer{}, self{};
  socklen_t length = sizeof peer;
  if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) < 0) return false;
  length = sizeof self;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&self), &length) < 0) return false;
  if (peer.sin_family != AF_INET || self.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return false;
  }
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message;
  memset(&message, 0, sizeof message);
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = 1;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  message.request.id.idiag_sport = peer.sin_port;
  message.request.id.idiag_dport = self.sin_port;
  message.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  message.request.id.idiag_dst[0] = self.sin_addr.s_addr;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  int error = ENOENT;
  if (sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = errno;
  } else {
    alignas(nlmsghdr) char reply[8192];
    ssize_t n;
    do {
      n = recv(nl, reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) error = errno;
    // The netlink walk, with lengths kept unsigned: a message is looked at
    // only while it lies whole inside what was received.
    size_t left = n > 0 ? static_cast<size_t>(n) : 0;
    auto whole = [&left](const nlmsghdr* h) {
      return left >= sizeof(nlmsghdr) && h->nlmsg_len >= sizeof(nlmsghdr) && h->nlmsg_len <= left;
    };
    auto next = [&left](nlmsghdr* h) {
      size_t step = NLMSG_ALIGN(h->nlmsg_len);
      left = step < left ? left - step : 0;
      return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(h) + step);
    };
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); whole(h); h = next(h)) {
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (h->nlmsg_len >= NLMSG_LENGTH(sizeof *e) && e->error < 0) error = -e->error;
        break;
      }
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
      auto* d = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
      if (d->id.idiag_sport != peer.sin_port || d->id.idiag_dport != self.sin_port ||
          d->id.idiag_src[0] != peer.sin_addr.s_addr || d->id.idiag_dst[0] != self.sin_addr.s_addr) {
        continue;
      }
      // A socket closed after its side was shut lives on only as the
      // kernel's closing remnant (told by its time-wait timer, 3, whatever
      // state it reports), which names no user (its user reads as root) and
      // no inode: its owner is not known.
      if (d->idiag_state == TCP_TIME_WAIT || d->idiag_timer == 3) {
        error = ENOTCONN;
        break;
      }
      out->uid = d->idiag_uid;
      out->inode = d->idiag_inode;
      found = true;
      break;
    }
  }
  close(nl);
  if (!found) errno = error;
  return found;
}

}  // namespace ostrel
