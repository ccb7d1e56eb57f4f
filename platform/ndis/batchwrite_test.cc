// The batch writer: every buffer arrives as its own write, whole and in
// order, through the submission ring (the descriptor registered with it
// or not, or refused) and through plain writes alike; a
// descriptor that takes nothing more drops what does not fit instead of
// holding the writer, and a bad descriptor writes nothing.
#include "platform/ndis/batchwrite.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace ostrel {
namespace {

// A connected pair whose first end does not block; with send_buffer, that
// end's send buffer is set to it (a small one fills after a few writes).
struct Pair {
  int fd[2] = {-1, -1};
  explicit Pair(int type, int send_buffer = 0) {
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fd), 0);
    fcntl(fd[0], F_SETFL, O_NONBLOCK);
    if (send_buffer > 0) setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  ~Pair() {
    close(fd[0]);
    close(fd[1]);
  }
  // Buffers on both ends large enough for every frame of a test at once.
  void widen() {
    int size = 4 << 20;
    setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fd[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
};

// `count` buffers laid end to end, buffer i of 1 + i * 7 % 300 bytes, each
// byte naming its buffer and place.
void make(size_t count, std::vector<uint8_t>* bytes, std::vector<size_t>* lens) {
  for (size_t i = 0; i < count; i++) {
    size_t n = 1 + i * 7 % 300;
    for (size_t k = 0; k < n; k++) bytes->push_back(static_cast<uint8_t>(i * 31 + k));
    lens->push_back(n);
  }
}

// The three ways a writer writes: through the ring naming the descriptor,
// through the ring with the descriptor registered, and with write(2).
enum class Mode { kRing, kRegistered, kPlain };
const char* name(Mode m) { return m == Mode::kRing ? "ring" : m == Mode::kRegistered ? "registered" : "plain"; }
void set_up(BatchWriter* w, Mode m, int fd) {
  if (m == Mode::kPlain) w->use_plain_writes();
  if (m == Mode::kRegistered) {
    EXPECT_EQ(w->register_fd(fd), w->batched());
  }
}
constexpr Mode kModes[] = {Mode::kRing, Mode::kRegistered, Mode::kPlain};

// Reads `count` buffers of make() from `fd` and checks each, whole and in
// order, and that nothing follows them.
void expect_buffers(int fd, const std::vector<uint8_t>& bytes, const std::vector<size_t>& lens) {
  size_t at = 0;
  for (size_t i = 0; i < lens.size(); i++) {
    uint8_t got[400];
    ssize_t n = recv(fd, got, sizeof got, MSG_DONTWAIT);
    ASSERT_EQ(n, static_cast<ssize_t>(lens[i])) << "buffer " << i;
    ASSERT_EQ(memcmp(got, bytes.data() + at, lens[i]), 0) << "buffer " << i;
    at += lens[i];
  }
  uint8_t more;
  EXPECT_LT(recv(fd, &more, 1, MSG_DONTWAIT), 0) << "nothing beyond the buffers";
}

TEST(BatchWriter, EveryBufferArrivesWholeAndInOrder) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(name(mode));
    BatchWriter w(16);
    Pair p(SOCK_SEQPACKET);
    p.widen();
    set_up(&w, mode, p.fd[0]);
    EXPECT_FALSE(mode == Mode::kPlain && w.batched());
    std::vector<uint8_t> bytes;
    std::vector<size_t> lens;
    make(100, &bytes, &lens);  // more than one batch, and a short last one
    EXPECT_EQ(w.write_all(p.fd[0], bytes.data(), lens), lens.size());
    expect_buffers(p.fd[1], bytes, lens);
  }
}

// Where the ring refuses to register a descriptor, its writes name it as
// before; a writer with one descriptor registered still writes others to
// themselves, and registering another moves the table to it.
TEST(BatchWriter, ARegistrationRefusedOrForAnotherDescriptorWritesWhereAsked) {
  std::vector<uint8_t> bytes;
  std::vector<size_t> lens;
  make(100, &bytes, &lens);
  {
    SCOPED_TRACE("refused: no open files allowed");
    BatchWriter w(16);
    Pair p(SOCK_SEQPACKET);
    p.widen();
    rlimit was;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
    rlimit none = was;
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    bool registered = w.register_fd(p.fd[0]);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
    EXPECT_FALSE(registered);
    EXPECT_EQ(w.write_all(p.fd[0], bytes.data(), lens), lens.size());
    expect_buffers(p.fd[1], bytes, lens);
  }
  {
    SCOPED_TRACE("refused: no descriptor, no ring");
    BatchWriter w(16);
    EXPECT_FALSE(w.register_fd(-1));
    w.use_plain_writes();
    Pair p(SOCK_SEQPACKET);
    p.widen();
    EXPECT_FALSE(w.register_fd(p.fd[0]));
    EXPECT_EQ(w.write_all(p.fd[0], bytes.data(), lens), lens.size());
    expect_buffers(p.fd[1], bytes, lens);
  }
  {
    SCOPED_TRACE("two descriptors");
    BatchWriter w(16);
    if (!w.batched()) GTEST_SKIP() << "no submission ring here";
    Pair a(SOCK_SEQPACKET), b(SOCK_SEQPACKET);
    a.widen();
    b.widen();
    ASSERT_TRUE(w.register_fd(a.fd[0]));
    EXPECT_EQ(w.write_all(b.fd[0], bytes.data(), lens), lens.size());
    expect_buffers(b.fd[1], bytes, lens);
    EXPECT_EQ(w.write_all(a.fd[0], bytes.data(), lens), lens.size());
    expect_buffers(a.fd[1], bytes, lens);
    ASSERT_TRUE(w.register_fd(b.fd[0]));
    EXPECT_EQ(w.write_all(a.fd[0], bytes.data(), lens), lens.size());
    expect_buffers(a.fd[1], bytes, lens);
    EXPECT_EQ(w.write_all(b.fd[0], bytes.data(), lens), lens.size());
    expect_buffers(b.fd[1], bytes, lens);
  }
}

