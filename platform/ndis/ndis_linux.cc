// The Linux binding: packet sockets as real adapters, TAPs as the upper
// protocol, and the Linux settings that keep frames away from the host
// stack except through the driver.
#include "platform/ndis/ndis_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/bpf.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstring>
#include <thread>

#include "platform/base/error.h"
#include "platform/ndis/batchwrite.h"
#include "platform/ndis/rxlinger.h"
#include "platform/ndis/rxslots.h"
#include "platform/ndis/writerqueues.h"

extern char** environ;

namespace ostrel {

namespace {

constexpr const char* NIC_MAC = "LinuxNic";
constexpr UINT ETH_HEADER = 14;
constexpr size_t MAX_FRAME = 65536 + 64;

// The header a packet socket with PACKET_VNET_HDR puts before each frame
// (the kernel's virtio network header).
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_NONE = 0;
constexpr uint8_t VIRTIO_NET_HDR_GSO_TCPV4 = 1;
constexpr uint8_t VIRTIO_NET_HDR_GSO_ECN = 0x80;

int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool write_sysctl(const std::string& path, const char* value) {
  int fd = open(("/proc/sys/" + path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, value, strlen(value)) == static_cast<ssize_t>(strlen(value));
  close(fd);
  return ok;
}

// The IPv4 settings of one scope ("all", "default" or an interface) that let
// route tokens through: local and loopback sources accepted, no reverse-path
// filter, no redirects.
void route_token_settings(const std::string& scope) {
  std::string base = "net/ipv4/conf/" + scope + "/";
  write_sysctl(base + "route_localnet", "1");
  write_sysctl(base + "accept_local", "1");
  write_sysctl(base + "rp_filter", "0");
  write_sysctl(base + "arp_announce", "2");
  write_sysctl(base + "send_redirects", "0");
}

bool has_ipv4(const std::string& ifname) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_INET) {
      std::string n = i->ifa_name;
      if (n == ifname || n.rfind(ifname + ":", 0) == 0) found = true;
    }
  }
  freeifaddrs(list);
  return found;
}

bool if_hw(const std::string& ifname, uint8_t mac[6], int* mtu) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq r{};
  strncpy(r.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFHWADDR, &r) == 0;
  if (ok) memcpy(mac, r.ifr_hwaddr.sa_data, 6);
  if (ok && mtu != nullptr) {
    ok = ioctl(s, SIOCGIFMTU, &r) == 0;
    *mtu = r.ifr_mtu;
  }
  close(s);
  return ok;
}

std::string mac_text(const uint8_t m[6]) {
  char t[32];
  snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return t;
}

// Adds b to a with the carry out of the top bit brought round to the
// bottom, as a ones' complement sum over 64-bit words does.
inline uint64_t add_around(uint64_t a, uint64_t b) {
  a += b;
  return a + (a < b);
}

// Adds the bytes at p to `acc` as words in the machine's own order, eight
// bytes at a time, then four, two and an odd last byte padded with zero.
// Ones' complement sums do not depend on the byte order as long as every
// word is taken the same way, nor on the word width as long as each carry
// out of the top comes round to the bottom; fold_native brings the total
// down to 16 bits, still in the machine's order.
uint64_t add_words(const uint8_t* p, size_t n, uint64_t acc) {
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
    acc = add_around(acc, w);
  }
  if (n >= 4) {
    uint32_t w;
    memcpy(&w, p, 4);
    acc = add_around(acc, w);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    memcpy(&w, p, 2);
    acc = add_around(acc, w);
    p += 2;
    n -= 2;
  }
  if (n) {
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    memcpy(&w, last, 2);
    acc = add_around(acc, w);
  }
  return acc;
}

uint16_t fold_native(uint64_t acc) {
  acc = (acc & 0xFFFFFFFF) + (acc >> 32);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}

// Adds the bytes at p as 16-bit big-endian words (an odd last byte padded
// with zero) to `sum`, ones' complement style.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum) {
  return sum + ntohs(fold_native(add_words(p, n, 0)));
}

uint16_t fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Full TCP or UDP checksum of an IPv4 packet (field zeroed first).
void l4_checksum(uint8_t* ip, size_t ip_len) {
  size_t ihl = (ip[0] & 0x0F) * 4u;
  if (ihl < 20 || ip_len < ihl) return;
  uint8_t proto = ip[9];
  size_t l4_len = ip_len - ihl;
  uint8_t* l4 = ip + ihl;
  size_t field;
  if (proto == IPPROTO_TCP && l4_len >= 20) field = 16;
  else if (proto == IPPROTO_UDP && l4_len >= 8) field = 6;
  else return;
  put16(l4 + field, 0);
  // The pseudo-header's addresses, protocol and length go into the same
  // machine-order sum as the segment's words, folded once at the end.
  uint32_t src, dst;
  memcpy(&src, ip + 12, 4);
  memcpy(&dst, ip + 16, 4);
  uint64_t acc = uint64_t{src} + dst + htons(proto) + htons(static_cast<uint16_t>(l4_len));
  uint16_t c = static_cast<uint16_t>(~ntohs(fold_native(add_words(l4, l4_len, acc))));
  if (proto == IPPROTO_UDP && c == 0) c = 0xFFFF;
  put16(l4 + field, c);
}

void ip_checksum(uint8_t* ip) {
  size_t ihl = (ip[0] & 0x0F) * 4u;
  put16(ip + 10, 0);
  put16(ip + 10, fold(sum16(ip, ihl, 0)));
}

}  // namespace

