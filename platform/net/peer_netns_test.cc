// The owner of a loopback connection's other end: its user and its socket's
// inode, for a peer of root and for one of another user.
#include "platform/net/peer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "tests/support/net.h"

namespace ostrel {
namespace {

constexpr int kPort = 4190;

// Connects as the given user in a child, which writes its socket's inode
// and waits for the test to close; the accepted socket is returned.
int accept_from_child(int listener, uid_t uid, pid_t* child) {
  *child = fork();
  if (*child == 0) {
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    int s = testing::connect_loopback(kPort);
    struct stat st;
    if (s < 0 || fstat(s, &st) != 0) _exit(3);
    unsigned long inode = st.st_ino;
    if (write(s, &inode, sizeof inode) != sizeof inode) _exit(4);
    char byte;
    (void)!read(s, &byte, 1);
    _exit(0);
  }
  return accept(listener, nullptr, nullptr);
}

TEST(LoopbackPeer, UserAndInodeOfThePeerSocket) {
  int listener = testing::listen_loopback(kPort, 5);
  ASSERT_GE(listener, 0);
  for (uid_t uid : {0u, 65534u}) {
    pid_t child;
    int s = accept_from_child(listener, uid, &child);
    ASSERT_GE(s, 0);
    unsigned long inode = 0;
    ASSERT_EQ(read(s, &inode, sizeof inode), static_cast<ssize_t>(sizeof inode));
    LOOPBACK_PEER peer;
    ASSERT_TRUE(loopback_peer_owner(s, &peer)) << uid << " " << strerror(errno);
    EXPECT_EQ(peer.uid, uid);
    EXPECT_EQ(peer.inode, inode);
    close(s);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
  }
  // A socket that is not connected has no peer.
  LOOPBACK_PEER peer;
  EXPECT_FALSE(loopback_peer_owner(listener, &peer));
  close(listener);
}

int tcp_state(int s) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_state : -1;
}

// A peer that sent its request, shut its side and closed before the accept
// leaves only the kernel's closing remnant of its socket, which names no
// user (it reads as root): the owner is unknown then, for root's peer and
// for another user's.
TEST(LoopbackPeer, ClosedPeerHasNoOwner) {
  int listener = testing::listen_loopback(kPort, 5);
  ASSERT_GE(listener, 0);
  for (uid_t uid : {0u, 65534u}) {
    pid_t child = fork();
    if (child == 0) {
      if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
      int s = testing::connect_loopback(kPort);
      if (s < 0 || write(s, "S\n", 2) != 2 || shutdown(s, SHUT_WR) != 0) _exit(3);
      // Closed once the listener's side has taken the end of its sending.
      for (int i = 0; i < 1000 && tcp_state(s) != TCP_FIN_WAIT2; ++i) usleep(1000);
      close(s);
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(status, 0);
    int s = accept(listener, nullptr, nullptr);
    ASSERT_GE(s, 0);
    LOOPBACK_PEER peer;
    bool found = loopback_peer_owner(s, &peer);
    EXPECT_FALSE(found) << "uid " << uid << " read as " << peer.uid;
    close(s);
  }
  close(listener);
}

}  // namespace
}  // namespace ostrel