// A descriptor that fills up and is drained meanwhile: the writes it
// refuses for a moment are written again before the ones behind them, so
// the order holds.
TEST(BatchWriter, WritesRefusedForAMomentKeepTheirPlace) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(name(mode));
    BatchWriter w(32);
    Pair p(SOCK_SEQPACKET, 4096);
    set_up(&w, mode, p.fd[0]);
    std::vector<uint8_t> bytes;
    std::vector<size_t> lens;
    make(600, &bytes, &lens);
    std::vector<std::vector<uint8_t>> got;
    std::thread reader([&] {
      uint8_t buffer[400];
      while (got.size() < lens.size()) {
        ssize_t n = recv(p.fd[1], buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.emplace_back(buffer, buffer + n);
      }
    });
    EXPECT_EQ(w.write_all(p.fd[0], bytes.data(), lens, 30000), lens.size());
    reader.join();
    ASSERT_EQ(got.size(), lens.size());
    size_t at = 0;
    for (size_t i = 0; i < lens.size(); i++) {
      ASSERT_EQ(got[i].size(), lens[i]) << "buffer " << i;
      ASSERT_EQ(memcmp(got[i].data(), bytes.data() + at, lens[i]), 0) << "buffer " << i;
      at += lens[i];
    }
  }
}

// The ring serves the thread that made it: a writer handed to another
// thread still writes every buffer, whole and in order, its descriptor
// registered or not.
TEST(BatchWriter, AWriterUsedOnAnotherThreadWritesAllInOrder) {
  for (Mode mode : {Mode::kRing, Mode::kRegistered}) {
    SCOPED_TRACE(name(mode));
    BatchWriter w(16);
    Pair p(SOCK_SEQPACKET);
    p.widen();
    set_up(&w, mode, p.fd[0]);
    std::vector<uint8_t> bytes;
    std::vector<size_t> lens;
    make(100, &bytes, &lens);
    size_t written[2] = {};
    std::thread other([&] {
      written[0] = w.write_all(p.fd[0], bytes.data(), lens);
      written[1] = w.write_all(p.fd[0], bytes.data(), lens);
    });
    other.join();
    EXPECT_EQ(written[0], lens.size());
    EXPECT_EQ(written[1], lens.size());
    for (int round = 0; round < 2; round++) {
      size_t at = 0;
      for (size_t i = 0; i < lens.size(); i++) {
        uint8_t got[400];
        ssize_t n = recv(p.fd[1], got, sizeof got, MSG_DONTWAIT);
        ASSERT_EQ(n, static_cast<ssize_t>(lens[i])) << "round " << round << " buffer " << i;
        ASSERT_EQ(memcmp(got, bytes.data() + at, lens[i]), 0) << "round " << round << " buffer " << i;
        at += lens[i];
      }
    }
  }
}

TEST(BatchWriter, AFullOrBadDescriptorDropsInsteadOfHolding) {
  for (Mode mode : kModes) {
    SCOPED_TRACE(name(mode));
    BatchWriter w(8);
    // A datagram pair that nobody reads: it takes a few, then refuses.
    Pair p(SOCK_DGRAM, 4096);
    set_up(&w, mode, p.fd[0]);
    std::vector<uint8_t> bytes;
    std::vector<size_t> lens;
    make(200, &bytes, &lens);
    size_t written = w.write_all(p.fd[0], bytes.data(), lens, 20);
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, lens.size());
    // What did arrive is a run of whole buffers from the first on.
    size_t at = 0;
    for (size_t i = 0; i < written; i++) {
      uint8_t got[400];
      ssize_t n = recv(p.fd[1], got, sizeof got, MSG_DONTWAIT);
      ASSERT_EQ(n, static_cast<ssize_t>(lens[i])) << "buffer " << i;
      ASSERT_EQ(memcmp(got, bytes.data() + at, lens[i]), 0) << "buffer " << i;
      at += lens[i];
    }
    EXPECT_EQ(w.write_all(-1, bytes.data(), lens), 0u);
  }
}

}  // namespace
}  // namespace ostrel