// Turns one frame from the packet socket into wire-size frames with
// finished checksums.
static void finish_frame(const virtio_net_hdr& h, const uint8_t* frame, size_t len, std::vector<std::vector<uint8_t>>* out) {
  std::vector<uint8_t> f(frame, frame + len);
  bool ipv4 = len >= ETH_HEADER + 20 && frame[12] == 0x08 && frame[13] == 0x00;
  uint8_t gso = h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN;
  if (gso == VIRTIO_NET_HDR_GSO_TCPV4 && ipv4) {
    uint8_t* ip = f.data() + ETH_HEADER;
    size_t ihl = (ip[0] & 0x0F) * 4u;
    // A header that cannot be cut is dropped: no frame beyond wire size
    // reaches the driver.
    if (ihl < 20 || ip[9] != IPPROTO_TCP || len < ETH_HEADER + ihl + 20) return;
    uint8_t* tcp = ip + ihl;
    size_t doff = (tcp[12] >> 4) * 4u;
    size_t headers = ETH_HEADER + ihl + doff;
    if (doff < 20 || len < headers || h.gso_size == 0) return;
    size_t payload = len - headers;
    // A segment's IPv4 total length is 16 bits: with long IP and TCP
    // options a segment of the size asked for may not fit, so it is cut
    // smaller (TCP takes any segment size).
    size_t seg = std::min<size_t>(h.gso_size, 0xFFFF - ihl - doff);
    uint32_t seq;
    memcpy(&seq, tcp + 4, 4);
    seq = ntohl(seq);
    uint16_t id = static_cast<uint16_t>(ip[4] << 8 | ip[5]);
    uint8_t flags = tcp[13];
    size_t count = (payload + seg - 1) / seg;
    for (size_t i = 0; i < count && i < 1024; i++) {
      size_t off = i * seg;
      size_t n = std::min<size_t>(seg, payload - off);
      std::vector<uint8_t> s(f.begin(), f.begin() + static_cast<long>(headers));
      s.insert(s.end(), f.begin() + static_cast<long>(headers + off), f.begin() + static_cast<long>(headers + off + n));
      uint8_t* sip = s.data() + ETH_HEADER;
      uint8_t* stcp = sip + ihl;
      put16(sip + 2, static_cast<uint16_t>(ihl + doff + n));
      put16(sip + 4, static_cast<uint16_t>(id + i));
      uint32_t sseq = htonl(seq + static_cast<uint32_t>(off));
      memcpy(stcp + 4, &sseq, 4);
      uint8_t sf = flags;
      if (i + 1 < count) sf &= static_cast<uint8_t>(~(0x01 | 0x08));  // FIN, PSH only on the last
      if (i > 0) sf &= static_cast<uint8_t>(~0x80);                    // CWR only on the first
      stcp[13] = sf;
      ip_checksum(sip);
      l4_checksum(sip, ihl + doff + n);
      out->push_back(std::move(s));
    }
    return;
  }
  if (gso != VIRTIO_NET_HDR_GSO_NONE) return;  // other GSO kinds are not carried
  if ((h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && ipv4) {
    uint8_t* ip = f.data() + ETH_HEADER;
    size_t ip_len = static_cast<size_t>(ip[2] << 8 | ip[3]);
    if (ip_len <= len - ETH_HEADER) l4_checksum(ip, ip_len);
  } else if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
    size_t start = h.csum_start, field = start + h.csum_offset;
    if (field + 2 <= len && start < len) {
      uint16_t c = fold(sum16(f.data() + start, len - start, 0));
      put16(f.data() + field, c);
    }
  }
  out->push_back(std::move(f));
}

bool ndis_linux_finish_frame(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>* frames) {
  frames->clear();
  if (length < sizeof(virtio_net_hdr) + ETH_HEADER) return false;
  virtio_net_hdr h;
  memcpy(&h, data, sizeof h);
  finish_frame(h, data + sizeof h, length - sizeof h, frames);
  return !frames->empty();
}

size_t ndis_linux_finish_in_place(uint8_t* data, size_t length) {
  if (length < sizeof(virtio_net_hdr) + ETH_HEADER) return 0;
  virtio_net_hdr h;
  memcpy(&h, data, sizeof h);
  if ((h.gso_type & ~VIRTIO_NET_HDR_GSO_ECN) != VIRTIO_NET_HDR_GSO_NONE) return 0;
  uint8_t* f = data + sizeof h;
  size_t len = length - sizeof h;
  if (h.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) {
    bool ipv4 = len >= ETH_HEADER + 20 && f[12] == 0x08 && f[13] == 0x00;
    if (ipv4) {
      uint8_t* ip = f + ETH_HEADER;
      size_t ip_len = static_cast<size_t>(ip[2] << 8 | ip[3]);
      if (ip_len <= len - ETH_HEADER) l4_checksum(ip, ip_len);
    } else {
      size_t start = h.csum_start, field = start + h.csum_offset;
      if (field + 2 <= len && start < len) {
        uint16_t c = fold(sum16(f + start, len - start, 0));
        put16(f + field, c);
      }
    }
  }
  return len;
}

// ---- the real adapter: LOWER through packet sockets -------------------------------
// One packet socket on LOWER and the receive ring the kernel fills for it
// (frame slots of frame_size bytes, frame_count of them, mapped at ring).
struct RxRing {
  int fd = -1;
  uint8_t* ring = nullptr;
  size_t ring_bytes = 0;
  size_t frame_size = 0;
  size_t frame_count = 0;
  // Which slots the reader has taken and who still holds their frames.
  std::unique_ptr<RxSlots> slots;
  // The socket's counts read so far (reading them sets the kernel's to 0).
  uint64_t ring_frames = 0;
  uint64_t ring_dropped = 0;

  RxRing() = default;
  RxRing(const RxRing&) = delete;
  RxRing& operator=(const RxRing&) = delete;
  ~RxRing() {
    if (ring != nullptr) munmap(ring, ring_bytes);
    if (fd >= 0) close(fd);
  }
};

struct LinuxBinding::Nic {
  std::string name;
  int ifindex = 0;
  uint8_t mac[6] = {};
  int mtu = 1500;
  NDIS_HANDLE adapter = nullptr;
  std::atomic<NDIS_HANDLE> open{nullptr};
  std::atomic<bool> stopping{false};
  std::thread reader;
  uint32_t lookahead = 1500;
  // The receive rings, all read by the one reader; frames are sent
  // through the first one's socket. Several rings share LOWER's frames by
  // flow (a fanout group hashing each frame's flow), so a flow's frames
  // all lie in one ring, in order.
  std::vector<std::unique_ptr<RxRing>> rings;
};

namespace {

// The receive context of an indication: the frame, and its ring slot when
// it lies in one (a protocol may then hold it there).
struct Indicated {
  const uint8_t* frame;
  size_t length;
  RxSlots* slots = nullptr;
  size_t slot = 0;
};

// A receive ring: 8 MiB of frame slots, each large enough for an MTU frame
// behind the ring's own headers; each ring of a fanout group has as much.
// Shared out among four rings, a ring that a few busy flows hashed to
// filled four times as fast while the reader waited for the writers, and
// it lost more than the one ring had. A frame too long for its slot (a GSO
// frame of many segments) is read whole from the socket instead.
constexpr size_t RING_BYTES = 8u << 20;
constexpr size_t RING_BLOCK = 64u << 10;
// The reader and the TAP's writers do what a kernel does for a driver
// below the threads (take frames off the wire, hand them to the host
// stack): they run ahead of ordinary threads, a flood's senders among them
// (the reader runs the driver's receive queue as well). The writers take
// this raised ordinary priority, the reader the real-time class (see
// reader_class); without the privilege they keep the ordinary priority.
constexpr int BINDING_NICE = -10;

// The TAP's writers run at the raised ordinary priority. Where the reader
// may not take the real-time class (see reader_class; the writer makes the
// same test), they run in the batch class as well: a writer woken with
// frames then does not take the processor from the thread that runs there,
// the reader above all, which hands them frames and wakes them once a run.
// Woken on the reader's processor, an ordinary writer took it from an
// ordinary reader some three hundred times a second under a flood, and the
// ring filled meanwhile. A real-time reader is taken from by no ordinary
// thread, and there the batch class only made the writers wait: behind a
// flood's senders a batch writer woken with frames waited 0.7 to 1.2 ms
// on average (a sixth to a third of its wake-ups over 1 ms), an ordinary
// one a quarter of a millisecond (one in twenty over 1 ms), while the
// reader waited for their room.
void tap_writer_class() {
  sched_param rt{};
  rt.sched_priority = sched_get_priority_min(SCHED_RR);
  sched_param p{};
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &rt) == 0)
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &p);
  else
    sched_setscheduler(0, SCHED_BATCH, &p);
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BINDING_NICE);
}

// The reader runs in the round-robin real-time class at its lowest
// priority, the driver's receive thread's: no ordinary thread (a writer, a
// flood's sender, the host's own) takes its processor from it while frames
// wait. At nice -10 it was still preempted about once every 1,000 to 2,000
// frames of the benchmark's flood on a busy machine, each time for as long
// as the scheduler gave the other thread, and the ring (4,096 frames, under
// 3 ms of a flood) filled meanwhile. It never waits for an ordinary
// thread without sleeping (its locks are mutexes, and it looks again at an
// empty ring for at most RX_HOLD before it polls), so it gives the
// processor back whenever the ring runs dry. Without the privilege it
// takes the raised ordinary priority.
void reader_class() {
  sched_param p{};
  p.sched_priority = sched_get_priority_min(SCHED_RR);
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &p) != 0)
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), BINDING_NICE);
}

// Frames indicated before the driver is told to run its queue, while more
// wait in the ring (an empty ring tells it at once). Each telling runs the
// driver's queue and hands the TAP's writers what it staged, waking them,
// so a run is long, yet well below the driver's receive packets and the
// queue depth at which it sheds connection attempts.
constexpr unsigned RX_BATCH = 128;
// How long an indication may wait for a protocol's packet descriptor before
// the frame is refused as on a shortage.
constexpr unsigned RX_WAIT_MS = 50;

void nic_indicate(NDIS_HANDLE open, const uint8_t* frame, size_t length, RxSlots* slots = nullptr,
                  size_t slot = 0) {
  Indicated ctx{frame, length, slots, slot};
  NDIS_STATUS status;
  UINT size = static_cast<UINT>(length) - ETH_HEADER;
  NdisIndicateReceive(&status, open, &ctx, const_cast<uint8_t*>(frame), ETH_HEADER,
                      const_cast<uint8_t*>(frame) + ETH_HEADER, size, size);
}

// One read (virtio header, then the frame) handed to the driver: finished
// where it lies when it needs no cutting, else cut into wire-size copies.
// A frame finished where it lies in ring slot `slot` of `slots` may be held
// there by the protocol; copies may not.
bool nic_deliver(NDIS_HANDLE open, uint8_t* data, size_t n, std::vector<std::vector<uint8_t>>* frames,
                 RxSlots* slots = nullptr, size_t slot = 0) {
  size_t len = ndis_linux_finish_in_place(data, n);
  if (len != 0) {
    nic_indicate(open, data + sizeof(virtio_net_hdr), len, slots, slot);
    return true;
  }
  ndis_linux_finish_frame(data, n, frames);
  for (auto& f : *frames) nic_indicate(open, f.data(), f.size());
  return !frames->empty();
}

// How long the reader looks again at an empty ring before it ends a run
// of indications (about what waking a writer costs), and how long a run
// may be held open at most (see RxLinger): far below what a host's
// retransmission or a flow's pacing would notice.
constexpr auto RX_LINGER = std::chrono::microseconds(10);
constexpr auto RX_HOLD = std::chrono::microseconds(100);

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

struct ReaderState {
  LinuxBinding::Nic* nic;
  const NdisAllocationWait* wait = nullptr;
  unsigned since_complete = 0;
  RxLinger linger{RX_BATCH, RX_LINGER, RX_HOLD};
};

// Gives the kernel back, in ring order, the slots of ring `r` whose frames
// nothing holds any more.
void give_back_slots(RxRing* r) {
  r->slots->give_back([r](size_t slot) {
    auto* h = reinterpret_cast<tpacket2_hdr*>(r->ring + slot * r->frame_size);
    __atomic_store_n(&h->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
  });
}

void reader_complete(void* context) {
  auto* r = static_cast<ReaderState*>(context);
  NDIS_HANDLE open = r->nic->open.load();
  if (r->since_complete != 0 && open != nullptr) {
    // The protocol may run its queue on this thread now: what it allocates
    // there fails at once on a shortage, as on any other thread; only the
    // indications wait for a packet (and this call, made while one waits,
    // frees what it waits for).
    ndis_set_allocation_wait(nullptr);
    NdisIndicateReceiveComplete(open);
    ndis_set_allocation_wait(r->wait);
  }
  r->since_complete = 0;
  r->linger.told();
  // The run's frames have been judged and copied on: their slots go back.
  for (auto& ring : r->nic->rings) give_back_slots(ring.get());
}

// Frames the reader takes from one ring before it looks at the next, while
// that ring has more: enough to keep to one ring's lines for a while, few
// enough that no ring waits long behind another.
constexpr unsigned RX_TURN = 32;

// Takes frames from the receive rings, each in the order the kernel filled
// its slots: no system call while frames are waiting, and the copy into a
// ring is made by the kernel on the CPU that received the frame. The rings
// are taken in turn, RX_TURN frames at most from one before the next; a
// flow's frames all lie in one ring, so each flow is indicated in order. A
// slot marked as copied holds a truncated frame whose whole copy waits in
// its socket's queue, in the same order. A frame finished where it lies is
// handed to the protocol there, which may hold it past the indication (the
// driver holds each until its run has gone up): its slot, and every slot
// after it in its ring, goes back to the kernel once nothing holds it
// (RxSlots).
void nic_reader(LinuxBinding::Nic* nic) {
  std::vector<uint8_t> whole(MAX_FRAME);
  std::vector<std::vector<uint8_t>> frames;
  ReaderState state{nic};
  unsigned& since_complete = state.since_complete;
  auto complete = [&] { reader_complete(&state); };
  // A protocol whose packets are all out makes this thread wait for one
  // (after telling it to run its queue) with the frame still in its slot,
  // rather than refuse a frame already read: while it waits, the ring
  // fills and the kernel drops what does not fit, before any copy.
  NdisAllocationWait wait;
  wait.before = reader_complete;
  wait.context = &state;
  wait.stop = &nic->stopping;
  wait.limit_ms = RX_WAIT_MS;
  state.wait = &wait;
  ndis_set_allocation_wait(&wait);
  reader_class();
  std::vector<pollfd> fds;
  for (auto& ring : nic->rings) fds.push_back(pollfd{ring->fd, POLLIN, 0});
  const size_t count = nic->rings.size();
  size_t current = 0;
  size_t dry = 0;       // rings found empty one after the other
  unsigned turn = 0;    // frames taken from the current ring in this turn
  auto next_ring = [&] {
    turn = 0;
    current = current + 1 == count ? 0 : current + 1;
  };
  while (!nic->stopping) {
    RxRing& ring = *nic->rings[current];
    RxSlots& slots = *ring.slots;
    if (slots.full()) {
      // Every slot is taken and the oldest is still held: the driver's
      // queue is run to let go of what it holds, then the reader waits for
      // the holders (a thread running the queue elsewhere) a moment.
      complete();
      if (slots.full()) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        give_back_slots(&ring);
      }
      continue;
    }
    size_t at = slots.next();
    auto* h = reinterpret_cast<tpacket2_hdr*>(ring.ring + at * ring.frame_size);
    uint32_t status = __atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE);
    if ((status & TP_STATUS_USER) == 0) {
      // The other rings are looked at before this one counts as dry.
      next_ring();
      if (++dry < count) continue;
      dry = 0;
      if (state.linger.look_again()) {
        cpu_pause();
        continue;
      }
      complete();
      for (pollfd& p : fds) p.revents = 0;
      poll(fds.data(), fds.size(), 200);
      continue;
    }
    dry = 0;
    const auto* from = reinterpret_cast<const sockaddr_ll*>(reinterpret_cast<uint8_t*>(h) +
                                                            TPACKET_ALIGN(sizeof(tpacket2_hdr)));
    NDIS_HANDLE open = nic->open.load();
    bool wanted = from->sll_pkttype != PACKET_OUTGOING && open != nullptr;
    slots.take();
    if (status & TP_STATUS_COPY) {
      ssize_t n = recv(ring.fd, whole.data(), whole.size(), MSG_DONTWAIT);
      if (wanted && n >= static_cast<ssize_t>(sizeof(virtio_net_hdr) + ETH_HEADER) &&
          nic_deliver(open, whole.data(), static_cast<size_t>(n), &frames)) {
        since_complete++;
        state.linger.frame();
      }
    } else if (wanted && h->tp_snaplen == h->tp_len && h->tp_mac >= sizeof(virtio_net_hdr) &&
               h->tp_mac + h->tp_snaplen <= ring.frame_size && h->tp_snaplen >= ETH_HEADER) {
      // The kernel puts the virtio header just before the frame.
      uint8_t* data = reinterpret_cast<uint8_t*>(h) + h->tp_mac - sizeof(virtio_net_hdr);
      if (nic_deliver(open, data, sizeof(virtio_net_hdr) + h->tp_snaplen, &frames, &slots, at)) {
        since_complete++;
        state.linger.frame();
      }
    }
    slots.done();
    // A slot with no older one waiting goes back at once unless held; the
    // slots of a run go back at its end (reader_complete).
    if (slots.taken() == 1) give_back_slots(&ring);
    if (since_complete >= RX_BATCH) complete();
    if (++turn >= RX_TURN && count > 1) next_ring();
  }
  ndis_set_allocation_wait(nullptr);
}

// One packet socket on LOWER with virtio headers and a receive ring of
// about `bytes`, bound to LOWER; null with errno set.
std::unique_ptr<RxRing> nic_open_ring(const LinuxBinding::Nic* nic, size_t bytes) {
  auto r = std::make_unique<RxRing>();
  r->fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (r->fd < 0) return nullptr;
  int on = 1, v2 = TPACKET_V2;
  if (setsockopt(r->fd, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) != 0 ||
      setsockopt(r->fd, SOL_PACKET, PACKET_VERSION, &v2, sizeof v2) != 0 ||
      setsockopt(r->fd, SOL_PACKET, PACKET_COPY_THRESH, &on, sizeof on) != 0)
    return nullptr;
  // Frames this socket sends are not wanted back (older kernels lack the
  // option; the reader skips them by type as well).
  setsockopt(r->fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
  size_t need = TPACKET_ALIGN(TPACKET2_HDRLEN + 16) + sizeof(virtio_net_hdr) + ETH_HEADER + 4 +
                static_cast<size_t>(std::max(nic->mtu, 1500));
  size_t frame = 2048;
  while (frame < need) frame *= 2;
  size_t block = std::max(frame, RING_BLOCK);
  tpacket_req req{};
  req.tp_block_size = static_cast<unsigned>(block);
  req.tp_block_nr = static_cast<unsigned>(std::max<size_t>(bytes / block, 1));
  req.tp_frame_size = static_cast<unsigned>(frame);
  req.tp_frame_nr = static_cast<unsigned>(block / frame * req.tp_block_nr);
  if (setsockopt(r->fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) return nullptr;
  size_t ring_bytes = static_cast<size_t>(req.tp_block_size) * req.tp_block_nr;
  void* ring = mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, r->fd, 0);
  if (ring == MAP_FAILED) return nullptr;
  r->ring = static_cast<uint8_t*>(ring);
  r->ring_bytes = ring_bytes;
  r->frame_size = frame;
  r->frame_count = req.tp_frame_nr;
  r->slots = std::make_unique<RxSlots>(r->frame_count);
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = nic->ifindex;
  if (::bind(r->fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) return nullptr;
  // Whole copies of frames too long for a slot wait in the socket's queue.
  int size = 4 << 20;
  setsockopt(r->fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  return r;
}

// The receive rings a LOWER is read through: one per processor pair, up
// to four. The kernel copies each frame into its ring on the processor that
// received it, under that socket's lock: with one ring, a flood from
// several processors spent more time waiting for that lock and moving the
// ring's lines between processors than in the copies themselves.
unsigned nic_ring_count() {
  unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp(cpus / 2, 1u, 4u);
}

// Opens `count` rings sharing LOWER's frames as one fanout group that
// sends each frame to the ring its flow hashes to (the kernel's symmetric
// flow hash over addresses and, for TCP and UDP datagrams that are not
// fragments, ports); false with errno set when the kernel refuses any
// step, the rings opened so far closed again. A refusal of the group can
// be armed with platform_fail_next("packet_fanout", ...).
bool nic_open_fanout(LinuxBinding::Nic* nic, unsigned count) {
  for (unsigned i = 0; i < count; i++) {
    std::unique_ptr<RxRing> r = nic_open_ring(nic, RING_BYTES);
    int arg = PACKET_FANOUT_HASH << 16;
    if (r != nullptr && i == 0) {
      // The first names a new group; the kernel picks an id no other group
      // in this namespace holds, and the rest join by it.
      arg |= PACKET_FANOUT_FLAG_UNIQUEID << 16;
    } else if (r != nullptr) {
      int first = 0;
      socklen_t len = sizeof first;
      if (getsockopt(nic->rings[0]->fd, SOL_PACKET, PACKET_FANOUT, &first, &len) != 0) r = nullptr;
      arg |= first & 0xFFFF;
    }
    if (r == nullptr || platform_should_fail_errno("packet_fanout") ||
        setsockopt(r->fd, SOL_PACKET, PACKET_FANOUT, &arg, sizeof arg) != 0) {
      int e = errno;
      nic->rings.clear();
      errno = e;
      return false;
    }
    nic->rings.push_back(std::move(r));
  }
  return true;
}

// The packet sockets on LOWER with virtio headers and their receive rings:
// `count` in a fanout group where the kernel allows it, else one ring of
// RING_BYTES; false with errno set.
bool nic_open_sockets(LinuxBinding::Nic* nic, unsigned count) {
  if (count > 1 && nic_open_fanout(nic, count)) return true;
  std::unique_ptr<RxRing> r = nic_open_ring(nic, RING_BYTES);
  if (r == nullptr) return false;
  nic->rings.push_back(std::move(r));
  return true;
}

NDIS_STATUS nic_open(NDIS_STATUS* open_error, NDIS_HANDLE* mac_binding, UINT* selected, NDIS_MEDIUM* media,
                     UINT count, NDIS_HANDLE open, NDIS_HANDLE ctx, UINT, void*) {
  auto* nic = static_cast<LinuxBinding::Nic*>(ctx);
  *open_error = NDIS_STATUS_SUCCESS;
  UINT i = 0;
  if (!ndis_select_medium(media, count, NdisMedium802_3, &i)) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  if (nic->open.load() != nullptr) return NDIS_STATUS_FAILURE;
  *selected = i;
  *mac_binding = nic;
  nic->open = open;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nic_close(NDIS_HANDLE b) {
  static_cast<LinuxBinding::Nic*>(b)->open = nullptr;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS nic_send(NDIS_HANDLE b, NDIS_PACKET* packet) {
  auto* nic = static_cast<LinuxBinding::Nic*>(b);
  int fd = nic->rings.front()->fd;
  UINT total = 0;
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
  std::vector<uint8_t> f(sizeof(virtio_net_hdr) + total);
  memset(f.data(), 0, sizeof(virtio_net_hdr));
  ndis_packet_copy_out(packet, 0, total, f.data() + sizeof(virtio_net_hdr));
  ssize_t n = send(fd, f.data(), f.size(), MSG_DONTWAIT);
  return n == static_cast<ssize_t>(f.size()) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

NDIS_STATUS nic_transfer(NDIS_HANDLE, NDIS_HANDLE rctx, UINT offset, UINT count, NDIS_PACKET* packet,
                         UINT* transferred) {
  auto* ctx = static_cast<const Indicated*>(rctx);
  *transferred = 0;
  size_t start = ETH_HEADER + static_cast<size_t>(offset);
  if (start > ctx->length || count > ctx->length - start) return NDIS_STATUS_FAILURE;
  *transferred = ndis_packet_copy_in(packet, ctx->frame + start, count);
  return NDIS_STATUS_SUCCESS;
}

NDIS_RECEIVE_HOLD* nic_hold(NDIS_HANDLE, NDIS_HANDLE rctx) {
  auto* ctx = static_cast<const Indicated*>(rctx);
  return ctx->slots != nullptr ? ctx->slots->hold(ctx->slot) : nullptr;
}

NDIS_STATUS nic_reset(NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

NDIS_STATUS nic_request(NDIS_HANDLE b, NDIS_REQUEST* r) {
  auto* nic = static_cast<LinuxBinding::Nic*>(b);
  auto answer = [&](const void* v, UINT n) { return ndis_request_answer(r, v, n); };
  if (r->RequestType == NdisRequestSetInformation) {
    if ((r->Oid == OID_GEN_CURRENT_LOOKAHEAD || r->Oid == OID_GEN_MAXIMUM_LOOKAHEAD) &&
        r->InformationBufferLength >= 4) {
      memcpy(&nic->lookahead, r->InformationBuffer, 4);
      r->BytesDone = 4;
      return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  uint32_t v;
  switch (r->Oid) {
    case OID_GEN_MEDIA_IN_USE: v = NdisMedium802_3; return answer(&v, 4);
    case OID_GEN_MAXIMUM_LOOKAHEAD: v = static_cast<uint32_t>(nic->mtu); return answer(&v, 4);
    case OID_GEN_CURRENT_LOOKAHEAD: return answer(&nic->lookahead, 4);
    case OID_GEN_MAXIMUM_FRAME_SIZE: v = static_cast<uint32_t>(nic->mtu); return answer(&v, 4);
    case OID_802_3_CURRENT_ADDRESS:
    case OID_802_3_PERMANENT_ADDRESS: return answer(nic->mac, 6);
    default: return NDIS_STATUS_INVALID_OID;
  }
}

}  // namespace

// ---- the upper protocol: the host stack behind a TAP ------------------------------------
// One writer of frames to the host stack and the TAP queue it writes to.
struct TapWriter {
  int fd = -1;
  std::thread writer;
};

struct LinuxBinding::Tap {
  std::string name;
  std::string lower;
  std::vector<int> fds;  // one per queue of the TAP
  std::vector<TapWriter> writers;
  std::unique_ptr<WriterQueues> queues;  // the frames waiting for each writer
  uint8_t mac[6] = {};
  NDIS_HANDLE binding = nullptr;
  NDIS_HANDLE packets = nullptr;
  NDIS_HANDLE buffers = nullptr;
  std::atomic<bool> stopping{false};
  std::thread reader;
  bool steered = false;  // a steering program sends the host's frames to the first queue
};

namespace {

// Frames for the host stack wait for one of the TAP's writer threads, which
// writes them in order, so the thread that indicates (the driver's receive
// thread) does not carry the host stack's work for each frame. They wait
// TAP_QUEUE frames a writer at most, counted over all the writers (one
// writer that waits for a processor may hold the others' share); full
// queues make the indicating thread wait, as a slow write did.
constexpr size_t TAP_QUEUE = 1024;
// Frames handed to the TAP per system call at most, and staged for one
// writer before they are handed over in the middle of a run.
constexpr unsigned TAP_BATCH = 64;

// The host stack takes each write to a TAP on the writing thread, and
// takes writes from several threads at once: a few writers spread that
// work over the processors. A TAP made with several queues (as many as
// writers) gets each writer its own queue; a TAP of one queue is shared.
unsigned tap_writer_count() {
  unsigned cpus = std::thread::hardware_concurrency();
  return std::clamp(cpus / 2, 1u, 4u);
}

// The flow of a frame (IPv4 addresses, protocol and, for TCP and UDP
// datagrams that are not fragments, the ports) as a hash; other frames are
// all one flow. Each flow's frames go to one writer at a time, so they
// reach the host in the order indicated.
uint32_t tap_flow_of(const uint8_t* header, const uint8_t* body, size_t body_len) {
  if (header[12] != 0x08 || header[13] != 0x00 || body_len < 20) return 0;
  size_t ihl = (body[0] & 0x0Fu) * 4;
  // The fields are taken a word at a time and mixed by multiplication: a
  // byte-at-a-time hash cost some eighty instructions a frame here.
  uint64_t addresses;
  memcpy(&addresses, body + 12, 8);
  uint32_t ports = 0;
  bool fragment = ((body[6] << 8 | body[7]) & 0x3FFF) != 0;
  if (!fragment && (body[9] == IPPROTO_TCP || body[9] == IPPROTO_UDP) && ihl >= 20 && body_len >= ihl + 4)
    memcpy(&ports, body + ihl, 4);
  uint64_t x = addresses * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(ports) << 8 | body[9]) * 0xC2B2AE3D27D4EB4Full;
  x ^= x >> 29;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 32;
  return static_cast<uint32_t>(x);
}

// The frames of a run of indications are staged for their flows' writers
// and handed over at the run's end (the driver's receive-complete) or
// once a full batch is staged for one writer (see WriterQueues).
void tap_enqueue(LinuxBinding::Tap* tap, const uint8_t* header, const uint8_t* body, size_t body_len) {
  // The host stack routes tokens only in frames addressed to the TAP itself.
  tap->queues->put(tap_flow_of(header, body, body_len),
                   {{tap->mac, 6}, {header + 6, ETH_HEADER - 6}, {body, body_len}});
}

void tap_writer(LinuxBinding::Tap* tap, size_t index) {
  WriterQueues& queues = *tap->queues;
  int fd = tap->writers[index].fd;
  WriterQueues::Frames frames;
  // A TAP takes one frame per write: the frames waiting are handed over
  // as many writes in one system call where the kernel allows it.
  BatchWriter out(TAP_BATCH);
  // The descriptor stays open until this thread has ended (the binding
  // joins its writers before it closes the TAP's queues), so the ring may
  // hold it in its file table; where that is refused it is named per write.
  out.register_fd(fd);
  tap_writer_class();
  while (queues.take(index, &frames)) {
    // The descriptor does not block (the reader drains it): a write the
    // TAP cannot take at once waits for room a little, then the frame goes.
    out.write_all(fd, frames.data(), frames.lens(), 100);
    // Written or dropped, these frames no longer hold their flows here.
    queues.written(index, frames.lens().size());
  }
}

NDIS_STATUS tap_receive(NDIS_HANDLE ctx, NDIS_HANDLE rctx, void* header, UINT header_size, void* lookahead,
                        UINT lookahead_size, UINT packet_size) {
  auto* tap = static_cast<LinuxBinding::Tap*>(ctx);
  if (lookahead_size >= packet_size && header_size == ETH_HEADER) {
    tap_enqueue(tap, static_cast<const uint8_t*>(header), static_cast<const uint8_t*>(lookahead), packet_size);
    return NDIS_STATUS_SUCCESS;
  }
  std::vector<uint8_t> f(static_cast<uint8_t*>(header), static_cast<uint8_t*>(header) + header_size);
  size_t at = f.size();
  f.resize(at + packet_size);
  if (lookahead_size >= packet_size) {
    memcpy(f.data() + at, lookahead, packet_size);
  } else {
    NDIS_STATUS s;
    NDIS_PACKET* p;
    NdisAllocatePacket(&s, &p, tap->packets);
    if (s != NDIS_STATUS_SUCCESS) return NDIS_STATUS_NOT_ACCEPTED;
    NDIS_BUFFER* b;
    NdisAllocateBuffer(&s, &b, tap->buffers, f.data() + at, packet_size);
    if (s != NDIS_STATUS_SUCCESS) {
      NdisFreePacket(p);
      return NDIS_STATUS_NOT_ACCEPTED;
    }
    NdisChainBufferAtBack(p, b);
    UINT done = 0;
    NdisTransferData(&s, tap->binding, rctx, 0, packet_size, p, &done);
    NdisUnchainBufferAtFront(p, &b);
    NdisFreeBuffer(b);
    NdisFreePacket(p);
    if (s != NDIS_STATUS_SUCCESS || done != packet_size) return NDIS_STATUS_NOT_ACCEPTED;
  }
  if (f.size() < ETH_HEADER) return NDIS_STATUS_SUCCESS;
  tap_enqueue(tap, f.data(), f.data() + ETH_HEADER, f.size() - ETH_HEADER);
  return NDIS_STATUS_SUCCESS;
}

void tap_receive_complete(NDIS_HANDLE ctx) { static_cast<LinuxBinding::Tap*>(ctx)->queues->flush(); }

void tap_send_complete(NDIS_HANDLE ctx, NDIS_PACKET* packet, NDIS_STATUS) {
  NDIS_BUFFER* b;
  NdisUnchainBufferAtFront(packet, &b);
  if (b != nullptr) {
    delete[] static_cast<uint8_t*>(b->VirtualAddress);
    NdisFreeBuffer(b);
  }
  NdisFreePacket(packet);
}

// Frames the host stack sends leave through any queue of the TAP (one
// flow through one queue); one thread takes them from all queues, so the
// driver's send path keeps a single caller.
void tap_send_one(LinuxBinding::Tap* tap, const uint8_t* frame, size_t n) {
  NDIS_STATUS s;
  NDIS_PACKET* packet;
  NdisAllocatePacket(&s, &packet, tap->packets);
  if (s != NDIS_STATUS_SUCCESS) return;  // the host stack retransmits
  auto* copy = new uint8_t[n];
  memcpy(copy, frame, n);
  NDIS_BUFFER* b;
  NdisAllocateBuffer(&s, &b, tap->buffers, copy, static_cast<UINT>(n));
  if (s != NDIS_STATUS_SUCCESS) {
    delete[] copy;
    NdisFreePacket(packet);
    return;
  }
  NdisChainBufferAtBack(packet, b);
  NdisSend(&s, tap->binding, packet);
  if (s != NDIS_STATUS_PENDING) tap_send_complete(tap, packet, s);
}

void tap_reader(LinuxBinding::Tap* tap) {
  std::vector<uint8_t> buf(MAX_FRAME);
  std::vector<pollfd> fds;
  for (int fd : tap->fds) fds.push_back(pollfd{fd, POLLIN, 0});
  while (!tap->stopping) {
    if (poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (pollfd& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      // A few frames per queue in turn, so one busy queue does not hold
      // the others back.
      for (int i = 0; i < 16; i++) {
        ssize_t n = read(p.fd, buf.data(), buf.size());
        if (n < 0) break;
        if (n >= static_cast<ssize_t>(ETH_HEADER)) tap_send_one(tap, buf.data(), static_cast<size_t>(n));
      }
    }
  }
}

// Opens one queue of the TAP; -1 with errno set.
int tap_open_queue(const std::string& name, bool multi) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq r{};
  r.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (multi ? IFF_MULTI_QUEUE : 0));
  strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &r) != 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Frames the host stack sends into a TAP of several queues all go to its
// first queue, through a steering program that answers 0 (one thread reads
// every queue, so nothing is lost by it, and a flow keeps its order).
// Without a program the TAP works out the flow of every frame written to
// it (a hash over its headers and an update of its flow table) to steer
// that flow's replies back to the writer's queue: a sixth of what a small
// frame's write costs. False when the kernel refuses; the TAP then steers
// as before.
bool tap_steer_to_first(int fd) {
  bpf_insn code[2] = {};
  code[0].code = BPF_ALU64 | BPF_MOV | BPF_K;  // r0 = 0
  code[0].dst_reg = BPF_REG_0;
  code[1].code = BPF_JMP | BPF_EXIT;
  bpf_attr attr{};
  attr.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attr.insns = reinterpret_cast<uint64_t>(code);
  attr.insn_cnt = 2;
  attr.license = reinterpret_cast<uint64_t>("GPL");
  int prog = static_cast<int>(syscall(SYS_bpf, BPF_PROG_LOAD, &attr, sizeof attr));
  if (prog < 0) return false;
  // The TAP holds the program from here on.
  bool ok = ioctl(fd, TUNSETSTEERINGEBPF, &prog) == 0;
  close(prog);
  return ok;
}

// Takes the steering program off again, so a TAP that outlives the binding
// steers as it did before.
void tap_unsteer(int fd) {
  int none = -1;
  ioctl(fd, TUNSETSTEERINGEBPF, &none);
}

// Attaches to the TAP (made when it does not exist) with several queues;
// a TAP made beforehand with a single queue is used as it is.
bool tap_attach(LinuxBinding::Tap* tap, std::string* error) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open /dev/net/tun: " + std::string(strerror(errno));
    return false;
  }
  close(fd);
  unsigned want = tap_writer_count();
  bool multi = true;
  fd = tap_open_queue(tap->name, true);
  if (fd < 0 && errno == EINVAL) {
    multi = false;
    fd = tap_open_queue(tap->name, false);
  }
  if (fd < 0) {
    *error = "cannot attach TAP " + tap->name + ": " + strerror(errno);
    return false;
  }
  tap->fds.push_back(fd);
  // Further queues are a gain, not a need: the TAP works with what it got.
  while (multi && tap->fds.size() < want && (fd = tap_open_queue(tap->name, true)) >= 0) tap->fds.push_back(fd);
  if (tap->fds.size() > 1) tap->steered = tap_steer_to_first(tap->fds[0]);
  tap->queues = std::make_unique<WriterQueues>(want, TAP_BATCH, TAP_QUEUE);
  tap->writers.resize(tap->queues->writers());
  for (size_t i = 0; i < tap->writers.size(); i++) tap->writers[i].fd = tap->fds[i % tap->fds.size()];
  return true;
}

}  // namespace

bool linux_parse_pairs(int argc, char** argv, std::vector<LinuxPair>* pairs, std::string* error) {
  for (int i = 0; i < argc; i++) {
    std::string a = argv[i];
    size_t eq = a.find('=');
    LinuxPair p;
    if (eq != std::string::npos) {
      p.tap = a.substr(0, eq);
      p.lower = a.substr(eq + 1);
    }
    auto ok = [](const std::string& n) {
      if (n.empty() || n.size() >= IFNAMSIZ) return false;
      for (char c : n) {
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
      }
      return true;
    };
    if (!ok(p.tap) || !ok(p.lower) || p.tap == p.lower) {
      *error = "bad pair '" + a + "' (want TAP=LOWER)";
      return false;
    }
    pairs->push_back(p);
  }
  if (pairs->empty()) {
    *error = "no TAP=LOWER pair given";
    return false;
  }
  if (pairs->size() > 10) {
    *error = "at most 10 pairs";
    return false;
  }
  return true;
}

LinuxBinding::~LinuxBinding() { stop(); }

bool LinuxBinding::start(const std::vector<LinuxPair>& pairs, std::string* error) {
  // Every check comes before any change.
  for (const LinuxPair& p : pairs) {
    if (if_nametoindex(p.lower.c_str()) == 0) {
      *error = "no interface " + p.lower;
      return false;
    }
    if (has_ipv4(p.lower)) {
      *error = p.lower + " holds an IPv4 address; the driver's interface is the TAP";
      return false;
    }
  }
  NDIS_MAC_CHARACTERISTICS chars;
  chars.OpenAdapterHandler = nic_open;
  chars.CloseAdapterHandler = nic_close;
  chars.SendHandler = nic_send;
  chars.TransferDataHandler = nic_transfer;
  chars.HoldReceiveHandler = nic_hold;
  chars.ResetHandler = nic_reset;
  chars.RequestHandler = nic_request;
  NDIS_STATUS status = ndis_register_mac_named(&mac_, NIC_MAC, &chars);
  if (status != NDIS_STATUS_SUCCESS) {
    *error = "cannot register the adapters' MAC";
    return false;
  }
  // Linux-wide settings for route tokens, and the forward chain.
  write_sysctl("net/ipv4/ip_forward", "1");
  for (const char* scope : {"all", "default"}) route_token_settings(scope);
  // The tables are made afresh: whatever an earlier run left in them (a
  // killed run keeps its chains) goes. Each table is replaced in one nft
  // transaction, so the lower interfaces are never without a drop chain.
  std::string netdev = "add table netdev ostrel_vpn; delete table netdev ostrel_vpn; add table netdev ostrel_vpn";
  for (const LinuxPair& p : pairs) {
    netdev += "; add chain netdev ostrel_vpn in_" + p.lower + " { type filter hook ingress device \"" + p.lower +
              "\" priority 0; policy drop; }";
  }
  if (run({"nft", netdev}) != 0) {
    *error = "cannot install the nftables ingress chains";
    return false;
  }
  if (run({"nft", "add table ip ostrel_vpn; delete table ip ostrel_vpn; add table ip ostrel_vpn; "
                  "add chain ip ostrel_vpn forward { type filter hook forward priority 0; policy drop; }; "
                  "add rule ip ostrel_vpn forward ip saddr 127.0.0.1 icmp type echo-request accept"}) != 0) {
    *error = "cannot install the nftables forward chain";
    return false;
  }
  for (const LinuxPair& p : pairs) {
    auto* nic = new Nic;
    nic->name = p.lower;
    nics_.push_back(nic);
    nic->ifindex = static_cast<int>(if_nametoindex(p.lower.c_str()));
    if (!if_hw(p.lower, nic->mac, &nic->mtu)) {
      *error = "cannot read " + p.lower;
      return false;
    }
    write_sysctl("net/ipv6/conf/" + p.lower + "/disable_ipv6", "1");
    run({"ethtool", "-K", p.lower, "gro", "off"});
    run({"ethtool", "-K", p.lower, "lro", "off"});
    if (!nic_open_sockets(nic, nic_ring_count())) {
      *error = "cannot open a packet socket on " + p.lower + ": " + strerror(errno);
      return false;
    }
    run({"ip", "link", "set", p.lower, "up"});
    status = ndis_register_adapter_named(&nic->adapter, mac_, nic, "\\Device\\" + p.lower);
    if (status != NDIS_STATUS_SUCCESS) {
      *error = "cannot register adapter " + p.lower;
      return false;
    }
    nic->reader = std::thread(nic_reader, nic);

    auto* tap = new Tap;
    tap->name = p.tap;
    tap->lower = p.lower;
    taps_.push_back(tap);
    if (!tap_attach(tap, error)) return false;
    memcpy(tap->mac, nic->mac, 6);
    run({"ip", "link", "set", p.tap, "address", mac_text(nic->mac), "mtu", std::to_string(nic->mtu)});
    write_sysctl("net/ipv6/conf/" + p.tap + "/disable_ipv6", "1");
    write_sysctl("net/ipv4/conf/" + p.tap + "/arp_notify", "1");
    route_token_settings(p.tap);
  }
  return true;
}

bool LinuxBinding::bind(const std::string& virtual_mac, std::string* error) {
  NDIS_PROTOCOL_CHARACTERISTICS chars;
  chars.ReceiveHandler = tap_receive;
  chars.ReceiveCompleteHandler = tap_receive_complete;
  chars.SendCompleteHandler = tap_send_complete;
  NDIS_STATUS status = ndis_register_protocol_named(&protocol_, "TapIp", &chars);
  if (status != NDIS_STATUS_SUCCESS) {
    *error = "cannot register the TAP protocol";
    return false;
  }
  for (Tap* tap : taps_) {
    std::string name = "\\Device\\" + virtual_mac + "_" + tap->name;
    status = ndis_add_adapter(virtual_mac, name, "\\Device\\" + tap->lower);
    if (status != NDIS_STATUS_SUCCESS) {
      *error = "cannot add the virtual adapter for " + tap->name;
      return false;
    }
    NdisAllocatePacketPool(&status, &tap->packets, 256, 0);
    if (status == NDIS_STATUS_SUCCESS) NdisAllocateBufferPool(&status, &tap->buffers, 512);
    if (status != NDIS_STATUS_SUCCESS) {
      *error = "out of memory";
      return false;
    }
    NDIS_MEDIUM media[1] = {NdisMedium802_3};
    UINT selected = 0;
    status = ndis_open_adapter_named(&tap->binding, &selected, media, 1, protocol_, tap, name);
    if (status != NDIS_STATUS_SUCCESS) {
      tap->binding = nullptr;
      *error = "cannot open the virtual adapter for " + tap->name;
      return false;
    }
    // What a host protocol asks at open.
    for (uint32_t oid : {OID_GEN_MEDIA_IN_USE, OID_GEN_MAXIMUM_LOOKAHEAD, OID_GEN_MAXIMUM_FRAME_SIZE,
                         OID_802_3_CURRENT_ADDRESS}) {
      uint8_t answer[8] = {};
      NDIS_REQUEST r;
      r.RequestType = NdisRequestQueryInformation;
      r.Oid = oid;
      r.InformationBuffer = answer;
      r.InformationBufferLength = sizeof answer;
      NdisRequest(&status, tap->binding, &r);
    }
    for (size_t i = 0; i < tap->writers.size(); i++) tap->writers[i].writer = std::thread(tap_writer, tap, i);
    tap->reader = std::thread(tap_reader, tap);
  }
  // Down and up: the host announces its addresses, and the driver learns them.
  for (Tap* tap : taps_) {
    run({"ip", "link", "set", tap->name, "down"});
    run({"ip", "link", "set", tap->name, "up"});
  }
  return true;
}

std::vector<LinuxBinding::RingCount> LinuxBinding::ring_counts() {
  std::vector<RingCount> counts;
  for (Nic* nic : nics_) {
    RingCount c{nic->name, 0, 0};
    for (auto& r : nic->rings) {
      tpacket_stats st{};
      socklen_t len = sizeof st;
      if (getsockopt(r->fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) == 0) {
        // The kernel's frame count includes the drops.
        r->ring_frames += st.tp_packets;
        r->ring_dropped += st.tp_drops;
      }
      c.frames += r->ring_frames;
      c.dropped += r->ring_dropped;
    }
    counts.push_back(c);
  }
  return counts;
}

void LinuxBinding::stop() {
  for (Tap* tap : taps_) {
    tap->stopping = true;
    if (tap->reader.joinable()) tap->reader.join();
  }
  // No indication may be under way while the opens close.
  for (Nic* nic : nics_) {
    nic->stopping = true;
    if (nic->reader.joinable()) nic->reader.join();
  }
  // What was queued for the host is written before the TAPs close.
  for (Tap* tap : taps_) {
    if (tap->queues == nullptr) continue;
    tap->queues->flush();
    tap->queues->stop();
    for (TapWriter& w : tap->writers) {
      if (w.writer.joinable()) w.writer.join();
    }
  }
  for (Tap* tap : taps_) {
    if (tap->binding != nullptr) {
      NDIS_STATUS s;
      NdisCloseAdapter(&s, tap->binding);
      tap->binding = nullptr;
    }
  }
  for (Tap* tap : taps_) {
    if (tap->steered) tap_unsteer(tap->fds[0]);
    for (int fd : tap->fds) close(fd);
    if (tap->packets) NdisFreePacketPool(tap->packets);
    if (tap->buffers) NdisFreeBufferPool(tap->buffers);
    delete tap;
  }
  taps_.clear();
  for (Nic* nic : nics_) {
    if (nic->adapter) NdisDeregisterAdapter(nic->adapter);
    delete nic;
  }
  nics_.clear();
  NDIS_STATUS s;
  if (protocol_ != nullptr) NdisDeregisterProtocol(&s, protocol_);
  if (mac_ != nullptr) NdisDeregisterMac(&s, mac_);
  protocol_ = mac_ = nullptr;
}

}  // namespace ostrel
