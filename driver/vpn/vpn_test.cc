// The packet driver over the in-process NDIS fakes: binding, receive and
// send paths, requests, resets and status, memory, helpers and the device.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "driver/vpn/VpnDriver.h"
#include "platform/base/error.h"
#include "platform/ndis/ndis_fake.h"
#include "platform/system/registry.h"
#include "platform/system/regstore.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel::vpn {
namespace {

uint32_t ip(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

Frame arp_frame(const char* sender) {
  Frame f(42, 0);
  memset(f.data(), 0xFF, 6);
  f[6] = 0x02;
  f[12] = 0x08;
  f[13] = 0x06;
  uint32_t s = ip(sender);
  memcpy(f.data() + 14 + 14, &s, 4);
  return f;
}

// An Ethernet frame with an IPv4 packet of `payload` bytes.
Frame ip_frame(const char* source, const char* destination, uint8_t protocol = 17, size_t payload = 32) {
  Frame f(14 + 20 + payload, 0);
  f[6] = 0x02;
  f[12] = 0x08;
  f[13] = 0x00;
  uint8_t* h = f.data() + 14;
  h[0] = 0x45;
  PutNetUShort(h + 2, static_cast<uint16_t>(20 + payload));
  h[8] = 64;
  h[9] = protocol;
  uint32_t s = ip(source), d = ip(destination);
  memcpy(h + 12, &s, 4);
  memcpy(h + 16, &d, 4);
  uint16_t c = VpnComputeChecksum(h, 20);
  memcpy(h + 10, &c, 2);
  for (size_t i = 0; i < payload; i++) f[34 + i] = static_cast<uint8_t>(i);
  return f;
}

class Driver : public ::testing::Test {
 protected:
  void SetUp() override {
    ndis_clock_manual();
    ASSERT_TRUE(root_.make("vpndrv", false));
    ASSERT_EQ(DriverEntry(&driver_, VPN_REGISTRY_KEY), STATUS_SUCCESS);
    baseline_ = VpnMac->allocated_bytes;
  }
  void TearDown() override {
    for (auto& u : uppers_) {
      if (u->binding() != nullptr) u->close();
    }
    uppers_.clear();
    for (const std::string& n : virtuals_) ndis_remove_adapter(n);
    // Packet-log records a test left queued are not held memory.
    uint8_t record[32];
    uint32_t got = 0;
    while (VpnMac != nullptr && VpnEventLogDeQueue(record, sizeof record, &got) == STATUS_SUCCESS && got != 0) {
    }
    // Nor are the transparency records and SYN tables of its connections.
    if (VpnMac != nullptr) {
      VpnTransparencyDeleteAll();
      if (VpnMac->syn_protection) VpnSynSwitchOff();
    }
    if (VpnMac != nullptr) {
      EXPECT_EQ(VpnMac->allocated_bytes, baseline_) << "driver memory left behind";
    }
    VpnDriverUnload(&driver_);
    reals_.clear();
  }

  // A real adapter, its virtual adapter, and an upper protocol on it.
  FakeProtocol* bind(NDIS_MEDIUM medium = NdisMedium802_3, NDIS_STATUS* open_status = nullptr) {
    size_t i = reals_.size();
    std::string real = "\\Device\\Real" + std::to_string(i), virt = "\\Device\\Vpn" + std::to_string(i);
    reals_.push_back(std::make_unique<FakeAdapter>(real, medium));
    EXPECT_EQ(ndis_add_adapter(VPN_MAC_NAME, virt, real), NDIS_STATUS_SUCCESS);
    virtuals_.push_back(virt);
    uppers_.push_back(std::make_unique<FakeProtocol>());
    NDIS_STATUS s = uppers_.back()->open(virt, {medium});
    if (open_status != nullptr) *open_status = s;
    else EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
    return uppers_.back().get();
  }
  FakeAdapter& real(size_t i = 0) { return *reals_[i]; }
  VpnAdapter* iface(uint32_t slot = 0) { return VpnMac->interfaces[slot]; }

  // Teaches interface `slot` its address and frame size as a host would.
  void learn(FakeProtocol* upper, const char* address, size_t i = 0) {
    real(i).answers[OID_GEN_MAXIMUM_FRAME_SIZE] = 1500;
    uint32_t v = 0;
    EXPECT_EQ(upper->request(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &v), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(upper->send(arp_frame(address)), NDIS_STATUS_SUCCESS);
  }

  // Indicates `frames` copies of f on the first adapter, numbered in their
  // last four bytes, with a receive-complete after every `run` of them and
  // at the end; gives the numbers of those accepted (a full receive pool
  // refuses a frame, as it would on a wire).
  std::vector<uint32_t> indicate_numbered(Frame f, uint32_t frames, uint32_t run) {
    std::vector<uint32_t> accepted;
    for (uint32_t seq = 0; seq < frames; seq++) {
      memcpy(f.data() + f.size() - 4, &seq, 4);
      if (real().indicate(f) == NDIS_STATUS_SUCCESS) accepted.push_back(seq);
      if (seq % run == run - 1) real().receive_complete();
    }
    real().receive_complete();
    return accepted;
  }

  // The upper protocol got exactly the accepted frames, once each and in
  // the order indicated.
  void expect_received_in_order(FakeProtocol* upper, const std::vector<uint32_t>& accepted) {
    ASSERT_FALSE(accepted.empty());
    ASSERT_TRUE(upper->wait_received(accepted.size()));
    std::vector<Frame> got = upper->received();
    ASSERT_EQ(got.size(), accepted.size());
    for (size_t i = 0; i < got.size(); i++) {
      uint32_t seq;
      memcpy(&seq, got[i].data() + got[i].size() - 4, 4);
      ASSERT_EQ(seq, accepted[i]) << "frame " << i;
    }
  }

  NTSTATUS control(uint32_t code, const std::vector<uint8_t>& in, uint32_t room, std::vector<uint8_t>* out) {
    out->assign(room, 0xAA);
    uint32_t info = 0;
    NTSTATUS s = io_call(VpnMac->device, IRP_MJ_DEVICE_CONTROL, code, in.data(), static_cast<uint32_t>(in.size()),
                         out->data(), room, &info);
    out->resize(info);
    return s;
  }

  testing::DriveRoot root_;
  DRIVER_OBJECT driver_;
  uint64_t baseline_ = 0;
  std::vector<std::unique_ptr<FakeAdapter>> reals_;
  std::vector<std::string> virtuals_;
  std::vector<std::unique_ptr<FakeProtocol>> uppers_;
};

TEST_F(Driver, ReceivesWithFullPartialAndPendingLookAhead) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  Frame f = ip_frame("192.0.2.10", "192.0.2.1", 17, 200);
  for (UINT lookahead : {1500u, 64u}) {
    real().lookahead = lookahead;
    EXPECT_EQ(real().indicate(f), NDIS_STATUS_SUCCESS);
    real().receive_complete();
  }
  real().transfer_status = NDIS_STATUS_PENDING;
  EXPECT_EQ(real().indicate(f), NDIS_STATUS_PENDING);
  real().complete_transfers(NDIS_STATUS_SUCCESS);
  real().receive_complete();
  ASSERT_TRUE(upper->wait_received(3));
  for (const Frame& got : upper->received()) EXPECT_EQ(got, f);
  EXPECT_EQ(iface()->stats.packets_received, 3u);
  EXPECT_EQ(iface()->stats.bytes_received, 3u * 220);
  // A transfer that fails frees the packet and refuses the frame.
  real().transfer_status = NDIS_STATUS_FAILURE;
  EXPECT_EQ(real().indicate(f), NDIS_STATUS_FAILURE);
}

TEST_F(Driver, RefusedFramesAreCountedButNeverIndicated) {
  FakeProtocol* upper = bind();
  // Before the address is known every IP packet is dropped.
  real().indicate(ip_frame("192.0.2.10", "192.0.2.1"));
  real().receive_complete();
  ASSERT_TRUE(testing::eventually([&] { return iface()->stats.packets_received == 1; }));
  learn(upper, "192.0.2.1");
  real().indicate(ip_frame("192.0.2.10", "198.51.100.1"));  // not this interface's
  real().indicate(ip_frame("0.0.0.0", "192.0.2.1"));        // source 0
  Frame ipx(60, 0);
  ipx[12] = 0x81;
  ipx[13] = 0x37;
  real().indicate(ipx);
  real().indicate(arp_frame("192.0.2.10"));  // ARP passes
  real().receive_complete();
  ASSERT_TRUE(upper->wait_received(1));
  ASSERT_TRUE(testing::eventually([&] { return iface()->stats.packets_received == 3; }));
  EXPECT_EQ(upper->received().size(), 1u);
  EXPECT_EQ(upper->received()[0][13], 0x06);
  EXPECT_EQ(iface()->stats.packets_received, 3u);  // the three IP packets
  // Transmit: a source that is no interface's address is dropped, but the
  // host sees its send done.
  size_t before = real().sent().size();
  EXPECT_EQ(upper->send(ip_frame("203.0.113.5", "192.0.2.10")), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(real().sent().size(), before);
  EXPECT_EQ(upper->send(ip_frame("192.0.2.1", "192.0.2.10")), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(real().sent().size(), before + 1);
  EXPECT_EQ(iface()->stats.packets_sent, 1u);
}

// The receive statistics count each frame that holds its whole datagram,
// by the datagram's length, also when the policy drops it afterwards.
TEST_F(Driver, ReceiveStatisticsCountWholeDatagramsByTheirLength) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  Frame header_only = ip_frame("192.0.2.10", "192.0.2.1", 17, 0);  // 34 bytes
  Frame cut_header = header_only;
  cut_header.pop_back();
  PutNetUShort(cut_header.data() + 16, 19);  // a length that fits what is left
  Frame cut_datagram = ip_frame("192.0.2.10", "192.0.2.1");
  cut_datagram.pop_back();
  Frame padded = ip_frame("192.0.2.10", "192.0.2.1", 17, 8);
  padded.resize(padded.size() + 18, 0);
  Frame other_type = ip_frame("192.0.2.10", "192.0.2.1");
  other_type[13] = 0x01;
  struct Case {
    const char* what;
    Frame frame;
    uint64_t bytes;  // 0: not counted
  } cases[] = {
      {"a bare header", header_only, 20},
      {"a header cut short", cut_header, 0},
      {"a datagram cut short", cut_datagram, 0},
      {"a padded frame", padded, 28},
      {"another type", other_type, 0},
      {"for another host", ip_frame("192.0.2.10", "198.51.100.1"), 52},
  };
  uint64_t packets = 0, bytes = 0;
  for (const Case& c : cases) {
    uint64_t before = iface()->stats.packets_received;
    real().indicate(c.frame);
    // The last frame counted shows the frames before it are done.
    real().indicate(ip_frame("192.0.2.10", "192.0.2.1"));
    real().receive_complete();
    packets += (c.bytes != 0) + 1;
    bytes += c.bytes + 52;
    ASSERT_TRUE(testing::eventually([&] { return iface()->stats.packets_received >= before + 1 + (c.bytes != 0); }))
        << c.what;
    EXPECT_EQ(iface()->stats.packets_received, packets) << c.what;
    EXPECT_EQ(iface()->stats.bytes_received, bytes) << c.what;
  }
}

TEST_F(Driver, ResettingAndClosingRefuseTrafficAndLateCompletionsChangeNothing) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  real().send_status = NDIS_STATUS_PENDING;
  EXPECT_EQ(upper->send(ip_frame("192.0.2.1", "192.0.2.10")), NDIS_STATUS_PENDING);
  ASSERT_EQ(real().held_sends(), 1u);
  real().reset_status = NDIS_STATUS_PENDING;
  EXPECT_EQ(upper->reset(), NDIS_STATUS_PENDING);
  EXPECT_EQ(iface()->state, VPN_STATE_RESETTING);
  // The upper packet of the dropped send comes back at once, aborted.
  ASSERT_EQ(upper->send_completions().size(), 1u);
  EXPECT_EQ(upper->send_completions()[0].second, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(real().indicate(ip_frame("192.0.2.10", "192.0.2.1")), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(upper->send(ip_frame("192.0.2.1", "192.0.2.10")), NDIS_STATUS_FAILURE);
  // The real adapter gives the copy back late: nothing more reaches the
  // upper protocol and nothing is counted.
  real().complete_sends(NDIS_STATUS_SUCCESS);
  EXPECT_EQ(upper->send_completions().size(), 1u);
  EXPECT_EQ(iface()->stats.packets_sent, 0u);
  EXPECT_EQ(iface()->stats.packets_received, 0u);
  real().complete_reset(NDIS_STATUS_SUCCESS);
  EXPECT_EQ(upper->reset_completions(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_EQ(iface()->state, VPN_STATE_OPEN);
}

TEST_F(Driver, APendedCloseRefusesTrafficUntilItCompletes) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  real().close_pends = true;
  VpnAdapter* a = iface();
  NDIS_PACKET* packet = upper->make_packet(ip_frame("192.0.2.1", "192.0.2.10"));
  NDIS_HANDLE binding = upper->binding();
  EXPECT_EQ(upper->close(), NDIS_STATUS_PENDING);
  EXPECT_EQ(a->state, VPN_STATE_CLOSING);
  EXPECT_EQ(real().indicate(ip_frame("192.0.2.10", "192.0.2.1")), NDIS_STATUS_NOT_ACCEPTED);
  NDIS_STATUS s;
  NdisSend(&s, binding, packet);
  EXPECT_EQ(s, NDIS_STATUS_FAILURE);
  EXPECT_EQ(a->stats.packets_received, 0u);
  real().complete_close(NDIS_STATUS_SUCCESS);
  EXPECT_EQ(upper->close_completes(), 1);
  EXPECT_EQ(VpnMac->interface_count, 0u);
  EXPECT_EQ(iface(), nullptr);
  // The upper protocol still owns its packet.
  NDIS_BUFFER* b;
  for (NdisUnchainBufferAtFront(packet, &b); b != nullptr; NdisUnchainBufferAtFront(packet, &b)) NdisFreeBuffer(b);
  void* block;
  memcpy(&block, packet->ProtocolReserved, sizeof block);
  free(block);
  NdisFreePacket(packet);
}

TEST_F(Driver, RequestsTeachMediumFrameSizeAndAddresses) {
  FakeProtocol* upper = bind(NdisMedium802_5);
  FakeAdapter& r = real();
  r.answers[OID_GEN_MEDIA_IN_USE] = NdisMedium802_5;
  r.answers[OID_GEN_MAXIMUM_FRAME_SIZE] = 4464;
  uint32_t v = 0;
  upper->request(NdisRequestQueryInformation, OID_GEN_MEDIA_IN_USE, &v);
  upper->request(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &v);
  EXPECT_EQ(iface()->max_frame_size, 4456u);
  // A set that succeeds teaches as well; a pending one on its completion.
  v = 256;
  EXPECT_EQ(upper->request(NdisRequestSetInformation, OID_GEN_MAXIMUM_LOOKAHEAD, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(iface()->max_lookahead, 256u);
  r.requests_pend = true;
  v = 128;
  EXPECT_EQ(upper->request(NdisRequestSetInformation, OID_GEN_MAXIMUM_LOOKAHEAD, &v), NDIS_STATUS_PENDING);
  r.complete_requests(NDIS_STATUS_SUCCESS);
  EXPECT_EQ(iface()->max_lookahead, 128u);
  EXPECT_EQ(upper->request_completions(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
  EXPECT_EQ(VpnQueryGlobalStatistics(VpnMac, nullptr), NDIS_STATUS_INVALID_OID);
}

TEST_F(Driver, WanLineUpAndLearningWindow) {
  FakeProtocol* upper = bind(NdisMediumWan);
  uint8_t protocol_buffer[8] = {};
  uint32_t a1 = ip("198.51.100.5"), a2 = ip("198.51.100.6");
  memcpy(protocol_buffer + 4, &a1, 4);
  uint8_t* pointer = protocol_buffer;
  real().indicate_status(NDIS_STATUS_WAN_LINE_UP, &pointer, sizeof pointer);
  EXPECT_TRUE(iface()->address_known);
  EXPECT_EQ(iface()->current_address, a1);
  memcpy(protocol_buffer + 4, &a2, 4);
  real().indicate_status(NDIS_STATUS_WAN_LINE_UP, &pointer, sizeof pointer);
  EXPECT_EQ(iface()->current_address, a1);
  EXPECT_EQ(iface()->address_list->address, a2);
  EXPECT_EQ(iface()->last_status, NDIS_STATUS_WAN_LINE_UP);
  EXPECT_EQ(upper->statuses().size(), 2u);
  EXPECT_EQ(upper->status_completes(), 2);
}

TEST_F(Driver, LearnsFromOutgoingArpOnlyInsideTheWindow) {
  FakeProtocol* upper = bind();
  upper->send(arp_frame("0.0.0.0"));
  EXPECT_FALSE(iface()->address_known);
  upper->send(arp_frame("192.0.2.1"));
  upper->send(arp_frame("192.0.2.2"));
  EXPECT_EQ(iface()->current_address, ip("192.0.2.1"));
  EXPECT_EQ(iface()->address_list->address, ip("192.0.2.2"));
  ndis_clock_advance(VPN_LEARNING_WINDOW_MS - 1);
  EXPECT_FALSE(iface()->learning_done);
  ndis_clock_advance(1);
  EXPECT_TRUE(iface()->learning_done);
  upper->send(arp_frame("192.0.2.3"));
  EXPECT_EQ(iface()->address_list->address, ip("192.0.2.2"));
  // Frames from an 802.5 station with routing information.
  Frame tr(60, 0);
  tr[8] = 0x80;
  tr[14] = 0x08;
  tr[28] = 0x08;
  EXPECT_EQ(VpnTrFrameEtherType(tr.data(), 60), tr.data() + 28);
  EXPECT_EQ(VpnTrFrameIpOffset(tr.data(), 60), tr.data() + 30);
  EXPECT_EQ(VpnTrFrameIpOffset(tr.data(), 49), nullptr);
  EXPECT_EQ(VpnFddiFrameIpOffset(tr.data(), 49), tr.data() + 21);
}

TEST_F(Driver, SlotsAreReusedAndAnEleventhOpenIsRefused) {
  for (int i = 0; i < 10; i++) bind();
  EXPECT_EQ(VpnMac->interface_count, 10u);
  NDIS_STATUS s;
  bind(NdisMedium802_3, &s);
  EXPECT_EQ(s, NDIS_STATUS_RESOURCES);
  iface(2)->current_address = ip("192.0.2.3");
  EXPECT_EQ(uppers_[1]->close(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(iface(1), nullptr);
  EXPECT_EQ(FindInstance(ip("192.0.2.3")), iface(2));
  EXPECT_EQ(uppers_[10]->open(virtuals_[10]), NDIS_STATUS_SUCCESS);
  EXPECT_NE(iface(1), nullptr);
  EXPECT_EQ(FindInstance(9), iface(9));
  EXPECT_EQ(FindInstance(10), nullptr);
}

TEST_F(Driver, CloseWithQueuedWorkLeavesNothingBehind) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  real().send_status = NDIS_STATUS_PENDING;
  upper->send(ip_frame("192.0.2.1", "192.0.2.10"));
  for (int i = 0; i < 5; i++) real().indicate(ip_frame("192.0.2.10", "192.0.2.1"));  // no receive-complete
  EXPECT_EQ(upper->close(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(upper->outstanding(), 0u);  // the pending send came back aborted
  EXPECT_EQ(VpnMac->interface_count, 0u);
}

// The records that queue frames for the receive thread go back to the
// indicating side for reuse while both run: every frame accepted reaches
// the upper protocol once and in order (a record taken twice would lose
// or repeat one), the records held stay bounded by what can be queued at
// once, and closing frees them (the fixture checks the memory).
TEST_F(Driver, ReceiveRecordsReusedAcrossThreadsLoseAndRepeatNothing) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  uint64_t before = VpnMac->allocated_bytes;
  constexpr uint32_t FRAMES = 20000;
  std::vector<uint32_t> accepted = indicate_numbered(ip_frame("192.0.2.10", "192.0.2.1"), FRAMES, 16);
  expect_received_in_order(upper, accepted);
  EXPECT_EQ(iface()->receive_memory_shortages, 0u);
  // Two records per receive packet at most: the queued ones and those of
  // the pass the receive thread is on.
  // (A record is 32 bytes: links, status and packet.)
  EXPECT_LE(VpnMac->allocated_bytes - before, 2u * VPN_RECEIVE_PACKETS * 32u);
}

// Several threads indicating at once claim the spare records whole and
// leave the rest again, racing each other and the receive thread that
// gives records back: each thread's accepted frames reach the upper
// protocol once and in that thread's order.
TEST_F(Driver, ReceiveRecordsClaimedBySeveralIndicatingThreads) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  constexpr uint32_t THREADS = 3, FRAMES = 8000;
  std::vector<std::vector<uint32_t>> accepted(THREADS);
  std::vector<std::thread> indicating;
  for (uint32_t t = 0; t < THREADS; t++) {
    indicating.emplace_back([&, t] {
      Frame f = ip_frame("192.0.2.10", "192.0.2.1");
      memcpy(f.data() + f.size() - 8, &t, 4);
      for (uint32_t seq = 0; seq < FRAMES; seq++) {
        memcpy(f.data() + f.size() - 4, &seq, 4);
        if (real().indicate(f) == NDIS_STATUS_SUCCESS) accepted[t].push_back(seq);
        if (seq % 8 == 7) real().receive_complete();
      }
      real().receive_complete();
    });
  }
  for (std::thread& t : indicating) t.join();
  size_t total = 0;
  for (const auto& a : accepted) total += a.size();
  ASSERT_GT(total, 0u);
  ASSERT_TRUE(upper->wait_received(total));
  std::vector<Frame> got = upper->received();
  ASSERT_EQ(got.size(), total);
  std::vector<size_t> next(THREADS, 0);
  for (const Frame& g : got) {
    uint32_t t, seq;
    memcpy(&t, g.data() + g.size() - 8, 4);
    memcpy(&seq, g.data() + g.size() - 4, 4);
    ASSERT_LT(t, THREADS);
    ASSERT_LT(next[t], accepted[t].size()) << "thread " << t;
    ASSERT_EQ(seq, accepted[t][next[t]]) << "thread " << t;
    next[t]++;
  }
  EXPECT_EQ(iface()->queued_receives, 0u);
}

// The queue is run by whichever thread gets to it first: the indicating
// thread at its receive-complete, another thread completing at the same
// time, or the receive thread when woken. One runs at a time, so every
// frame goes up once and in the order indicated, and none waits for a
// later completion.
TEST_F(Driver, RunnersRacingForTheReceiveQueueKeepOrderAndLeaveNothing) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  constexpr uint32_t FRAMES = 20000;
  std::atomic<bool> done{false};
  std::thread completer([&] {
    while (!done) real().receive_complete();
  });
  std::thread waker([&] {
    while (!done) KeSetEvent(&iface()->receive_event);
  });
  Frame f = ip_frame("192.0.2.10", "192.0.2.1");
  std::vector<uint32_t> accepted = indicate_numbered(f, FRAMES, 7);
  // Everything accepted goes up without a further completion or wake-up.
  done = true;
  completer.join();
  waker.join();
  expect_received_in_order(upper, accepted);
  EXPECT_EQ(iface()->queued_receives.load(), 0u);

  // Two threads each indicate a frame and complete at the same moment: a
  // frame queued while the other thread runs the queue and is about to
  // let go has gone up once both completions have returned (no later
  // completion or wake-up comes to take it).
  constexpr uint32_t ROUNDS = 30000;
  std::atomic<uint32_t> go{0}, finished{0};
  std::atomic<size_t> racer_accepted{0};
  std::thread racer([&] {
    for (uint32_t r = 1; r <= ROUNDS; r++) {
      while (go.load() < r) std::this_thread::yield();
      if (real().indicate(f) == NDIS_STATUS_SUCCESS) racer_accepted++;
      real().receive_complete();
      finished = r;
    }
  });
  upper->forget();
  for (uint32_t r = 1; r <= ROUNDS; r++) {
    racer_accepted = 0;
    go = r;
    size_t expected = real().indicate(f) == NDIS_STATUS_SUCCESS ? 1 : 0;
    real().receive_complete();
    while (finished.load() < r) std::this_thread::yield();
    ASSERT_EQ(upper->received().size(), expected + racer_accepted) << "round " << r;
    upper->forget();
  }
  racer.join();
}

// The packets of frames that went up carry later frames: frames of many
// lengths and contents, in runs of several, arrive whole and in order (a
// packet handed to a new frame while its old one still waited in the
// queue would carry the new bytes twice), and the pools hold nothing
// beyond the packets kept for later.
TEST_F(Driver, KeptReceivePacketsCarryLaterFramesWhole) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  std::vector<Frame> accepted;
  for (uint32_t seq = 0; seq < 3000; seq++) {
    Frame f = ip_frame("192.0.2.10", "192.0.2.1", 17, 8 + seq % 301);
    for (size_t i = 42; i < f.size(); i++) f[i] = static_cast<uint8_t>(seq * 7 + i);
    if (real().indicate(f) == NDIS_STATUS_SUCCESS) accepted.push_back(f);
    if (seq % 97 == 96) real().receive_complete();
  }
  real().receive_complete();
  ASSERT_FALSE(accepted.empty());
  ASSERT_TRUE(upper->wait_received(accepted.size()));
  std::vector<Frame> got = upper->received();
  ASSERT_EQ(got.size(), accepted.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], accepted[i]) << "frame " << i;
  ASSERT_TRUE(testing::eventually([&] { return iface()->queued_receives.load() == 0; }));
  uint32_t kept = iface()->kept_receive_packets.load();
  EXPECT_GT(kept, 0u);
  EXPECT_LE(kept, VPN_RECEIVE_KEPT_PACKETS);
  EXPECT_EQ(ndis_packet_pool_in_use(iface()->receive_packet_pool), kept);
  EXPECT_EQ(ndis_buffer_pool_in_use(iface()->receive_buffer_pool), 2 * kept);
}

// A kept packet carries the next frame of its length in the block of its
// last one: the frames arrive whole and in order, the blocks so held are
// not counted as driver memory (a second flood of the same frames leaves
// the count where the first did), and
// above the relief mark a frame takes the allocation's path, which
// relieves memory first, as it did before any block was kept.
TEST_F(Driver, KeptBlocksCarryFramesUncountedAndYieldToRelief) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  Frame f = ip_frame("192.0.2.10", "192.0.2.1", 17, 64);
  std::vector<uint32_t> accepted = indicate_numbered(f, 2000, 50);
  expect_received_in_order(upper, accepted);
  ASSERT_TRUE(testing::eventually([&] { return iface()->queued_receives.load() == 0; }));
  ASSERT_GT(iface()->kept_receive_packets.load(), 0u);
  uint64_t settled = VpnMac->allocated_bytes;
  std::vector<uint32_t> again = indicate_numbered(f, 2000, 50);
  ASSERT_TRUE(upper->wait_received(accepted.size() + again.size()));
  ASSERT_TRUE(testing::eventually([&] { return iface()->queued_receives.load() == 0; }));
  EXPECT_EQ(VpnMac->allocated_bytes, settled);
  EXPECT_EQ(iface()->receive_memory_shortages, 0u);

  void* p;
  UINT fill = static_cast<UINT>(VPN_MEMORY_RELIEF + 1 - VpnMac->allocated_bytes);
  ASSERT_EQ(VpnAllocateMemory(&p, fill), NDIS_STATUS_SUCCESS);
  uint32_t runs = VpnMac->relief_runs;
  EXPECT_EQ(real().indicate(f), NDIS_STATUS_SUCCESS);
  real().receive_complete();
  EXPECT_GT(VpnMac->relief_runs, runs);
  ASSERT_TRUE(upper->wait_received(accepted.size() + again.size() + 1));
  VpnFreeMemory(p, fill);
}

// A real adapter that holds its frames where they lie: the driver takes
// them without a copy and holds each until its run has been judged and has
// gone up, then lets go, also of the frames the policy drops. The adapter
// overwrites a frame once let go, so a frame read after its hold ended
// would reach the host as garbage.
TEST_F(Driver, FramesHeldWhereTheyLieGoUpWholeAndAreLetGoAfterTheirRun) {
  FakeProtocol* upper = bind();
  real().holds = true;
  learn(upper, "192.0.2.1");
  std::vector<Frame> accepted;
  size_t in_run = 0;
  for (uint32_t seq = 0; seq < 1000; seq++) {
    bool dropped = seq % 5 == 4;  // a loopback source: the policy drops it
    Frame f = ip_frame(dropped ? "127.0.0.9" : "192.0.2.10", "192.0.2.1", 17, 8 + seq % 301);
    for (size_t i = 42; i < f.size(); i++) f[i] = static_cast<uint8_t>(seq * 7 + i);
    if (real().indicate(f) == NDIS_STATUS_SUCCESS) {
      in_run++;
      if (!dropped) accepted.push_back(f);
    }
    if (seq % 50 == 49) {
      EXPECT_EQ(real().held(), in_run) << "frames were copied instead of held";
      real().receive_complete();
      ASSERT_EQ(real().held(), 0u) << "a frame was held past its run (frame " << seq << ")";
      in_run = 0;
    }
  }
  ASSERT_FALSE(accepted.empty());
  ASSERT_TRUE(upper->wait_received(accepted.size()));
  std::vector<Frame> got = upper->received();
  ASSERT_EQ(got.size(), accepted.size());
  for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], accepted[i]) << "frame " << i;
  uint32_t kept = iface()->kept_receive_packets.load();
  EXPECT_EQ(ndis_packet_pool_in_use(iface()->receive_packet_pool), kept);
  EXPECT_EQ(ndis_buffer_pool_in_use(iface()->receive_buffer_pool), 2 * kept);
}

TEST_F(Driver, FailedOpensFreeTheirRecord) {
  reals_.push_back(std::make_unique<FakeAdapter>("\\Device\\RealP", NdisMedium802_3));
  ASSERT_EQ(ndis_add_adapter(VPN_MAC_NAME, "\\Device\\VpnP", "\\Device\\RealP"), NDIS_STATUS_SUCCESS);
  virtuals_.push_back("\\Device\\VpnP");
  FakeProtocol p;
  for (const char* fn : {"NdisAllocateMemory", "NdisAllocatePacketPool", "NdisAllocateBufferPool"}) {
    platform_fail_next(fn, 8);
    EXPECT_NE(p.open("\\Device\\VpnP"), NDIS_STATUS_SUCCESS) << fn;
    EXPECT_EQ(VpnMac->interface_count, 0u) << fn;
  }
  // A medium the real adapter lacks.
  EXPECT_EQ(p.open("\\Device\\VpnP", {NdisMediumFddi}), NDIS_STATUS_UNSUPPORTED_MEDIA);
  // A pended open that fails.
  reals_.back()->open_pends = true;
  std::thread completer([&] {
    while (!reals_.back()->is_open()) usleep(1000);
    reals_.back()->complete_open(NDIS_STATUS_FAILURE);
  });
  EXPECT_EQ(p.open("\\Device\\VpnP"), NDIS_STATUS_FAILURE);
  completer.join();
  EXPECT_EQ(VpnMac->interface_count, 0u);
}

TEST_F(Driver, EveryShortageIsCountedAndRefused) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  Frame in = ip_frame("192.0.2.10", "192.0.2.1");
  Frame out = ip_frame("192.0.2.1", "192.0.2.10");
  struct Case {
    const char* function;
    bool receive;
    uint32_t VpnAdapter::*counter;
    NDIS_STATUS status;
  } cases[] = {
      {"NdisAllocatePacket", true, &VpnAdapter::receive_pool_shortages, NDIS_STATUS_NOT_ACCEPTED},
      {"NdisAllocateMemory", true, &VpnAdapter::receive_memory_shortages, NDIS_STATUS_NOT_ACCEPTED},
      {"NdisAllocateBuffer", true, &VpnAdapter::receive_pool_shortages, NDIS_STATUS_NOT_ACCEPTED},
      {"NdisAllocatePacket", false, &VpnAdapter::send_pool_shortages, NDIS_STATUS_RESOURCES},
      {"NdisAllocateMemory", false, &VpnAdapter::send_memory_shortages, NDIS_STATUS_RESOURCES},
      {"NdisAllocateBuffer", false, &VpnAdapter::send_pool_shortages, NDIS_STATUS_RESOURCES},
  };
  for (const Case& c : cases) {
    uint32_t before = iface()->*c.counter;
    size_t sent = real().sent().size();
    NDIS_PACKET* packet = c.receive ? nullptr : upper->make_packet(out);
    platform_fail_next(c.function, 8);
    NDIS_STATUS s = c.receive ? real().indicate(in) : upper->send_packet(packet);
    EXPECT_EQ(s, c.status) << c.function;
    EXPECT_EQ(iface()->*c.counter, before + 1) << c.function;
    EXPECT_EQ(real().sent().size(), sent) << c.function;
  }
  EXPECT_EQ(iface()->queued_receives, 0u);
  EXPECT_EQ(iface()->stats.packets_received, 0u);

  // Deeper allocations: the receive record behind the packet block, the
  // send record behind the copy, a new address entry.
  uint32_t before = iface()->receive_memory_shortages;
  ndis_fail_memory_after(1);
  EXPECT_NE(real().indicate(in), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(iface()->receive_memory_shortages, before + 1);
  EXPECT_EQ(iface()->queued_receives, 0u);
  before = iface()->send_memory_shortages;
  size_t sent = real().sent().size();
  NDIS_PACKET* packet = upper->make_packet(out);
  ndis_fail_memory_after(1);
  EXPECT_EQ(upper->send_packet(packet), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(iface()->send_memory_shortages, before + 1);
  EXPECT_EQ(real().sent().size(), sent);
  ndis_fail_memory_after(0);
  EXPECT_NE(SaveIpAddress(iface(), ip("192.0.2.77"), 0xFFFFFFFFu), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(FindAdapter(ip("192.0.2.77")), nullptr);
}

TEST_F(Driver, MemoryIsReliefAboveFourMiBAndCappedAt64) {
  std::vector<std::pair<void*, UINT>> held;
  uint64_t target = VPN_MEMORY_RELIEF - VpnMac->allocated_bytes;
  void* p;
  ASSERT_EQ(VpnAllocateMemory(&p, static_cast<UINT>(target)), NDIS_STATUS_SUCCESS);
  held.push_back({p, static_cast<UINT>(target)});
  EXPECT_EQ(VpnMac->allocated_bytes, VPN_MEMORY_RELIEF);
  ASSERT_EQ(VpnAllocateMemory(&p, 1), NDIS_STATUS_SUCCESS);  // at exactly 4 MiB: no relief
  held.push_back({p, 1});
  EXPECT_EQ(VpnMac->relief_runs, 0u);
  ASSERT_EQ(VpnAllocateMemory(&p, 1), NDIS_STATUS_SUCCESS);
  held.push_back({p, 1});
  EXPECT_EQ(VpnMac->relief_runs, 1u);
  UINT rest = static_cast<UINT>(VPN_MEMORY_CEILING - VpnMac->allocated_bytes);
  EXPECT_EQ(VpnAllocateMemory(&p, rest + 1), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(p, nullptr);
  for (auto& h : held) VpnFreeMemory(h.first, h.second);
}

TEST_F(Driver, TransfersStayInsideTheIndicatedData) {
  bind();
  uint8_t data[100];
  for (int i = 0; i < 100; i++) data[i] = static_cast<uint8_t>(i);
  VpnIndicatedData ctx{data, 100};
  NDIS_STATUS s;
  NDIS_HANDLE pp, bp;
  NdisAllocatePacketPool(&s, &pp, 1, 0);
  NdisAllocateBufferPool(&s, &bp, 2);
  NDIS_PACKET* p;
  NdisAllocatePacket(&s, &p, pp);
  UINT n = 99;
  EXPECT_EQ(VpnTransferData(iface(), &ctx, 0, 0, p, &n), NDIS_STATUS_SUCCESS);  // count 0
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(VpnTransferData(iface(), &ctx, 0, 10, p, &n), NDIS_STATUS_NOT_ACCEPTED);  // no buffer
  uint8_t a[6], b[10];
  NDIS_BUFFER *b1, *b2;
  NdisAllocateBuffer(&s, &b1, bp, a, sizeof a);
  NdisAllocateBuffer(&s, &b2, bp, b, sizeof b);
  NdisChainBufferAtBack(p, b1);
  NdisChainBufferAtBack(p, b2);
  EXPECT_EQ(VpnTransferData(iface(), &ctx, 95, 6, p, &n), NDIS_STATUS_NOT_ACCEPTED);  // beyond the data
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(VpnTransferData(iface(), &ctx, 90, 10, p, &n), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(n, 10u);
  EXPECT_EQ(a[0], 90);
  EXPECT_EQ(b[3], 99);  // chained buffers filled in order
  b2->unmappable = true;
  EXPECT_EQ(VpnTransferData(iface(), &ctx, 0, 10, p, &n), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(n, 6u);  // a buffer that cannot be mapped is skipped
  NdisFreeBuffer(b1);
  NdisFreeBuffer(b2);
  NdisFreePacket(p);
  NdisFreePacketPool(pp);
  NdisFreeBufferPool(bp);
}

TEST_F(Driver, AKeptFindingIsUsedOnlyWhereItFitsTheFrameAndOnlyOnce) {
  bind();
  Frame whole = ip_frame("192.0.2.10", "192.0.2.1", 17, 32);  // datagram of 52 at 14
  Frame cut = whole;
  cut.resize(50);  // the datagram no longer fits
  struct Case {
    const char* what;
    Frame frame;
    UINT offset, total;  // the kept finding
    bool found, truncated;
    UINT want_total;
  } cases[] = {
      {"fits", whole, 14, 52, true, false, 52},
      {"taken as kept, not looked up", whole, 14, 40, true, false, 40},
      {"none kept", whole, 0, 0, true, false, 52},
      {"frame shorter than the finding", cut, 14, 52, false, true, 0},
      {"finding past the frame's end", whole, 14, 53, true, false, 52},
      {"shorter than a header", whole, 14, 19, true, false, 52},
  };
  NDIS_STATUS s;
  NDIS_HANDLE pp, bp;
  NdisAllocatePacketPool(&s, &pp, 1, 4);
  NdisAllocateBufferPool(&s, &bp, 1);
  for (Case& c : cases) {
    NDIS_PACKET* p;
    NDIS_BUFFER* b;
    NdisAllocatePacket(&s, &p, pp);
    NdisAllocateBuffer(&s, &b, bp, c.frame.data(), static_cast<UINT>(c.frame.size()));
    NdisChainBufferAtBack(p, b);
    VpnSetPacketFoundIp(p, c.offset, c.total);
    VpnFoundIp f = VpnTakePacketFoundIp(iface(), p);
    EXPECT_EQ(f.found, c.found) << c.what;
    EXPECT_EQ(f.truncated, c.truncated) << c.what;
    if (c.found) {
      EXPECT_EQ(f.ip, c.frame.data() + 14) << c.what;
      EXPECT_EQ(f.total, c.want_total) << c.what;
    }
    // Taken once: a later look finds the datagram from the bytes alone.
    c.frame[17] = 44;  // the datagram's length field changed meanwhile
    VpnFoundIp again = VpnTakePacketFoundIp(iface(), p);
    if (again.found) EXPECT_EQ(again.total, 44u) << c.what;
    NdisFreeBuffer(b);
    NdisFreePacket(p);
  }
  NdisFreePacketPool(pp);
  NdisFreeBufferPool(bp);
}

TEST_F(Driver, RegistryTimerIsRead) {
  uint32_t v = 1;
  EXPECT_NE(ReadRegistry(VPN_REGISTRY_KEY, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 0u);
  DWORD timer = 120;
  bool created = false;
  ASSERT_EQ(regstore_create_key(std::string(VPN_REGISTRY_KEY) + "\\Parameters", &created), ERROR_SUCCESS);
  ASSERT_EQ(regstore_set_value(std::string(VPN_REGISTRY_KEY) + "\\Parameters", "TransparencyTimer", REG_DWORD,
                               std::string(reinterpret_cast<const char*>(&timer), sizeof timer)),
            ERROR_SUCCESS);
  EXPECT_EQ(ReadRegistry(VPN_REGISTRY_KEY, &v), STATUS_SUCCESS);
  EXPECT_EQ(v, 120u);
}

TEST(VpnHelpers, Checksums) {
  Frame f = ip_frame("10.0.0.1", "192.0.2.1");
  uint8_t* h = f.data() + 14;
  EXPECT_EQ(VpnComputeChecksum(h, 20), 0);
  uint16_t old;
  memcpy(&old, h + 10, 2);
  uint32_t before = ntohl(ip("10.0.0.1")), after = ntohl(ip("10.0.0.2"));
  uint16_t updated = htons(VpnIncrementalChecksum(4, ntohs(old), before, after));
  uint32_t na = ip("10.0.0.2");
  memcpy(h + 12, &na, 4);
  memset(h + 10, 0, 2);
  uint16_t fresh = VpnComputeChecksum(h, 20);
  EXPECT_EQ(updated, fresh);
  uint8_t odd[3] = {0x01, 0x02, 0x03};
  EXPECT_EQ(VpnComputeChecksum(odd, 3), static_cast<uint16_t>(~(0x0201 + 0x0003)));
  // Every length up to a few wide words and a tail, over bytes that carry
  // out of every word (all ones) and over mixed bytes, against the sum of
  // 16-bit words taken one at a time.
  auto by_words = [](const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 2) {
      uint16_t w = 0;
      memcpy(&w, p + i, n - i >= 2 ? 2 : 1);
      sum += w;
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  };
  uint8_t ones[67], mixed[67];
  memset(ones, 0xFF, sizeof ones);
  for (size_t i = 0; i < sizeof mixed; i++) mixed[i] = static_cast<uint8_t>(i * 37 + 0xC5);
  for (UINT n = 0; n <= sizeof ones; n++) {
    EXPECT_EQ(VpnComputeChecksum(ones, n), by_words(ones, n)) << "ones, length " << n;
    EXPECT_EQ(VpnComputeChecksum(mixed, n), by_words(mixed, n)) << "mixed, length " << n;
  }
}

TEST(VpnHelpers, AddressClassesAndOptions) {
  struct {
    const char* address;
    bool broadcast;
  } classes[] = {{"10.255.255.255", true}, {"172.16.0.0", true}, {"192.168.1.255", true}, {"10.0.0.255", false},
                 {"192.0.2.1", false}};
  for (auto& c : classes) {
    uint32_t a = ip(c.address);
    EXPECT_EQ(VpnIpClassSubnetBroadcast(4, reinterpret_cast<uint8_t*>(&a)), c.broadcast) << c.address;
  }
  struct {
    std::vector<uint8_t> options;
    int result;
  } opts[] = {{{1, 0x83, 7, 4, 0, 0, 0, 0, 0}, 14},  // no-op, loose source route
              {{7, 7, 4, 0, 0, 0, 0, 0}, 22},        // record route
              {{7, 9, 4, 0, 0, 0, 0, 0}, 16},        // runs past the header
              {{0x89, 1, 0, 0}, 16}};                // length below 2
  for (auto& o : opts) {
    std::vector<uint8_t> h(20, 0);
    h.insert(h.end(), o.options.begin(), o.options.end());
    while (h.size() % 4) h.push_back(0);
    h[0] = static_cast<uint8_t>(0x40 | (h.size() / 4));
    EXPECT_EQ(VpnParseIpServiceOptions(h.data(), static_cast<UINT>(h.size())), o.result);
  }
}

TEST_F(Driver, DeviceCommonCodes) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  std::vector<uint8_t> out;
  std::vector<uint8_t> key = {1, 2, 0, 192};  // 192.0.2.1 in host byte order
  EXPECT_EQ(control(0xCD142004, key, 200, &out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 144u);  // 144 even when the buffer is larger
  EXPECT_EQ(out[16], 1);
  EXPECT_EQ(memcmp(out.data() + 20, "\xc0\x00\x02\x01", 4), 0);
  uint32_t frame;
  memcpy(&frame, out.data() + 8, 4);
  EXPECT_EQ(frame, 1500u);
  // The device type and access bits are ignored.
  EXPECT_EQ(control(0x00012004, {0, 0, 0, 0}, 144, &out), STATUS_SUCCESS);
  struct {
    uint32_t code;
    std::vector<uint8_t> in;
    uint32_t room;
    NTSTATUS status;
  } refusals[] = {
      {0xCD142000, {}, 0, STATUS_ACCESS_DENIED},        {0xCD142C80, {}, 0, STATUS_NOT_IMPLEMENTED},
      {0xCD14204C, {}, 0, STATUS_NOT_IMPLEMENTED},      {0xCD142C14, std::vector<uint8_t>(12), 8, STATUS_INFO_LENGTH_MISMATCH},
      {0xCD142004, {0, 0, 0}, 144, STATUS_INFO_LENGTH_MISMATCH}, {0xCD142004, key, 143, STATUS_INFO_LENGTH_MISMATCH},
      {0xCD142004, {9, 113, 0, 203}, 144, STATUS_NO_SUCH_DEVICE}, {0xCD142008, key, 95, STATUS_INFO_LENGTH_MISMATCH},
      {0xCD142030, {}, 3, STATUS_INFO_LENGTH_MISMATCH},  {0xCD142034, {1}, 0, STATUS_INFO_LENGTH_MISMATCH},
  };
  for (auto& r : refusals) {
    EXPECT_EQ(control(r.code, r.in, r.room, &out), r.status) << std::hex << r.code;
    EXPECT_TRUE(out.empty()) << std::hex << r.code;
  }
  EXPECT_EQ(control(0xCD142008, key, 96, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, std::vector<uint8_t>(96, 0));
  // Names: the own name, then the lower one when it fits whole.
  std::string own = "\\Device\\Vpn0", lower = "\\Device\\Real0";
  EXPECT_EQ(control(0xCD14200C, key, static_cast<uint32_t>(own.size() * 2 + 4), &out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), own.size() * 2);
  EXPECT_EQ(control(0xCD14200C, key, 200, &out), STATUS_SUCCESS);
  EXPECT_EQ(out.size(), (own.size() + lower.size()) * 2);
  EXPECT_EQ(control(0xCD14200C, key, 4, &out), STATUS_INFO_LENGTH_MISMATCH);
  // The address list: current address, then entries newest first.
  upper->send(arp_frame("192.0.2.2"));
  EXPECT_EQ(control(0xCD14201C, key, 4, &out), STATUS_SUCCESS);
  uint32_t size;
  memcpy(&size, out.data(), 4);
  EXPECT_EQ(size, 4u + 2 * 12);
  EXPECT_EQ(control(0xCD142020, key, size - 1, &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(control(0xCD142020, key, size, &out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), size);
  EXPECT_EQ(memcmp(out.data() + 4, "\xc0\x00\x02\x02\xff\xff\xff\xff\0\0\0\0", 12), 0);
  // Allocated memory, and clearing the statistics.
  EXPECT_EQ(control(0xCD142030, {}, 4, &out), STATUS_SUCCESS);
  uint32_t held;
  memcpy(&held, out.data(), 4);
  EXPECT_EQ(held, VpnMac->allocated_bytes);
  iface()->stats.packets_sent = 5;
  iface()->send_pool_shortages = 2;
  EXPECT_EQ(control(0xCD142034, key, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(iface()->stats.packets_sent, 0u);
  EXPECT_EQ(iface()->send_pool_shortages, 0u);
}

// Reads every queued packet-log record through the device.
std::vector<VpnLogEvent> read_events(DEVICE_OBJECT* device) {
  std::vector<VpnLogEvent> got;
  for (int i = 0; i < 100; i++) {
    uint8_t out[64];
    uint32_t info = 0;
    NTSTATUS s = io_call(device, IRP_MJ_DEVICE_CONTROL, 0xCD142024, nullptr, 0, out, sizeof out, &info);
    EXPECT_EQ(s, STATUS_SUCCESS);
    if (s != STATUS_SUCCESS || info == 0) break;
    EXPECT_EQ(info, 32u);
    VpnLogEvent e;
    memcpy(&e, out, 32);
    got.push_back(e);
  }
  return got;
}

std::vector<uint32_t> words(const VpnLogEvent& e) {
  std::vector<uint32_t> w = {e.code, e.count};
  for (uint32_t i = 0; i < e.count && i < 6; i++) w.push_back(e.argument[i]);
  return w;
}

bool log_event_set() { return KeWaitForSingleObject(VpnMac->log_event, 0); }

TEST_F(Driver, PacketLogRecordsCarryThePacketFieldsAsTheyStand) {
  uint32_t unlimited[2] = {10, 0};
  ASSERT_EQ(VpnSetLogThreshold(unlimited, 8), STATUS_SUCCESS);
  uint32_t s = ip("192.0.2.10"), d = ip("192.0.2.1"), a = ip("192.0.2.1");
  auto datagram = [](uint8_t protocol, size_t payload) {
    Frame f = ip_frame("192.0.2.10", "192.0.2.1", protocol, payload);
    return Frame(f.begin() + 14, f.end());
  };
  Frame tcp = datagram(6, 20);
  PutNetUShort(tcp.data() + 20, 1025);
  PutNetUShort(tcp.data() + 22, 23);
  tcp[20 + 13] = 0x12;
  Frame udp = datagram(17, 8);
  PutNetUShort(udp.data() + 22, 53);
  Frame icmp = datagram(1, 8);
  icmp[20] = 8;
  Frame gre = datagram(47, 8);
  Frame later = datagram(17, 8);
  PutNetUShort(later.data() + 6, 0x2000 | 185);  // more fragments, offset 1480
  Frame reserved = datagram(6, 20);
  PutNetUShort(reserved.data() + 6, 0x8000);
  Frame short_tcp = datagram(6, 3);  // holds the source port and one byte

  VpnLogFilter(tcp.data(), static_cast<UINT>(tcp.size()));
  VpnLogFilter(udp.data(), static_cast<UINT>(udp.size()));
  VpnLogFilter(icmp.data(), static_cast<UINT>(icmp.size()));
  VpnLogFilter(gre.data(), static_cast<UINT>(gre.size()));
  VpnLogFilter(later.data(), static_cast<UINT>(later.size()));
  VpnLogFilter(reserved.data(), static_cast<UINT>(reserved.size()));
  VpnLogIpPort(21, a, icmp.data(), static_cast<UINT>(icmp.size()));  // not TCP or UDP: nothing
  VpnLogIpPort(21, a, tcp.data(), static_cast<UINT>(tcp.size()));
  VpnLogIpPort(21, a, short_tcp.data(), static_cast<UINT>(short_tcp.size()));
  VpnLogIpPort(21, a, tcp.data(), 19);  // no whole header: nothing
  VpnLogAdapter(11, a);
  EXPECT_TRUE(log_event_set());
  std::vector<std::vector<uint32_t>> want = {
      {5, 6, s, d, 6, 0x12, 0x0104, 0x1700},
      {6, 5, s, d, 17, 0x0080, 0x3500},
      {7, 4, s, d, 1, 8},
      {8, 3, s, d, 47},
      {4, 4, s, d, 17, 0xB920},
      {4, 4, s, d, 6, 0x0080},
      {21, 6, a, s, d, 6, 0x0104, 0x1700},
      {21, 6, a, s, d, 6, 0x0100, 0},
      {11, 1, a},
  };
  // udp's source port is the payload pattern's first two bytes.
  want[1][5] = static_cast<uint32_t>(udp[20] | udp[21] << 8);
  want[7][6] = static_cast<uint32_t>(short_tcp[20] | short_tcp[21] << 8);
  std::vector<VpnLogEvent> got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(words(got[i]), want[i]) << i;
  EXPECT_FALSE(log_event_set());

  VpnLogIp(0, s, d);
  VpnLogIpFragment(17, s, d, 0x0100, a);
  VpnLogIpAdapter(18, s, d, a);
  VpnLogIpProtocol(20, s, d, 17, a);
  got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{0, 2, s, d}));
  EXPECT_EQ(words(got[1]), (std::vector<uint32_t>{17, 4, s, d, 0x0100, a}));
  EXPECT_EQ(words(got[2]), (std::vector<uint32_t>{18, 3, s, d, a}));
  EXPECT_EQ(words(got[3]), (std::vector<uint32_t>{20, 4, s, d, 17, a}));
  EXPECT_EQ(VpnMac->event_queue_bytes, 0u);
}

TEST_F(Driver, PacketLogRateLimitAndReads) {
  std::vector<uint8_t> out;
  // A read too small for one record fails even with nothing queued.
  EXPECT_EQ(control(0xCD142024, {}, 31, &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(control(0xCD142024, {}, 32, &out), STATUS_SUCCESS);
  EXPECT_TRUE(out.empty());
  // Defaults: ten events per two minutes; the eleventh is dropped.
  for (uint32_t i = 0; i < 11; i++) VpnLogAdapter(11, i);
  EXPECT_EQ(VpnMac->event_queue_bytes, 400u);
  EXPECT_EQ(control(0xCD142024, {}, 31, &out), STATUS_INFO_LENGTH_MISMATCH);
  std::vector<VpnLogEvent> got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[9].argument[0], 9u);
  VpnLogAdapter(11, 99);
  EXPECT_TRUE(read_events(VpnMac->device).empty());
  // The period restarts on its timer, not at the first event.
  ndis_clock_advance(119999);
  VpnLogAdapter(11, 99);
  EXPECT_TRUE(read_events(VpnMac->device).empty());
  ndis_clock_advance(1);
  VpnLogAdapter(11, 100);
  got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].argument[0], 100u);

  // Period 0: no limit, and the timer no longer restarts anything.
  auto threshold = [&](uint32_t most, uint32_t seconds) {
    std::vector<uint8_t> in(8);
    memcpy(in.data(), &most, 4);
    memcpy(in.data() + 4, &seconds, 4);
    return control(0xCD142048, in, 0, &out);
  };
  EXPECT_EQ(control(0xCD142048, std::vector<uint8_t>(7), 0, &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(control(0xCD142048, std::vector<uint8_t>(9), 0, &out), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(threshold(3, 0), STATUS_SUCCESS);
  for (uint32_t i = 0; i < 20; i++) VpnLogAdapter(11, i);
  EXPECT_EQ(read_events(VpnMac->device).size(), 20u);
  // A new threshold restarts counting from 0: three of five.
  ASSERT_EQ(threshold(3, 60), STATUS_SUCCESS);
  for (uint32_t i = 0; i < 5; i++) VpnLogAdapter(11, i);
  EXPECT_EQ(read_events(VpnMac->device).size(), 3u);
  ndis_clock_advance(60000);
  for (uint32_t i = 0; i < 5; i++) VpnLogAdapter(11, i);
  EXPECT_EQ(read_events(VpnMac->device).size(), 3u);
}

TEST_F(Driver, DuplicateRuleSkipsTheSameSourceOnlyWithVerboseOff) {
  uint32_t last = 0;
  EXPECT_FALSE(VpnLogSkipDuplicate(&last, 7));
  EXPECT_FALSE(VpnLogSkipDuplicate(&last, 7));  // verbose is on at start
  VpnMac->verbose = 0;
  EXPECT_TRUE(VpnLogSkipDuplicate(&last, 7));
  EXPECT_FALSE(VpnLogSkipDuplicate(&last, 8));
  EXPECT_TRUE(VpnLogSkipDuplicate(&last, 8));
  EXPECT_EQ(last, 8u);
}

// The IP header of a frame, changed by `change`, with its checksum made good.
Frame crafted(Frame f, const std::function<void(uint8_t*)>& change) {
  uint8_t* h = f.data() + 14;
  change(h);
  h[10] = h[11] = 0;
  uint16_t c = VpnComputeChecksum(h, (h[0] & 0x0F) * 4u);
  memcpy(h + 10, &c, 2);
  return f;
}

Frame ports(Frame f, uint16_t source, uint16_t destination) {
  return crafted(std::move(f), [&](uint8_t* h) {
    PutNetUShort(h + 20, source);
    PutNetUShort(h + 22, destination);
  });
}

TEST_F(Driver, ReceiveChecksQueueOneEventEachAndDrop) {
  uint32_t unlimited[2] = {10, 0};
  ASSERT_EQ(VpnSetLogThreshold(unlimited, 8), STATUS_SUCCESS);
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  FakeProtocol* other = bind();
  learn(other, "198.51.100.1", 1);
  uint32_t s = ip("192.0.2.10"), d = ip("192.0.2.1"), here = d;
  auto from = [](const char* source, const char* destination = "192.0.2.1", uint8_t protocol = 17) {
    return ip_frame(source, destination, protocol);
  };
  Frame bad_sum = from("192.0.2.10");
  bad_sum[14 + 10] ^= 1;
  Frame truncated = from("192.0.2.10");
  truncated.resize(truncated.size() - 1);
  Frame broadcast_frame = ports(from("192.0.2.10", "255.255.255.255"), 1025, 111);
  memset(broadcast_frame.data(), 0xFF, 6);
  Frame broadcast_ok = ports(from("192.0.2.10", "255.255.255.255"), 1025, 9999);
  memset(broadcast_ok.data(), 0xFF, 6);
  struct Case {
    const char* what;
    Frame frame;
    std::vector<uint32_t> event;  // empty: dropped without one
  } cases[] = {
      {"bad checksum", bad_sum, {19, 3, s, d, here}},
      {"header length 16", crafted(from("192.0.2.10"), [](uint8_t* h) { h[0] = 0x44; }), {16, 3, s, d, here}},
      {"shorter than its length", truncated, {16, 3, s, d, here}},
      {"loose source route", crafted(from("192.0.2.10"), [](uint8_t* h) {
         h[0] = 0x46;
         h[20] = 0x83, h[21] = 3, h[22] = 4, h[23] = 0;
       }),
       {14, 3, s, d, here}},
      {"bad option list", crafted(from("192.0.2.10"), [](uint8_t* h) {
         h[0] = 0x46;
         h[20] = 0x07, h[21] = 9;
       }),
       {16, 3, s, d, here}},
      {"reserved fragment bit", crafted(from("192.0.2.10"), [](uint8_t* h) { PutNetUShort(h + 6, 0x8000); }),
       {17, 4, s, d, 0x0080, here}},
      {"fragment offset 1", crafted(from("192.0.2.10"), [](uint8_t* h) { PutNetUShort(h + 6, 0x0001); }),
       {17, 4, s, d, 0x0100, here}},
      {"source 127.0.0.1", from("127.0.0.1"), {18, 3, ip("127.0.0.1"), d, here}},
      {"source 127.1.2.3", from("127.1.2.3"), {18, 3, ip("127.1.2.3"), d, here}},
      {"another interface's source", from("198.51.100.1"), {3, 4, ip("198.51.100.1"), d, 17, here}},
      {"its own source", from("192.0.2.1"), {}},
      {"ICMP redirect", crafted(from("192.0.2.10", "192.0.2.1", 1), [](uint8_t* h) { h[20] = 5; }),
       {15, 3, s, d, here}},
      {"multicast source", from("224.0.0.9"), {}},
      {"class E destination", from("192.0.2.10", "240.0.0.1"), {}},
      {"UDP broadcast to 111", broadcast_frame, {21, 6, here, s, ip("255.255.255.255"), 17, 0x0104, 0x6F00}},
      {"TCP broadcast", ports(from("192.0.2.10", "192.0.2.255", 6), 1025, 80), {}},
      {"multicast with the flag off", from("192.0.2.10", "224.0.0.9"), {}},
      {"link broadcast to this host", [&] {
         Frame f = from("192.0.2.10");
         memset(f.data(), 0xFF, 6);
         return f;
       }(),
       {}},
      {"TCP to 135", ports(from("192.0.2.10", "192.0.2.1", 6), 1025, 135), {21, 6, here, s, d, 6, 0x0104, 0x8700}},
      {"UDP to 111", ports(from("192.0.2.10"), 1025, 111), {21, 6, here, s, d, 17, 0x0104, 0x6F00}},
      {"TCP to 420", ports(from("192.0.2.10", "192.0.2.1", 6), 1025, 420), {}},
      {"UDP for another host", from("192.0.2.10", "198.51.100.10"), {20, 4, s, ip("198.51.100.10"), 17, here}},
      {"UDP broadcast to 9999", broadcast_ok, {}},
      {"for this host", ports(from("192.0.2.10"), 1025, 53), {}},
  };
  std::vector<std::vector<uint32_t>> want;
  for (Case& c : cases) {
    real().indicate(c.frame);
    if (!c.event.empty()) want.push_back(c.event);
  }
  real().receive_complete();
  ASSERT_TRUE(upper->wait_received(2));
  std::vector<VpnLogEvent> got;
  ASSERT_TRUE(testing::eventually([&] {
    for (const VpnLogEvent& e : read_events(VpnMac->device)) got.push_back(e);
    return got.size() >= want.size();
  }));
  for (size_t i = 0; i < want.size() && i < got.size(); i++) EXPECT_EQ(words(got[i]), want[i]) << i;
  EXPECT_EQ(got.size(), want.size());
  // Only the broadcast to 9999 and the datagram for this host went up.
  ASSERT_EQ(upper->received().size(), 2u);
  EXPECT_EQ(upper->received()[0], broadcast_ok);
  EXPECT_EQ(upper->received()[1], cases[std::size(cases) - 1].frame);
}

TEST_F(Driver, VerboseOffLogsABurstFromOneSourceOnce) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  std::vector<uint8_t> out;
  ASSERT_EQ(control(0xCD142C20, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->verbose, 0);
  Frame bad = ip_frame("192.0.2.10", "198.51.100.10");
  for (int i = 0; i < 5; i++) real().indicate(bad);
  real().indicate(ip_frame("192.0.2.11", "198.51.100.10"));
  real().indicate(ip_frame("192.0.2.11", "198.51.100.10"));
  real().receive_complete();
  ASSERT_TRUE(testing::eventually([&] { return iface()->stats.packets_received == 7; }));
  std::vector<VpnLogEvent> got;
  ASSERT_TRUE(testing::eventually([&] {
    for (const VpnLogEvent& e : read_events(VpnMac->device)) got.push_back(e);
    return got.size() >= 2;
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].argument[0], ip("192.0.2.10"));
  EXPECT_EQ(got[1].argument[0], ip("192.0.2.11"));
  EXPECT_EQ(iface()->last_logged_source, ip("192.0.2.11"));
  ASSERT_EQ(control(0xCD142C1C, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->verbose, 1);
}

TEST_F(Driver, TransmitDropsLoopbackAndMulticastUnlessAllowed) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  size_t before = real().sent().size();
  upper->send(ip_frame("192.0.2.1", "127.0.0.2"));
  upper->send(ip_frame("127.3.0.1", "192.0.2.10"));
  upper->send(ip_frame("192.0.2.1", "224.0.0.9"));
  EXPECT_EQ(real().sent().size(), before);
  iface()->multicast_flag = 1;
  upper->send(ip_frame("192.0.2.1", "224.0.0.9", 6));
  EXPECT_EQ(real().sent().size(), before);
  // A multicast needs no interface source.
  upper->send(ip_frame("0.0.0.0", "224.0.0.9"));
  EXPECT_EQ(real().sent().size(), before + 1);
}

TEST_F(Driver, TraceQueueCapturesReadsPerInterfaceAndKeepsWhatDoesNotFit) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  FakeProtocol* other = bind();
  learn(other, "198.51.100.1", 1);
  std::vector<uint8_t> out, key0 = {1, 2, 0, 192}, key1 = {1, 100, 51, 198};
  // Enabling: 1 to 3 bytes and unknown keys are refused; empty means all.
  EXPECT_EQ(control(0xCD142038, {1, 2, 0}, 0, &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(control(0xCD142038, {9, 113, 0, 203}, 0, &out), STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(control(0xCD142040, {1, 2, 0, 192, 0}, 0, &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(control(0xCD142044, key0, 64, &out), STATUS_SUCCESS);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(control(0xCD142038, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(iface(0)->trace_mode, VPN_TRACE_FULL);
  EXPECT_EQ(iface(1)->trace_mode, VPN_TRACE_FULL);
  ASSERT_EQ(control(0xCD142040, key1, 0, &out), STATUS_SUCCESS);
  EXPECT_FALSE(KeWaitForSingleObject(VpnMac->trace_event, 0));

  Frame f = ip_frame("192.0.2.10", "192.0.2.1", 17, 100);
  real().indicate(f);
  real().receive_complete();
  ASSERT_TRUE(upper->wait_received(1));
  EXPECT_TRUE(KeWaitForSingleObject(VpnMac->trace_event, 0));
  // Nothing of interface 1 waits, though interface 0's entry does.
  EXPECT_EQ(control(0xCD142044, key1, 400, &out), STATUS_SUCCESS);
  EXPECT_TRUE(out.empty());
  // One byte too small: refused, and the same entry comes next.
  EXPECT_EQ(control(0xCD142044, key0, static_cast<uint32_t>(16 + f.size() - 1), &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(control(0xCD142044, key0, static_cast<uint32_t>(16 + f.size()), &out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 16 + f.size());
  uint64_t time;
  uint32_t slot, medium;
  memcpy(&time, out.data(), 8);
  memcpy(&slot, out.data() + 8, 4);
  memcpy(&medium, out.data() + 12, 4);
  EXPECT_GT(time, 116444736000000000ull);  // after 1970
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(medium, 0u);
  EXPECT_EQ(Frame(out.begin() + 16, out.end()), f);
  EXPECT_FALSE(KeWaitForSingleObject(VpnMac->trace_event, 0));

  // Partial mode captures the frame as indicated; a send is captured in
  // any mode. Any interface's entries are read without a key.
  ASSERT_EQ(control(0xCD14203C, key0, 0, &out), STATUS_SUCCESS);
  real().lookahead = 40;
  real().indicate(f);
  real().receive_complete();
  ASSERT_TRUE(upper->wait_received(2));
  Frame sent = ip_frame("192.0.2.1", "192.0.2.10");
  ASSERT_EQ(upper->send(sent), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142044, {}, 400, &out), STATUS_SUCCESS);
  ASSERT_GT(out.size(), 16u);
  Frame partial(out.begin() + 16, out.end());
  EXPECT_LT(partial.size(), f.size());
  EXPECT_EQ(partial, Frame(f.begin(), f.begin() + static_cast<long>(partial.size())));
  ASSERT_EQ(control(0xCD142044, {}, 400, &out), STATUS_SUCCESS);
  EXPECT_EQ(Frame(out.begin() + 16, out.end()), sent);

  // Switching one interface off discards its entries only.
  uint8_t byte = 7;
  VpnTraceEnqueueData(iface(0), &byte, 1, nullptr, 0);
  VpnTraceEnqueueData(iface(1), &byte, 1, nullptr, 0);
  ASSERT_EQ(control(0xCD142040, key0, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->trace_queue_count, 1u);
  ASSERT_EQ(control(0xCD142044, {}, 400, &out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 17u);
  EXPECT_EQ(out[8], 1);  // slot 1

  // The queue keeps the newest 1024 entries; the dropped are counted.
  for (uint32_t i = 0; i < 1030; i++) VpnTraceEnqueueData(iface(0), &i, 4, nullptr, 0);
  EXPECT_EQ(VpnMac->trace_queue_count, 1024u);
  EXPECT_EQ(iface(0)->error_counters[VPN_ERROR_TRACE_DROPPED], 6u);
  ASSERT_EQ(control(0xCD142044, key0, 400, &out), STATUS_SUCCESS);
  uint32_t first;
  memcpy(&first, out.data() + 16, 4);
  EXPECT_EQ(first, 6u);
  EXPECT_EQ(control(0xCD142044, key0, 0, &out), STATUS_INVALID_PARAMETER);
  // What is left goes with the interfaces at close.
}

// Data offset, data length and MF bit of each fragment frame, with its
// header checksum checked.
struct Piece {
  UINT offset, length;
  bool more;
  bool operator==(const Piece&) const = default;
};
std::vector<Piece> pieces(const std::vector<Frame>& frames, Frame* joined) {
  std::vector<Piece> out;
  for (const Frame& f : frames) {
    const uint8_t* h = f.data() + 14;
    EXPECT_EQ(VpnComputeChecksum(h, 20), 0);
    UINT field = GetNetUShort(h + 6), total = GetNetUShort(h + 2);
    EXPECT_EQ(f.size(), 14u + total);
    out.push_back({(field & 0x1FFF) * 8u, total - 20, (field & 0x2000) != 0});
    joined->insert(joined->end(), h + 20, h + total);
  }
  return out;
}

TEST_F(Driver, LargeDatagramsLeaveAndArriveAsFragments) {
  FakeProtocol* upper = bind();
  learn(upper, "192.0.2.1");
  std::vector<uint8_t> out;
  ASSERT_EQ(control(0xCD14202C, {}, 0, &out), STATUS_SUCCESS);
  const std::vector<Piece> want = {{0, 1480, true}, {1480, 1480, true}, {2960, 1020, false}};
  Frame big = ip_frame("192.0.2.1", "192.0.2.10", 17, 3980);  // 4000 bytes of IP
  Frame data(big.begin() + 34, big.end());
  size_t before = real().sent().size();
  size_t completions = upper->send_completions().size();
  EXPECT_EQ(upper->send(big), NDIS_STATUS_SUCCESS);
  std::vector<Frame> sent = real().sent();
  ASSERT_EQ(sent.size(), before + 3);
  Frame joined;
  EXPECT_EQ(pieces(std::vector<Frame>(sent.begin() + static_cast<long>(before), sent.end()), &joined), want);
  EXPECT_EQ(joined, data);
  EXPECT_LE(upper->send_completions().size(), completions + 1);

  Frame in = ip_frame("192.0.2.10", "192.0.2.1", 17, 3980);
  real().indicate(in);
  real().receive_complete();
  ASSERT_TRUE(upper->wait_received(3));
  joined.clear();
  EXPECT_EQ(pieces(upper->received(), &joined), want);
  EXPECT_EQ(joined, Frame(in.begin() + 34, in.end()));

  // Fragmenting a fragment keeps its offset base and its MF bit.
  Frame later = crafted(ip_frame("192.0.2.1", "192.0.2.10", 17, 2000), [](uint8_t* h) { PutNetUShort(h + 6, 0x2000 | 185); });
  NDIS_PACKET* p = VpnMakeSendPacket(iface(), later.data(), static_cast<UINT>(later.size()));
  ASSERT_NE(p, nullptr);
  LIST_ENTRY list;
  InitializeListHead(&list);
  ASSERT_EQ(VpnIpFragment(iface(), p, false, &list), NDIS_STATUS_SUCCESS);
  std::vector<Frame> made;
  while (LIST_ENTRY* e = RemoveHeadList(&list)) {
    auto* f = reinterpret_cast<NDIS_PACKET*>(reinterpret_cast<uint8_t*>(e) - offsetof(NDIS_PACKET, MacReserved));
    UINT n;
    uint8_t* frame = VpnPacketFrame(f, &n);
    made.emplace_back(frame, frame + n);
    VpnFreeNdisPacket(f);
  }
  joined.clear();
  EXPECT_EQ(pieces(made, &joined), (std::vector<Piece>{{1480, 1480, true}, {2960, 520, true}}));
  // Too small a frame size for the header and 8 bytes: nothing is made.
  iface()->max_frame_size = 27;
  EXPECT_EQ(VpnIpFragment(iface(), p, false, &list), NDIS_STATUS_FAILURE);
  EXPECT_TRUE(IsListEmpty(&list));
  VpnFreeNdisPacket(p);

  EXPECT_EQ(control(0xCD142028, {}, 35, &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(control(0xCD142028, {}, 40, &out), STATUS_SUCCESS);
  ASSERT_EQ(out.size(), 36u);
  uint32_t stats[9];
  memcpy(stats, out.data(), 36);
  EXPECT_EQ(stats[VpnFragmentsMade], 8u);
  EXPECT_EQ(stats[VpnDatagramsFragmented], 3u);
  ASSERT_EQ(control(0xCD14202C, {}, 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142028, {}, 36, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, std::vector<uint8_t>(36, 0));
}

class Reassembly : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    upper_ = bind();
    learn(upper_, "192.0.2.1");
    whole_ = ip_frame("192.0.2.10", "192.0.2.1", 17, 3980);
    VpnResetFragStatistics();
  }
  // The datagram `id` with only data bytes [from, to), as a driver packet
  // offered to reassembly; the result of the offer.
  int offer(uint16_t id, UINT from, UINT to, bool more) {
    Frame f(whole_.begin(), whole_.begin() + 34);
    f.insert(f.end(), whole_.begin() + 34 + from, whole_.begin() + 34 + to);
    f = crafted(f, [&](uint8_t* h) {
      PutNetUShort(h + 2, static_cast<uint16_t>(20 + to - from));
      PutNetUShort(h + 4, id);
      PutNetUShort(h + 6, static_cast<uint16_t>((more ? 0x2000 : 0) | from / 8));
    });
    NDIS_PACKET* p = VpnMakeSendPacket(iface(), f.data(), static_cast<UINT>(f.size()));
    EXPECT_NE(p, nullptr);
    int r = VpnIpReassembly(iface(), p, VpnPacketFrame(p, &size_) + 14, 20 + to - from);
    if (r == 1) {
      UINT n;
      uint8_t* frame = VpnPacketFrame(p, &n);
      result_.assign(frame, frame + n);
      VpnFreeNdisPacket(p);
    }
    return r;
  }
  // The whole datagram as it should come out with identification `id`.
  Frame expected(uint16_t id) {
    return crafted(whole_, [&](uint8_t* h) { PutNetUShort(h + 4, id); });
  }
  uint32_t stat(VpnFragStat which) {
    uint32_t s[9], bytes;
    EXPECT_EQ(VpnQueryFragStatistics(s, sizeof s, &bytes), STATUS_SUCCESS);
    return s[which];
  }
  FakeProtocol* upper_;
  Frame whole_, result_;
  UINT size_ = 0;
};

TEST_F(Reassembly, OutOfOrderCoveredAndOverlappingFragmentsGiveTheDatagram) {
  // Last first.
  EXPECT_EQ(offer(1, 2960, 3980, false), 0);
  EXPECT_EQ(offer(1, 1480, 2960, true), 0);
  EXPECT_EQ(offer(1, 0, 1480, true), 1);
  EXPECT_EQ(result_, expected(1));
  // A fragment inside an earlier one adds nothing and is discarded.
  EXPECT_EQ(offer(2, 0, 1480, true), 0);
  EXPECT_EQ(offer(2, 800, 1200, true), 0);
  EXPECT_EQ(stat(VpnFragmentsDiscarded), 1u);
  EXPECT_EQ(offer(2, 1480, 3980, false), 1);
  EXPECT_EQ(result_, expected(2));
  // Overlaps at both ends contribute only their new bytes.
  EXPECT_EQ(offer(3, 0, 1600, true), 0);
  EXPECT_EQ(offer(3, 2000, 3980, false), 0);
  EXPECT_EQ(offer(3, 1480, 2400, true), 1);
  EXPECT_EQ(result_, expected(3));
  // A later fragment covering an earlier one whole replaces it.
  EXPECT_EQ(offer(4, 1480, 1600, true), 0);
  EXPECT_EQ(offer(4, 1480, 3980, false), 0);
  EXPECT_EQ(offer(4, 0, 1480, true), 1);
  EXPECT_EQ(result_, expected(4));
  EXPECT_EQ(stat(VpnDatagramsReassembled), 4u);
  EXPECT_EQ(stat(VpnFragmentsEntered), 12u);
}

// A fragment whose frame the real adapter holds waits for the rest of its
// datagram in a copy of the driver's: the hold ends as it is kept (the
// adapter's ring would otherwise be held back for minutes), and what the
// adapter then does with its memory does not reach the datagram.
TEST_F(Reassembly, AHeldFragmentIsCopiedOutAndLetGoWhileItWaits) {
  struct TestHold {
    NDIS_RECEIVE_HOLD hold;
    int released = 0;
  } held;
  held.hold.Release = [](NDIS_RECEIVE_HOLD* h) { reinterpret_cast<TestHold*>(h)->released++; };
  Frame f(whole_.begin(), whole_.begin() + 34 + 1480);
  f = crafted(f, [&](uint8_t* h) {
    PutNetUShort(h + 2, 20 + 1480);
    PutNetUShort(h + 4, 9);
    PutNetUShort(h + 6, 0x2000);
  });
  // A receive packet over the adapter's memory (f), holding it.
  NDIS_PACKET* p;
  UINT total = static_cast<UINT>(f.size());
  ASSERT_EQ(CreatePacket(iface(), &p, 2, total, 14), STATUS_SUCCESS);
  VpnFreeMemory(p->Head->VirtualAddress, total);
  p->Head->VirtualAddress = f.data();
  p->Head->Next->VirtualAddress = f.data() + 14;
  VpnSetPacketHold(p, &held.hold);
  EXPECT_EQ(VpnIpReassembly(iface(), p, f.data() + 14, 20 + 1480), 0);
  EXPECT_EQ(held.released, 1);
  std::fill(f.begin(), f.end(), 0xEE);
  EXPECT_EQ(offer(9, 1480, 3980, false), 1);
  EXPECT_EQ(result_, expected(9));
  EXPECT_EQ(held.released, 1);
}

TEST_F(Reassembly, UnrepresentableTimedOutAndDrainedFragmentsAreCounted) {
  // 65000 + 600 + 60 does not fit a datagram.
  Frame big = ip_frame("192.0.2.10", "192.0.2.1", 17, 600);
  big = crafted(big, [](uint8_t* h) { PutNetUShort(h + 6, 65000 / 8); });
  NDIS_PACKET* p = VpnMakeSendPacket(iface(), big.data(), static_cast<UINT>(big.size()));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(VpnIpReassembly(iface(), p, VpnPacketFrame(p, &size_) + 14, 620), 0);
  EXPECT_EQ(stat(VpnFragmentsDiscarded), 1u);
  EXPECT_EQ(stat(VpnFragmentsEntered), 0u);

  // An incomplete datagram lives through three ticks and goes at the fourth.
  EXPECT_EQ(offer(5, 0, 1480, true), 0);
  EXPECT_EQ(offer(5, 2960, 3980, false), 0);
  for (int tick = 0; tick < 3; tick++) ndis_clock_advance(60000);
  EXPECT_EQ(stat(VpnFragmentsTimedOut), 0u);
  ndis_clock_advance(60000);
  EXPECT_EQ(stat(VpnFragmentsTimedOut), 2u);
  EXPECT_EQ(offer(5, 1480, 2960, true), 0);  // starts over

  EXPECT_EQ(offer(6, 0, 8, true), 0);
  VpnIpAssemblyDrain();
  EXPECT_EQ(stat(VpnFragmentsDrained), 2u);
  EXPECT_EQ(stat(VpnDiscardEvents), 4u);  // one discard, one time-out, two drained
}

TEST_F(Reassembly, HoldsAtMost64FragmentsOfADatagramAnd256Datagrams) {
  for (UINT i = 0; i < 64; i++) EXPECT_EQ(offer(7, 16 * i, 16 * i + 8, true), 0);
  EXPECT_EQ(offer(7, 2000, 2008, true), 0);
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_REASSEMBLY_DROPPED], 1u);
  EXPECT_EQ(stat(VpnFragmentsDiscarded), 1u);
  VpnIpAssemblyDrain();
  EXPECT_EQ(stat(VpnFragmentsDrained), 64u);
  // And at most 256 incomplete datagrams.
  for (uint16_t id = 0; id < 256; id++) EXPECT_EQ(offer(static_cast<uint16_t>(1000 + id), 0, 8, true), 0);
  EXPECT_EQ(offer(2000, 0, 8, true), 0);
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_REASSEMBLY_DROPPED], 2u);
  EXPECT_EQ(offer(1000, 8, 3980, false), 1);  // a held datagram still completes
  EXPECT_EQ(result_, expected(1000));
  VpnIpAssemblyDrain();
  EXPECT_EQ(stat(VpnFragmentsDrained), 64u + 255);
}

// ---- forwarding, route tokens, ICMP errors, interface parameters ----------

// An IPv4 datagram (no link header) of `payload` bytes with ports.
Frame datagram(const char* source, const char* destination, uint8_t protocol, uint16_t dport, size_t payload) {
  Frame f = ip_frame(source, destination, protocol, payload);
  f = ports(std::move(f), 1025, dport);
  return Frame(f.begin() + 14, f.end());
}

// A token frame as the host stack would send it down: its own link header
// (destination `to`, source `from`) and the token's IP datagram.
Frame routed(const Frame& token_frame, uint8_t to, uint8_t from) {
  Frame f(token_frame);
  memset(f.data(), to, 6);
  memset(f.data() + 6, from, 6);
  f[0] &= 0xFE;
  f[6] &= 0xFE;
  return f;
}

class Forward : public Driver {
 protected:
  void SetUp() override {
    Driver::SetUp();
    if (HasFatalFailure()) return;
    uint32_t unlimited[2] = {10, 0};
    ASSERT_EQ(VpnSetLogThreshold(unlimited, 8), STATUS_SUCCESS);
    upper0_ = bind();
    learn(upper0_, "192.0.2.1");
    upper1_ = bind();
    learn(upper1_, "198.51.100.1", 1);
  }
  // Sets the interface parameters of slot 0 with `flags` and no pairs.
  NTSTATUS flags(uint32_t value) {
    std::vector<uint8_t> in(40, 0), out;
    memcpy(in.data() + 32, &value, 4);
    return control(0xCD142C08, in, 0, &out);
  }
  FakeProtocol* upper0_ = nullptr;
  FakeProtocol* upper1_ = nullptr;
};

TEST_F(Forward, ParkedDatagramsLeaveInOrderBehindTheTokensLinkHeader) {
  Frame a = datagram("192.0.2.1", "203.0.113.5", 17, 7, 40), b = datagram("192.0.2.1", "203.0.113.5", 17, 8, 60);
  ASSERT_EQ(VpnForwardInput(a.data(), static_cast<UINT>(a.size())), STATUS_SUCCESS);
  ASSERT_EQ(VpnForwardInput(b.data(), static_cast<UINT>(b.size())), STATUS_SUCCESS);
  EXPECT_EQ(VpnForwardQueueLength(), 2u);
  // Each rose to the host through slot 0 as a route token.
  ASSERT_TRUE(upper0_->wait_received(2));
  Frame token = upper0_->received()[0];
  ASSERT_EQ(token.size(), 14u + 38);
  const uint8_t* t = token.data() + 14;
  EXPECT_EQ(token[12], 0x08);
  EXPECT_EQ(token[13], 0x00);
  EXPECT_EQ(t[0], 0x45);
  EXPECT_EQ(GetNetUShort(t + 2), 38);
  EXPECT_EQ(GetNetUShort(t + 4), 0x8F0E);
  EXPECT_EQ(GetNetUShort(t + 6), 0x4000);
  EXPECT_EQ(t[8], 255);
  EXPECT_EQ(t[9], 1);
  EXPECT_EQ(VpnComputeChecksum(t, 20), 0);
  EXPECT_EQ(memcmp(t + 12, "\x7f\x00\x00\x01\xcb\x00\x71\x05", 8), 0);
  EXPECT_EQ(t[20], 8);
  EXPECT_EQ(GetNetUShort(t + 24), 1234);
  EXPECT_EQ(VpnComputeChecksum(t + 20, 18), 0);
  EXPECT_GE(upper0_->receive_completes(), 2);
  // The host routes the token out of the other interface: both datagrams
  // leave there, in order, behind the token's link header; the token does not.
  size_t before = real(1).sent().size();
  EXPECT_EQ(upper1_->send(routed(token, 0x0A, 0x0C)), NDIS_STATUS_SUCCESS);
  std::vector<Frame> sent = real(1).sent();
  ASSERT_EQ(sent.size(), before + 2);
  for (size_t i = 0; i < 2; i++) {
    const Frame& want = i == 0 ? a : b;
    const Frame& got = sent[before + i];
    ASSERT_EQ(got.size(), 14 + want.size());
    EXPECT_EQ(memcmp(got.data(), routed(token, 0x0A, 0x0C).data(), 14), 0);
    EXPECT_EQ(Frame(got.begin() + 14, got.end()), want);
  }
  // The second token finds nothing and is dropped too.
  EXPECT_EQ(upper1_->send(routed(upper0_->received()[1], 0x0A, 0x0C)), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(real(1).sent().size(), before + 2);
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
  EXPECT_EQ(VpnForwardEnqueue(1, 0, a.data(), static_cast<UINT>(a.size())), NDIS_STATUS_NOT_SUPPORTED);
}

TEST_F(Forward, UnroutedDatagramsExpireAfterTenSecondsAndTheQueueIsBounded) {
  Frame a = datagram("192.0.2.1", "203.0.113.9", 17, 7, 40);
  ASSERT_EQ(VpnForwardInput(a.data(), static_cast<UINT>(a.size())), STATUS_SUCCESS);
  ndis_clock_advance(9000);
  EXPECT_EQ(VpnForwardQueueLength(), 1u);
  ndis_clock_advance(2000);
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
  EXPECT_EQ(iface(0)->error_counters[VPN_ERROR_FORWARD_EXPIRED], 1u);
  // 256 entries at most: the oldest make way, and so for 1 MiB.
  for (uint32_t i = 0; i < 257; i++)
    ASSERT_EQ(VpnForwardEnqueue(2, i, a.data(), static_cast<UINT>(a.size())), STATUS_SUCCESS);
  EXPECT_EQ(VpnForwardQueueLength(), 256u);
  EXPECT_EQ(iface(0)->error_counters[VPN_ERROR_FORWARD_DROPPED], 1u);
  Frame big(300000, 0x45);
  for (uint32_t i = 0; i < 4; i++)
    ASSERT_EQ(VpnForwardEnqueue(2, 7, big.data(), static_cast<UINT>(big.size())), STATUS_SUCCESS);
  EXPECT_LE(VpnForwardQueueLength(), 4u);
  EXPECT_GE(iface(0)->error_counters[VPN_ERROR_FORWARD_DROPPED], 254u);
  ndis_clock_advance(12000);
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
}

TEST_F(Forward, RefusalsDrawIcmpErrorsOnlyWhereTheInterfaceAnswers) {
  // Silent by default: a restricted port draws no ICMP.
  real().indicate(ports(ip_frame("192.0.2.10", "192.0.2.1", 6, 100), 1025, 135));
  real().receive_complete();
  ASSERT_TRUE(testing::eventually([&] { return !read_events(VpnMac->device).empty(); }));
  ASSERT_EQ(flags(0x8), STATUS_SUCCESS);
  EXPECT_EQ(iface()->icmp_reply_mode, VPN_ICMP_REPLIES);
  Frame echo_elsewhere = crafted(ip_frame("192.0.2.10", "198.51.100.10", 1, 100), [](uint8_t* h) { h[20] = 8; });
  Frame error_elsewhere = crafted(ip_frame("192.0.2.10", "198.51.100.10", 1, 100), [](uint8_t* h) { h[20] = 3; });
  Frame broadcast_111 = ports(ip_frame("192.0.2.10", "255.255.255.255", 17, 100), 1025, 111);
  memset(broadcast_111.data(), 0xFF, 6);
  struct Case {
    const char* what;
    Frame frame;
    uint32_t event;  // 0: none
    int code;        // ICMP destination-unreachable code, -1: none
  } cases[] = {
      {"TCP to 135", ports(ip_frame("192.0.2.10", "192.0.2.1", 6, 100), 1025, 135), 21, 3},
      {"TCP to 420", ports(ip_frame("192.0.2.10", "192.0.2.1", 6, 100), 1025, 420), 0, 3},
      {"UDP broadcast to 111", broadcast_111, 21, -1},
      {"echo request for another host", echo_elsewhere, 20, 10},
      {"ICMP error for another host", error_elsewhere, 20, -1},
      {"short UDP for another host", ip_frame("192.0.2.10", "198.51.100.10", 17, 3), 20, 10},
  };
  size_t tokens = upper0_->received().size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t sent = real().sent().size();
    read_events(VpnMac->device);
    real().indicate(c.frame);
    real().receive_complete();
    if (c.event != 0) {
      std::vector<VpnLogEvent> got;
      ASSERT_TRUE(testing::eventually([&] {
        for (const VpnLogEvent& e : read_events(VpnMac->device)) got.push_back(e);
        return !got.empty();
      }));
      EXPECT_EQ(got[0].code, c.event);
    }
    if (c.code < 0) {
      ASSERT_TRUE(testing::eventually([&] { return VpnForwardQueueLength() == 0; }));
      EXPECT_EQ(upper0_->received().size(), tokens);
      continue;
    }
    ASSERT_TRUE(upper0_->wait_received(tokens + 1));
    Frame token = upper0_->received()[tokens++];
    EXPECT_EQ(memcmp(token.data() + 14 + 16, c.frame.data() + 14 + 12, 4), 0);  // to the offender's source
    EXPECT_EQ(upper0_->send(routed(token, 0x0A, 0x0C)), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(real().sent().size(), sent + 1);
    Frame m = real().sent()[sent];
    const uint8_t* h = m.data() + 14;
    UINT offending = static_cast<UINT>(c.frame.size() - 14);
    UINT quoted = 20 + (offending - 20 < 8 ? offending - 20 : 8);
    ASSERT_EQ(m.size(), 14 + 28 + quoted);
    EXPECT_EQ(GetNetUShort(h + 2), 28 + quoted);
    EXPECT_EQ(GetNetUShort(h + 4), 0xFFFF);
    EXPECT_EQ(h[8], 255);
    EXPECT_EQ(VpnComputeChecksum(h, 20), 0);
    EXPECT_EQ(memcmp(h + 12, "\xc0\x00\x02\x01\xc0\x00\x02\x0a", 8), 0);
    EXPECT_EQ(h[20], 3);
    EXPECT_EQ(h[21], c.code);
    EXPECT_EQ(VpnComputeChecksum(h + 20, 8 + quoted), 0);
    EXPECT_EQ(memcmp(h + 28, c.frame.data() + 14, quoted), 0);
    if (offending == 120) {  // 100 bytes of data: 56 bytes quoting 28
      EXPECT_EQ(m.size(), 14u + 56);
    }
  }
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
}

// Which received datagrams go up to the host by the class of their source
// and destination: broadcast forms (all ones, the interface's subnet
// broadcast, a classful network or broadcast address), multicast, class E,
// this interface's address and another interface's.
TEST_F(Forward, ReceivedDatagramsGoUpByTheirAddresses) {
  // Slot 0 gets the pair 192.0.2.1/26: its subnet broadcast is 192.0.2.63.
  std::vector<uint8_t> pairs(40, 0), out;
  uint32_t key = 0xC0000201, one = 1, address = ip("192.0.2.1"), mask = ip("255.255.255.192");
  memcpy(pairs.data(), &key, 4);
  memcpy(pairs.data() + 16, &one, 4);
  pairs.insert(pairs.end(), reinterpret_cast<uint8_t*>(&address), reinterpret_cast<uint8_t*>(&address) + 4);
  pairs.insert(pairs.end(), reinterpret_cast<uint8_t*>(&mask), reinterpret_cast<uint8_t*>(&mask) + 4);
  ASSERT_EQ(control(0xCD142C08, pairs, 0, &out), STATUS_SUCCESS);
  struct Case {
    const char* source;
    const char* destination;
    bool up;
  } cases[] = {
      {"192.0.2.10", "192.0.2.1", true},         // this interface
      {"192.0.2.10", "255.255.255.255", true},   // all ones
      {"192.0.2.10", "192.0.2.63", true},        // the subnet broadcast
      {"192.0.2.10", "192.0.2.62", false},       // beside it: for another host
      {"192.0.2.10", "192.0.2.255", true},       // class C broadcast
      {"192.0.2.10", "192.0.2.0", true},         // class C network
      {"192.0.2.10", "223.255.255.255", true},   // the last class C broadcast
      {"192.0.2.10", "10.255.255.255", true},    // class A broadcast
      {"192.0.2.10", "10.0.0.0", true},          // class A network
      {"192.0.2.10", "10.0.0.255", false},       // a class A host
      {"192.0.2.10", "172.16.255.255", true},    // class B broadcast
      {"192.0.2.10", "191.255.0.0", true},       // class B network
      {"192.0.2.10", "172.16.0.255", false},     // a class B host
      {"192.0.2.10", "224.0.0.9", false},        // multicast, the flag off
      {"192.0.2.10", "240.0.0.1", false},        // class E
      {"192.0.2.10", "198.51.100.1", false},     // the other interface's address
      {"192.0.2.255", "192.0.2.1", false},       // broadcast sources
      {"192.0.2.63", "192.0.2.1", false},
      {"255.255.255.255", "192.0.2.1", false},
      {"10.0.0.0", "192.0.2.1", false},
      {"172.16.0.0", "192.0.2.1", false},
      {"198.51.100.255", "192.0.2.1", false},
      {"10.1.0.0", "192.0.2.1", true},           // class A and B hosts
      {"172.16.1.0", "192.0.2.1", true},
      {"192.0.2.62", "192.0.2.1", true},
      {"224.0.0.9", "192.0.2.1", false},         // multicast and class E sources
      {"240.0.0.1", "192.0.2.1", false},
      {"198.51.100.1", "192.0.2.1", false},      // the other interface's address
      {"192.0.2.1", "192.0.2.1", false},         // its own
  };
  std::vector<Frame> want;
  for (const Case& c : cases) {
    Frame f = ports(ip_frame(c.source, c.destination, 17), 1025, 9999);
    real().indicate(f);
    if (c.up) want.push_back(f);
  }
  // The last one shows every frame before it has been judged.
  Frame last = ports(ip_frame("192.0.2.11", "192.0.2.1", 17), 1025, 9999);
  real().indicate(last);
  want.push_back(last);
  real().receive_complete();
  ASSERT_TRUE(upper0_->wait_received(want.size()));
  std::vector<Frame> got = upper0_->received();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0, j = 0; i < std::size(cases); i++) {
    if (!cases[i].up) continue;
    EXPECT_EQ(got[j], want[j]) << cases[i].source << " -> " << cases[i].destination;
    j++;
  }
}

TEST_F(Forward, InjectedDatagramsReachTheHostUnlessForARestrictedPort) {
  Frame rpc = datagram("198.51.100.10", "192.0.2.1", 6, 135, 20);
  EXPECT_EQ(VpnForwardToIp(iface(), rpc.data(), static_cast<UINT>(rpc.size())), 0);
  std::vector<VpnLogEvent> got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{21, 6, ip("192.0.2.1"), ip("198.51.100.10"), ip("192.0.2.1"), 6,
                                                  0x0104, 0x8700}));
  Frame other = datagram("198.51.100.10", "198.51.100.1", 17, 53, 20);
  EXPECT_EQ(VpnForwardToIp(iface(), other.data(), static_cast<UINT>(other.size())), 0);
  Frame dns = datagram("198.51.100.10", "192.0.2.1", 17, 53, 20);
  EXPECT_EQ(VpnForwardToIp(iface(), dns.data(), static_cast<UINT>(dns.size())), 0);
  ASSERT_TRUE(upper0_->wait_received(1));
  std::vector<Frame> up = upper0_->received();
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(Frame(up[0].begin() + 14, up[0].end()), dns);
  EXPECT_EQ(up[0][12], 0x08);
  EXPECT_TRUE(read_events(VpnMac->device).empty());
}

TEST_F(Forward, InterfaceParametersAreCheckedThenReplaced) {
  auto record = [](uint32_t key, std::vector<std::pair<const char*, const char*>> addresses,
                   std::vector<std::pair<const char*, const char*>> transparency, uint32_t flags, uint16_t in_set,
                   uint16_t out_set) {
    std::vector<uint8_t> r(40, 0);
    uint32_t n1 = static_cast<uint32_t>(addresses.size()), n2 = static_cast<uint32_t>(transparency.size());
    memcpy(r.data(), &key, 4);
    memcpy(r.data() + 16, &n1, 4);
    memcpy(r.data() + 24, &n2, 4);
    memcpy(r.data() + 32, &flags, 4);
    memcpy(r.data() + 36, &in_set, 2);
    memcpy(r.data() + 38, &out_set, 2);
    for (auto& list : {addresses, transparency}) {
      for (auto& [address, mask] : list) {
        uint32_t a = ip(address), m = ip(mask);
        r.insert(r.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
        r.insert(r.end(), reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + 4);
      }
    }
    return r;
  };
  std::vector<uint8_t> out, wrap = record(0, {}, {}, 0, 0, 0);
  uint32_t half = 0x20000000;  // 40 + 8 * 2^30 wraps to 40 in 32 bits
  memcpy(wrap.data() + 16, &half, 4);
  memcpy(wrap.data() + 24, &half, 4);
  std::vector<uint8_t> short_pairs = record(0, {{"10.0.0.1", "255.0.0.0"}}, {}, 0, 0, 0);
  short_pairs.pop_back();
  struct Refusal {
    const char* what;
    std::vector<uint8_t> in;
    NTSTATUS status;
  } refusals[] = {
      {"39 bytes", std::vector<uint8_t>(39, 0), STATUS_INFO_LENGTH_MISMATCH},
      {"unknown key", record(0x0A000063, {}, {}, 0, 0, 0), STATUS_NO_SUCH_DEVICE},
      {"pairs cut short", short_pairs, STATUS_INFO_LENGTH_MISMATCH},
      {"counts that wrap", wrap, STATUS_INFO_LENGTH_MISMATCH},
      {"input set 300", record(0, {{"10.0.0.1", "255.0.0.0"}}, {{"10.9.0.0", "255.255.0.0"}}, 0x2C, 300, 0),
       STATUS_UNSUCCESSFUL},
      {"output set 256", record(0, {}, {{"10.9.0.0", "255.255.0.0"}}, 0x2C, 0, 256), STATUS_UNSUCCESSFUL},
  };
  ASSERT_TRUE(VpnXparencyDbAdd(iface(), ip("172.16.0.0"), ip("255.240.0.0")));
  for (const Refusal& r : refusals) EXPECT_EQ(control(0xCD142C08, r.in, 0, &out), r.status) << r.what;
  // Nothing changed.
  EXPECT_TRUE(VpnXparencyAllowed(iface(), ip("172.20.1.1")));
  EXPECT_EQ(iface()->input_filter_set, 0);
  EXPECT_EQ(iface()->icmp_reply_mode, VPN_ICMP_SILENT);
  EXPECT_EQ(iface()->port_scan_flag, 0);
  auto listed = [&](const char* address) {
    for (VpnAddressEntry* e = iface()->address_list; e != nullptr; e = e->next) {
      if (e->address == ip(address)) return e;
    }
    return static_cast<VpnAddressEntry*>(nullptr);
  };
  EXPECT_EQ(listed("10.0.0.1"), nullptr);

  // Keyed by an address (host order), the record replaces the pairs and
  // sets the flags and sets.
  ASSERT_EQ(control(0xCD142C08,
                    record(0xC0000201, {{"10.0.0.1", "255.0.0.0"}}, {{"10.9.0.0", "255.255.0.0"}}, 0x2C, 5, 7), 0, &out),
            STATUS_SUCCESS);
  ASSERT_NE(listed("10.0.0.1"), nullptr);
  EXPECT_EQ(listed("10.0.0.1")->broadcast, ip("10.255.255.255"));
  EXPECT_FALSE(VpnXparencyAllowed(iface(), ip("172.20.1.1")));
  EXPECT_TRUE(VpnXparencyAllowed(iface(), ip("10.9.200.1")));
  EXPECT_TRUE(VpnXparencyAllowed(iface(), ip("10.0.0.1")));
  EXPECT_FALSE(VpnXparencyAllowed(iface(), ip("10.8.0.1")));
  EXPECT_EQ(iface()->multicast_flag, 1);
  EXPECT_EQ(iface()->icmp_reply_mode, VPN_ICMP_REPLIES);
  EXPECT_EQ(iface()->port_scan_flag, 1);
  EXPECT_EQ(iface()->input_filter_set, 5);
  EXPECT_EQ(iface()->output_filter_set, 7);
  // Slot 1 by the key whose network-order value is 1; flags cleared.
  ASSERT_EQ(control(0xCD142C08, record(0x01000000, {}, {}, 0x0, 0, 0), 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(iface(1)->icmp_reply_mode, VPN_ICMP_SILENT);
  ASSERT_EQ(control(0xCD142C08, record(0, {}, {}, 0x0, 0, 0), 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(iface()->multicast_flag, 0);
  EXPECT_EQ(iface()->port_scan_flag, 0);
  EXPECT_FALSE(VpnXparencyAllowed(iface(), ip("10.9.200.1")));
}

// ---- filter sets, address groups, anti-spoofing, port scans -------------------

// A filter rule in its 40-byte form.
struct Rule {
  uint16_t set = 5;
  uint16_t source_group = 0xFFFF;  // 0xFFFF: no group
  const char* source = "0.0.0.0";
  const char* source_mask = "0.0.0.0";
  uint16_t destination_group = 0xFFFF;
  const char* destination = "0.0.0.0";
  const char* destination_mask = "0.0.0.0";
  uint16_t sport_low = 0, sport_high = 0, dport_low = 0, dport_high = 0;
  uint16_t icmp_or_established = 0;
  uint8_t protocol = 0;
  uint8_t verdict = 1;
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(40, 0);
    auto put16 = [&](size_t at, uint16_t v) { memcpy(b.data() + at, &v, 2); };
    auto put_host = [&](size_t at, const char* a) {
      uint32_t v = ntohl(ip(a));
      memcpy(b.data() + at, &v, 4);
    };
    put16(0, set);
    put16(2, source_group != 0xFFFF);
    put16(4, source_group == 0xFFFF ? 0 : source_group);
    put_host(8, source);
    put_host(12, source_mask);
    put16(16, destination_group != 0xFFFF);
    put16(18, destination_group == 0xFFFF ? 0 : destination_group);
    put_host(20, destination);
    put_host(24, destination_mask);
    put16(28, sport_low);
    put16(30, sport_high);
    put16(32, dport_low);
    put16(34, dport_high);
    put16(36, icmp_or_established);
    b[38] = protocol;
    b[39] = verdict;
    return b;
  }
};

std::vector<uint8_t> group_entry(uint16_t group, const char* address, const char* mask) {
  std::vector<uint8_t> b(20, 0);
  uint32_t a = ntohl(ip(address)), m = ntohl(ip(mask));
  memcpy(b.data() + 8, &a, 4);
  memcpy(b.data() + 12, &m, 4);
  memcpy(b.data() + 16, &group, 2);
  return b;
}

// A datagram (no link header) from `source` with its transport bytes.
Frame transport(const char* source, uint8_t protocol, std::vector<uint8_t> bytes, uint16_t fragment = 0) {
  Frame f(20 + bytes.size(), 0);
  f[0] = 0x45;
  PutNetUShort(f.data() + 2, static_cast<uint16_t>(f.size()));
  PutNetUShort(f.data() + 6, fragment);
  f[8] = 64;
  f[9] = protocol;
  uint32_t s = ip(source), d = ip("192.0.2.1");
  memcpy(f.data() + 12, &s, 4);
  memcpy(f.data() + 16, &d, 4);
  memcpy(f.data() + 20, bytes.data(), bytes.size());
  uint16_t c = VpnComputeChecksum(f.data(), 20);
  memcpy(f.data() + 10, &c, 2);
  return f;
}
std::vector<uint8_t> udp(uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> b(8, 0);
  PutNetUShort(b.data(), sport);
  PutNetUShort(b.data() + 2, dport);
  return b;
}
std::vector<uint8_t> tcp(uint16_t sport, uint16_t dport, uint8_t flags) {
  std::vector<uint8_t> b(20, 0);
  PutNetUShort(b.data(), sport);
  PutNetUShort(b.data() + 2, dport);
  b[12] = 0x50;
  b[13] = flags;
  return b;
}

class Filters : public Forward {
 protected:
  void TearDown() override {
    VpnFilterDbDeleteAll();
    VpnGroupDbDeleteAll();
    VpnSpoofDbDeleteAll();
    VpnPortScanInit();
    Forward::TearDown();
  }
  NTSTATUS add(const Rule& r) {
    std::vector<uint8_t> out;
    return control(0xCD142C40, r.bytes(), 0, &out);
  }
  uint8_t judge(const Frame& d, uint32_t set, bool* short_datagram = nullptr) {
    NdisAcquireSpinLock(&VpnMac->filter_lock);
    uint8_t v = ip_filter(d.data(), static_cast<UINT>(d.size()), set, short_datagram);
    NdisReleaseSpinLock(&VpnMac->filter_lock);
    return v;
  }
  // Interface parameters of `key`: sets and flags, no pairs.
  NTSTATUS parameters(uint32_t key, uint32_t flags, uint16_t in_set, uint16_t out_set) {
    std::vector<uint8_t> in(40, 0), out;
    memcpy(in.data(), &key, 4);
    memcpy(in.data() + 32, &flags, 4);
    memcpy(in.data() + 36, &in_set, 2);
    memcpy(in.data() + 38, &out_set, 2);
    return control(0xCD142C08, in, 0, &out);
  }
  // Indicates frames on interface 0 and waits until they have been judged
  // (a datagram for the host behind them reaches the upper protocol).
  std::vector<VpnLogEvent> receive(const std::vector<Frame>& datagrams) {
    size_t before = upper0_->received().size();
    size_t passed = 0;
    for (const Frame& d : datagrams) {
      Frame f(14, 0);
      f[6] = 0x02;
      f[12] = 0x08;
      f.insert(f.end(), d.begin(), d.end());
      real().indicate(f);
    }
    Frame barrier = ports(ip_frame("192.0.2.77", "192.0.2.1", 17, 8), 7777, 7777);
    real().indicate(barrier);
    real().receive_complete();
    EXPECT_TRUE(testing::eventually([&] {
      std::vector<Frame> up = upper0_->received();
      return up.size() > before && up.back() == barrier;
    }));
    passed = upper0_->received().size() - before;
    passed_ = passed - 1;
    return read_events(VpnMac->device);
  }
  size_t passed_ = 0;
};

TEST_F(Filters, RulesMatchAsTheirFieldsSay) {
  std::vector<uint8_t> out;
  ASSERT_EQ(control(0xCD142C58, group_entry(1, "192.0.2.10", "255.255.255.255"), 0, &out), STATUS_SUCCESS);
  Frame from10 = transport("192.0.2.10", 17, udp(1025, 53)), from99 = transport("192.0.2.99", 17, udp(1025, 53));
  Frame syn = transport("192.0.2.10", 6, tcp(1025, 80, 0x02)), ack = transport("192.0.2.10", 6, tcp(1025, 80, 0x10)),
        rst = transport("192.0.2.10", 6, tcp(1025, 80, 0x04));
  Frame echo = transport("192.0.2.10", 1, {8, 0, 0, 0, 0, 0, 0, 0}), reply = transport("192.0.2.10", 1, {0, 0, 0, 0});
  Frame first_fragment = transport("192.0.2.10", 17, udp(1025, 53), 0x2000);
  Frame later_fragment = transport("192.0.2.10", 17, udp(1, 1), 185);
  Frame offset1 = transport("192.0.2.10", 17, udp(1025, 53), 0x2001);
  Frame short_udp = transport("192.0.2.10", 17, {0x04, 0x01});
  Rule any;
  Rule udp53;
  udp53.protocol = 17, udp53.dport_low = 53, udp53.dport_high = 53;
  struct Case {
    const char* what;
    std::vector<Rule> rules;
    Frame datagram;
    uint32_t set;
    uint8_t verdict;
    bool fragment_filtering = true, tcp_reset = true, short_datagram = false;
  };
  auto rule = [](auto change) {
    Rule r;
    change(r);
    return r;
  };
  Frame gre = transport("192.0.2.10", 47, {0, 0, 0x08, 0});
  Rule tcp_refuse = rule([](Rule& r) { r.protocol = 6, r.verdict = 0; });
  Rule tcp_any = rule([](Rule& r) { r.protocol = 6; });
  Rule any2 = rule([](Rule& r) { r.verdict = 2; });
  Rule refuse_all = rule([](Rule& r) { r.verdict = 0; });
  Rule udp53_2 = udp53;
  udp53_2.verdict = 2;
  std::vector<Case> cases = {
      {"set 0 passes", {}, from10, 0, 1},
      {"an empty set refuses", {}, from10, 5, 0},
      {"set 256 refuses", {}, from10, 256, 0},
      {"address 0 matches any source", {rule([](Rule& r) { r.source_mask = "255.255.255.255"; })}, from10, 5, 1},
      {"mask 0 matches any source", {rule([](Rule& r) { r.source = "10.0.0.0"; })}, from10, 5, 1},
      {"another source", {rule([](Rule& r) { r.source = "10.0.0.0", r.source_mask = "255.0.0.0"; })}, from10, 5, 0},
      {"first fragment, fragment filtering off", {any}, first_fragment, 5, 0, false},
      {"first fragment, on", {udp53}, first_fragment, 5, 1},
      {"later fragment on addresses and protocol", {udp53}, later_fragment, 5, 1},
      {"offset 1 whatever the rules", {any}, offset1, 5, 0},
      {"ICMP type 255 matches a reply", {rule([](Rule& r) { r.protocol = 1, r.icmp_or_established = 255; })}, reply, 5, 1},
      {"ICMP type 8 matches a request", {rule([](Rule& r) { r.protocol = 1, r.icmp_or_established = 8; })}, echo, 5, 1},
      {"ICMP type 8 refuses a reply", {rule([](Rule& r) { r.protocol = 1, r.icmp_or_established = 8; })}, reply, 5, 0},
      {"established-only refuses a SYN", {rule([](Rule& r) { r.protocol = 6, r.icmp_or_established = 1; })}, syn, 5, 0},
      {"established-only passes an ACK", {rule([](Rule& r) { r.protocol = 6, r.icmp_or_established = 1; })}, ack, 5, 1},
      {"established-only passes a RST with the reset option",
       {rule([](Rule& r) { r.protocol = 6, r.icmp_or_established = 1; })}, rst, 5, 1},
      {"established-only refuses a RST without it",
       {rule([](Rule& r) { r.protocol = 6, r.icmp_or_established = 1; })}, rst, 5, 0, true, false},
      {"source ports 1024-65535 refuse 1023",
       {rule([](Rule& r) { r.protocol = 17, r.sport_low = 1024, r.sport_high = 65535; })},
       transport("192.0.2.10", 17, udp(1023, 53)), 5, 0},
      {"source ports 1024-65535 pass 1024",
       {rule([](Rule& r) { r.protocol = 17, r.sport_low = 1024, r.sport_high = 65535; })},
       transport("192.0.2.10", 17, udp(1024, 53)), 5, 1},
      {"destination ports 9000-9010 pass 9010",
       {rule([](Rule& r) { r.protocol = 6, r.dport_low = 9000, r.dport_high = 9010; })},
       transport("192.0.2.10", 6, tcp(1025, 9010, 2)), 5, 1},
      {"destination ports 9000-9010 refuse 9011",
       {rule([](Rule& r) { r.protocol = 6, r.dport_low = 9000, r.dport_high = 9010; })},
       transport("192.0.2.10", 6, tcp(1025, 9011, 2)), 5, 0},
      {"verdict 2 is returned", {rule([](Rule& r) { r.verdict = 2; })}, from10, 5, 2},
      {"the first matching rule decides", {rule([](Rule& r) { r.verdict = 0; }), any}, from10, 5, 0},
      {"group 1 holds the source", {rule([](Rule& r) { r.source_group = 1; })}, from10, 5, 1},
      {"group 1 lacks the source", {rule([](Rule& r) { r.source_group = 1; })}, from99, 5, 0},
      {"group 256 never matches", {rule([](Rule& r) { r.destination_group = 256; })}, from10, 5, 0},
      {"too short for the ports tested", {udp53, any}, short_udp, 5, 0, true, true, true},
      {"short but no port tested", {rule([](Rule& r) { r.protocol = 17; })}, short_udp, 5, 1},
      // Sets mixing protocols: a rule of any protocol keeps its place among
      // the rules of each protocol.
      {"UDP: the any-protocol rule before the UDP rule decides", {tcp_refuse, any2, udp53}, from10, 5, 2},
      {"TCP: the TCP rule first", {tcp_refuse, any2, udp53}, syn, 5, 0},
      {"ICMP: past TCP to the any-protocol rule", {tcp_refuse, any2, udp53}, echo, 5, 2},
      {"another protocol: past TCP to the any-protocol rule", {tcp_refuse, any2, udp53}, gre, 5, 2},
      {"UDP rule before the any-protocol refusal", {udp53_2, tcp_any, refuse_all}, from10, 5, 2},
      {"TCP rule before the any-protocol refusal", {udp53_2, tcp_any, refuse_all}, ack, 5, 1},
      {"ICMP falls to the any-protocol refusal", {udp53_2, tcp_any, refuse_all, any}, echo, 5, 0},
      {"a rule of another protocol passes it", {tcp_refuse, rule([](Rule& r) { r.protocol = 47; })}, gre, 5, 1},
      {"a rule of another protocol never decides UDP", {rule([](Rule& r) { r.protocol = 47; })}, from10, 5, 0},
      {"after emptying, nothing of the mixed sets is left", {}, from10, 5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Rule& r : c.rules) ASSERT_EQ(add(r), STATUS_SUCCESS);
    ASSERT_EQ(control(c.fragment_filtering ? 0xCD142C48 : 0xCD142C4C, {}, 0, &out), STATUS_SUCCESS);
    ASSERT_EQ(control(c.tcp_reset ? 0xCD142C50 : 0xCD142C54, {}, 0, &out), STATUS_SUCCESS);
    bool is_short = false;
    EXPECT_EQ(judge(c.datagram, c.set, &is_short), c.verdict);
    EXPECT_EQ(is_short, c.short_datagram);
    ASSERT_EQ(control(0xCD142C44, {}, 0, &out), STATUS_SUCCESS);
  }
  // The device refuses what it cannot store.
  Rule bad;
  bad.set = 256;
  std::vector<uint8_t> rule39 = any.bytes();
  rule39.pop_back();
  std::vector<uint8_t> group19 = group_entry(1, "10.0.0.0", "255.0.0.0");
  group19.pop_back();
  struct Refusal {
    uint32_t code;
    std::vector<uint8_t> in;
    NTSTATUS status;
  } refusals[] = {
      {0xCD142C40, bad.bytes(), STATUS_UNSUCCESSFUL},
      {0xCD142C40, rule39, STATUS_INFO_LENGTH_MISMATCH},
      {0xCD142C58, group_entry(256, "10.0.0.0", "255.0.0.0"), STATUS_UNSUCCESSFUL},
      {0xCD142C58, group19, STATUS_INFO_LENGTH_MISMATCH},
      {0xCD142C60, std::vector<uint8_t>(11, 0), STATUS_INFO_LENGTH_MISMATCH},
      {0xCD142C78, {0x17, 0x00, 6}, STATUS_INFO_LENGTH_MISMATCH},
  };
  for (const Refusal& r : refusals) EXPECT_EQ(control(r.code, r.in, 0, &out), r.status) << std::hex << r.code;
  // The filtering switch is kept.
  ASSERT_EQ(control(0xCD142C3C, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->filtering, 0);
  ASSERT_EQ(control(0xCD142C38, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->filtering, 1);
  // Emptied groups hold nothing.
  ASSERT_EQ(control(0xCD142C5C, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_FALSE(ip_filter_group_has_address(1, ntohl(ip("192.0.2.10"))));
}

// The set's index must give the verdict (and the short-datagram count) of
// the walk over every rule: rules drawn from pools of addresses, groups,
// port ranges across the index's 256-port classes, protocols, ICMP types
// and established flags, judged after each of several set sizes (an index
// grown and made again) on datagrams of every protocol, whole, fragmented
// and short, with each fragment and reset setting.
// The rules kept across restarts come from the registry store. A store
// that cannot be read would have given an empty value, and a driver with no
// filter at all: the driver does not start and says which file and line are
// at fault; once the store is whole again the kept rules are back.
TEST(SavedSettings, AStoreThatCannotBeReadKeepsTheDriverFromStarting) {
  ndis_clock_manual();
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("vpnsaved", false));
  DRIVER_OBJECT driver;
  ASSERT_EQ(DriverEntry(&driver, VPN_REGISTRY_KEY), STATUS_SUCCESS);
  Rule refuse7, rest;
  refuse7.protocol = 17, refuse7.dport_low = 7, refuse7.dport_high = 7, refuse7.verdict = 0;
  VpnSavedFilterAdd(refuse7.bytes().data());
  VpnSavedFilterAdd(rest.bytes().data());
  VpnDriverUnload(&driver);
  std::string file = root.path() + "/Velmor/Ostrel/registry/HKEY_LOCAL_MACHINE";
  std::string whole;
  {
    std::ifstream in(file);
    whole.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  size_t bad_line = static_cast<size_t>(std::count(whole.begin(), whole.end(), '\n')) + 1;

  std::ofstream(file, std::ios::app) << "not a record\n";
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(DriverEntry(&driver, VPN_REGISTRY_KEY), STATUS_REGISTRY_CORRUPT);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(VpnMac, nullptr);
  EXPECT_NE(said.find(file + ", line " + std::to_string(bad_line)), std::string::npos) << said;

  // A kept value of another type is no list of rules either.
  std::ofstream(file, std::ios::trunc) << whole;
  DWORD number = 7;
  ASSERT_EQ(regstore_set_value(VPN_SAVED_KEY, "Groups", REG_DWORD,
                               std::string(reinterpret_cast<const char*>(&number), sizeof number)),
            ERROR_SUCCESS);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(DriverEntry(&driver, VPN_REGISTRY_KEY), STATUS_REGISTRY_CORRUPT);
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("Groups"), std::string::npos) << said;

  std::ofstream(file, std::ios::trunc) << whole;
  ASSERT_EQ(DriverEntry(&driver, VPN_REGISTRY_KEY), STATUS_SUCCESS);
  Frame to7 = transport("192.0.2.10", 17, udp(1025, 7)), to8 = transport("192.0.2.10", 17, udp(1025, 8));
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  EXPECT_EQ(ip_filter(to7.data(), static_cast<UINT>(to7.size()), 5, nullptr), 0);
  EXPECT_EQ(ip_filter(to8.data(), static_cast<UINT>(to8.size()), 5, nullptr), 1);
  NdisReleaseSpinLock(&VpnMac->filter_lock);
  VpnDriverUnload(&driver);
}

// Only checked parameter records are kept: one that fails the check was
// changed in the store, and its interface does not open without it.
TEST_F(Driver, AKeptInterfaceRecordThatFailsItsCheckKeepsTheInterfaceClosed) {
  bool created = false;
  ASSERT_EQ(regstore_create_key(VPN_SAVED_KEY, &created), ERROR_SUCCESS);
  ASSERT_EQ(regstore_set_value(VPN_SAVED_KEY, "Interface0", REG_BINARY, std::string(8, '\0')), ERROR_SUCCESS);
  ::testing::internal::CaptureStderr();
  NDIS_STATUS opened = NDIS_STATUS_SUCCESS;
  bind(NdisMedium802_3, &opened);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(opened, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(iface(0), nullptr);
  EXPECT_EQ(VpnMac->interface_count, 0u);
  EXPECT_NE(said.find("interface 0"), std::string::npos) << said;
}

TEST_F(Filters, TheIndexedLookupAgreesWithTheWalkOverEveryRule) {
  std::vector<uint8_t> out;
  ASSERT_EQ(control(0xCD142C58, group_entry(1, "192.0.2.0", "255.255.255.0"), 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C58, group_entry(2, "198.51.100.7", "255.255.255.255"), 0, &out), STATUS_SUCCESS);
  const std::pair<const char*, const char*> nets[] = {
      {"0.0.0.0", "0.0.0.0"},         {"192.0.2.0", "255.255.255.0"}, {"192.0.2.10", "255.255.255.255"},
      {"198.51.100.0", "255.255.255.0"}, {"10.0.0.0", "255.0.0.0"},   {"10.0.0.0", "0.0.0.0"},
      {"192.0.0.0", "128.0.0.0"},     {"0.0.0.0", "255.255.255.255"}, {"203.0.113.0", "255.255.255.128"}};
  const std::pair<uint16_t, uint16_t> ranges[] = {{0, 0}, {53, 53}, {250, 260}, {9000, 9010}, {1024, 65535}, {512, 767}, {100, 256}};
  const uint8_t protocols[] = {0, 1, 6, 17, 17, 6, 47};
  uint32_t seed = 12345;
  auto pick = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  std::vector<Rule> rules;
  for (int i = 0; i < 300; i++) {
    Rule r;
    auto [s, sm] = nets[pick(9)];
    auto [d, dm] = nets[pick(9)];
    r.source = s, r.source_mask = sm, r.destination = d, r.destination_mask = dm;
    if (pick(8) == 0) r.source_group = static_cast<uint16_t>(1 + pick(2));
    if (pick(10) == 0) r.destination_group = static_cast<uint16_t>(1 + pick(2));
    r.protocol = protocols[pick(7)];
    auto [pl, ph] = ranges[pick(7)];
    r.dport_low = pl, r.dport_high = ph;
    if (pick(4) == 0) std::tie(r.sport_low, r.sport_high) = ranges[pick(7)];
    if (r.protocol == 1) r.icmp_or_established = static_cast<uint16_t>(std::vector<int>{0, 8, 255}[pick(3)]);
    if (r.protocol == 6) r.icmp_or_established = static_cast<uint16_t>(pick(3) == 0);
    r.verdict = static_cast<uint8_t>(pick(4) == 0 ? 0 : 1 + pick(2));
    rules.push_back(r);
  }
  auto to = [](Frame f, const char* destination) {
    uint32_t d = ip(destination);
    memcpy(f.data() + 16, &d, 4);
    return f;
  };
  std::vector<Frame> datagrams;
  for (const char* source : {"192.0.2.10", "192.0.2.99", "198.51.100.7", "10.1.2.3", "203.0.113.200", "127.0.0.1"}) {
    for (const char* destination : {"192.0.2.1", "198.51.100.7", "10.9.9.9", "0.0.0.1"}) {
      for (uint16_t port : {53, 54, 255, 256, 259, 261, 600, 9005, 1023, 40000}) {
        datagrams.push_back(to(transport(source, 17, udp(port, port)), destination));
        datagrams.push_back(to(transport(source, 6, tcp(1025, port, port % 2 ? 0x10 : 0x02)), destination));
      }
      datagrams.push_back(to(transport(source, 1, {8, 0, 0, 0}), destination));
      datagrams.push_back(to(transport(source, 1, {0, 0, 0, 0}), destination));
      datagrams.push_back(to(transport(source, 47, {0, 0, 0x08, 0}), destination));
      datagrams.push_back(to(transport(source, 17, udp(1025, 53), 0x2000), destination));
      datagrams.push_back(to(transport(source, 6, tcp(1025, 9005, 0x10), 185), destination));
      datagrams.push_back(to(transport(source, 17, {0x04, 0x01}), destination));
      datagrams.push_back(to(transport(source, 6, {0x04, 0x01, 0x23, 0x2d, 0, 0, 0, 0}), destination));
      Frame bare_icmp = to(transport(source, 1, {8}), destination);
      bare_icmp.resize(20);  // no ICMP byte at all
      datagrams.push_back(bare_icmp);
    }
  }
  // Set 5 takes the rules in turn; sets 10 to 159 hold two rules each at
  // the end, where each rule is first for the datagrams it matches.
  size_t added = 0, decided = 0;
  std::vector<uint32_t> sets = {5};
  for (size_t size : {1, 10, 63, 64, 65, 129, 300, 301}) {
    for (; added < size && added < rules.size(); added++) ASSERT_EQ(add(rules[added]), STATUS_SUCCESS);
    if (size == 301) {
      for (size_t i = 0; i < rules.size(); i++) {
        Rule r = rules[i];
        r.set = static_cast<uint16_t>(10 + i % 150);
        ASSERT_EQ(add(r), STATUS_SUCCESS);
      }
      for (uint32_t set = 10; set < 160; set++) sets.push_back(set);
    }
    for (bool fragments : {true, false}) {
      for (bool reset : {true, false}) {
        ASSERT_EQ(control(fragments ? 0xCD142C48 : 0xCD142C4C, {}, 0, &out), STATUS_SUCCESS);
        ASSERT_EQ(control(reset ? 0xCD142C50 : 0xCD142C54, {}, 0, &out), STATUS_SUCCESS);
        for (uint32_t set : sets) {
          if (set != 5 && !(fragments && reset)) continue;  // the settings act alike on both lookups
          for (size_t i = 0; i < datagrams.size(); i++) {
            const Frame& d = datagrams[i];
            bool short_indexed = false, short_linear = false;
            NdisAcquireSpinLock(&VpnMac->filter_lock);
            uint8_t indexed = ip_filter(d.data(), static_cast<UINT>(d.size()), set, &short_indexed);
            uint8_t linear = ip_filter_linear(d.data(), static_cast<UINT>(d.size()), set, &short_linear);
            NdisReleaseSpinLock(&VpnMac->filter_lock);
            ASSERT_EQ(indexed, linear) << "set " << set << " rules " << size << " datagram " << i;
            ASSERT_EQ(short_indexed, short_linear) << "set " << set << " rules " << size << " datagram " << i;
            // The interfaces' judge, reading the index without the lock.
            bool short_judged = false;
            ASSERT_EQ(VpnFilterJudge(d.data(), static_cast<UINT>(d.size()), set, &short_judged), linear)
                << "set " << set << " rules " << size << " datagram " << i;
            ASSERT_EQ(short_judged, short_linear) << "set " << set << " rules " << size << " datagram " << i;
            decided += linear != 0;
          }
        }
      }
    }
  }
  // The table is of use only if the rules decide both ways.
  EXPECT_GT(decided, 0u);
  EXPECT_LT(decided, (8 * 4 + 150) * datagrams.size());
}

TEST_F(Filters, RefusalsOfTheInterfaceSetsQueueTheirEvents) {
  Rule udp53;
  udp53.protocol = 17, udp53.dport_low = 53, udp53.dport_high = 53;
  Rule tcp9000;
  tcp9000.protocol = 6, tcp9000.dport_low = 9000, tcp9000.dport_high = 9010;
  Rule udp7777;
  udp7777.protocol = 17, udp7777.dport_low = 7777, udp7777.dport_high = 7777;
  for (const Rule& r : {udp53, tcp9000, udp7777}) ASSERT_EQ(add(r), STATUS_SUCCESS);
  Rule no_replies;
  no_replies.set = 6, no_replies.protocol = 1, no_replies.icmp_or_established = 0, no_replies.verdict = 0;
  Rule rest;
  rest.set = 6;
  for (const Rule& r : {no_replies, rest}) ASSERT_EQ(add(r), STATUS_SUCCESS);
  ASSERT_EQ(parameters(0, 0, 5, 6), STATUS_SUCCESS);
  uint32_t s = ip("192.0.2.10"), d = ip("192.0.2.1");
  std::vector<VpnLogEvent> got = receive({transport("192.0.2.10", 17, udp(1025, 53)),
                                          transport("192.0.2.10", 17, udp(1025, 54)),
                                          transport("192.0.2.10", 6, tcp(1025, 8080, 0x02)),
                                          transport("192.0.2.10", 6, tcp(1025, 9001, 0x02))});
  EXPECT_EQ(passed_, 2u);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{6, 5, s, d, 17, 0x0104, 0x3600}));
  EXPECT_EQ(words(got[1]), (std::vector<uint32_t>{11, 1, d}));
  EXPECT_EQ(words(got[2]), (std::vector<uint32_t>{5, 6, s, d, 6, 0x02, 0x0104, 0x901F}));
  EXPECT_EQ(words(got[3]), (std::vector<uint32_t>{11, 1, d}));
  EXPECT_EQ(iface()->last_logged_source, s);
  // The output set silences echo replies with 7, then 12.
  size_t sent = real().sent().size();
  Frame out_reply(14, 0);
  out_reply[12] = 0x08;
  Frame r = transport("192.0.2.10", 1, {0, 0, 0, 0, 0, 0, 0, 0});
  memcpy(r.data() + 12, &d, 4);
  memcpy(r.data() + 16, &s, 4);
  r[10] = r[11] = 0;
  uint16_t c = VpnComputeChecksum(r.data(), 20);
  memcpy(r.data() + 10, &c, 2);
  out_reply.insert(out_reply.end(), r.begin(), r.end());
  upper0_->send(out_reply);
  EXPECT_EQ(real().sent().size(), sent);
  got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{7, 4, d, s, 1, 0}));
  EXPECT_EQ(words(got[1]), (std::vector<uint32_t>{12, 1, d}));
  // A look-ahead shorter than the datagram: judged on what it holds.
  real().lookahead = 28;
  Frame big_udp = transport("192.0.2.10", 17, udp(1025, 54));
  big_udp.resize(400);
  PutNetUShort(big_udp.data() + 2, 400);
  big_udp[10] = big_udp[11] = 0;
  c = VpnComputeChecksum(big_udp.data(), 20);
  memcpy(big_udp.data() + 10, &c, 2);
  got = receive({big_udp});
  EXPECT_EQ(passed_, 0u);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].code, 6u);
  real().lookahead = 1514;
  // With verbose off a refusal queues nothing.
  VpnMac->verbose = 0;
  got = receive({transport("192.0.2.11", 17, udp(1025, 54))});
  EXPECT_EQ(passed_, 0u);
  EXPECT_TRUE(got.empty());
}

TEST_F(Filters, StatisticsAndPolicyReadWhatTheInputFilterFound) {
  // Every frame passes the input set; statistics and the policy then read
  // the datagram the filter found, held where it lies or copied.
  Rule pass;
  pass.set = 6;
  ASSERT_EQ(add(pass), STATUS_SUCCESS);
  ASSERT_EQ(parameters(0, 0, 6, 0), STATUS_SUCCESS);
  Frame padded = ip_frame("192.0.2.10", "192.0.2.1", 17, 8);
  padded.resize(padded.size() + 18, 0);
  Frame cut = ip_frame("192.0.2.10", "192.0.2.1");
  cut.pop_back();
  Frame loop = ip_frame("127.0.0.9", "192.0.2.1");
  for (bool holds : {false, true}) {
    real().holds = holds;
    struct Case {
      const char* what;
      Frame frame;
      uint64_t bytes;  // 0: not counted
      bool up;         // indicated to the protocol above
    } cases[] = {
        {"whole", ip_frame("192.0.2.10", "192.0.2.1"), 52, true},
        {"padded", padded, 28, true},
        {"cut short", cut, 0, false},
        {"dropped by the policy", loop, 52, false},
    };
    for (const Case& c : cases) {
      uint64_t packets = iface()->stats.packets_received, bytes = iface()->stats.bytes_received;
      size_t up = upper0_->received().size();
      real().indicate(c.frame);
      real().indicate(ip_frame("192.0.2.10", "192.0.2.1"));
      real().receive_complete();
      ASSERT_TRUE(testing::eventually([&] { return upper0_->received().size() >= up + 1 + c.up; }))
          << c.what << holds;
      EXPECT_TRUE(testing::eventually([&] { return iface()->stats.packets_received >= packets + 1 + (c.bytes != 0); }));
      EXPECT_EQ(upper0_->received().size(), up + 1 + c.up) << c.what << holds;
      EXPECT_EQ(iface()->stats.packets_received, packets + 1 + (c.bytes != 0)) << c.what << holds;
      EXPECT_EQ(iface()->stats.bytes_received, bytes + 52 + c.bytes) << c.what << holds;
    }
  }
}

TEST_F(Filters, TheLongestSpoofPrefixDecidesAndEntriesFollowTheirInterfaceAddress) {
  std::vector<uint8_t> out;
  auto entry = [](const char* interface, const char* network, const char* mask) {
    std::vector<uint8_t> b(12);
    uint32_t v[3] = {ip(interface), ip(network), ip(mask)};
    memcpy(b.data(), v, 12);
    return b;
  };
  // The wider network first: the table still puts the /16 before the /8.
  ASSERT_EQ(control(0xCD142C60, entry("192.0.2.1", "10.0.0.0", "255.0.0.0"), 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C60, entry("198.51.100.1", "10.1.0.0", "255.255.0.0"), 0, &out), STATUS_SUCCESS);
  struct Case {
    const char* source;
    bool on0, on1;
  } cases[] = {{"10.1.2.3", true, false}, {"10.2.3.4", false, true}, {"192.168.1.1", false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(VpnSpoofCheck(ip(c.source), iface(0)), c.on0) << c.source;
    EXPECT_EQ(VpnSpoofCheck(ip(c.source), iface(1)), c.on1) << c.source;
  }
  // A second interface for the same network.
  ASSERT_EQ(control(0xCD142C60, entry("192.0.2.1", "10.1.0.0", "255.255.0.0"), 0, &out), STATUS_SUCCESS);
  EXPECT_FALSE(VpnSpoofCheck(ip("10.1.2.3"), iface(0)));
  // On the receive path: event 3, nothing delivered.
  std::vector<VpnLogEvent> got = receive({transport("10.2.3.4", 17, udp(1025, 53))});
  EXPECT_EQ(passed_, 1u);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(control(0xCD142C64, {}, 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C60, entry("192.0.2.1", "10.0.0.0", "255.0.0.0"), 0, &out), STATUS_SUCCESS);
  got = receive({transport("10.2.3.4", 17, udp(1025, 53))});
  EXPECT_EQ(passed_, 1u);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(control(0xCD142C64, {}, 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C60, entry("198.51.100.1", "10.0.0.0", "255.0.0.0"), 0, &out), STATUS_SUCCESS);
  got = receive({transport("10.2.3.4", 17, udp(1025, 53))});
  EXPECT_EQ(passed_, 0u);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{3, 4, ip("10.2.3.4"), ip("192.0.2.1"), 17, ip("192.0.2.1")}));
  // The interface of the entry closes and another takes its slot: the
  // newcomer is not the entry's interface.
  ASSERT_EQ(upper1_->close(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(iface(1), nullptr);
  FakeProtocol* fresh = bind();
  learn(fresh, "203.0.113.1", 2);
  ASSERT_NE(iface(1), nullptr);
  EXPECT_TRUE(VpnSpoofCheck(ip("10.2.3.4"), iface(1)));
  // Emptied, the table accepts every source.
  ASSERT_EQ(control(0xCD142C64, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_FALSE(VpnSpoofCheck(ip("10.2.3.4"), iface(0)));
}

// Rule sets, groups and the spoof table change while several threads
// judge frames: each judge sees the rules of one moment (the datagram's
// verdict is that of an empty set or of the rule that takes it), and none
// reads a table already freed (the address sanitizer would stop it). The
// set is emptied and refilled to sizes that make its index grow and be
// replaced.
TEST_F(Filters, RulesChangeWhileFramesAreJudgedOnSeveralThreads) {
  Frame d = transport("192.0.2.10", 17, udp(1025, 53));
  VpnFilterRule takes{};
  takes.set = 5;
  takes.protocol = 17;
  takes.verdict = 2;
  VpnFilterRule filler{};
  filler.set = 5;
  filler.protocol = 6;
  filler.verdict = 1;
  constexpr int JUDGES = 3, FRAMES = 20000;
  std::atomic<int> finished{0};
  std::atomic<uint64_t> wrong{0};
  VpnAdapter* a = iface(0);
  std::vector<std::thread> judges;
  for (int t = 0; t < JUDGES; t++) {
    judges.emplace_back([&, t] {
      for (int i = 0; i < FRAMES; i++) {
        uint8_t v = VpnFilterJudge(d.data(), static_cast<UINT>(d.size()), 5, nullptr);
        if (v != 0 && v != 2) wrong++;
        if (t == 0) VpnSpoofCheck(ip("10.1.2.3"), a);
      }
      finished++;
    });
  }
  for (uint32_t round = 0; round < 8 || finished.load() < JUDGES; round++) {
    VpnFilterDbDeleteAll();
    VpnGroupDbDeleteAll();
    VpnSpoofDbDeleteAll();
    // By a group in odd rounds, by its address in even ones.
    takes.source_is_group = round % 2 == 1;
    takes.source_group = 1;
    takes.source = takes.source_is_group ? 0 : 0xC0000200;
    takes.source_mask = takes.source_is_group ? 0 : 0xFFFFFF00;
    VpnGroupDbAdd(1, 0xC0000200, 0xFFFFFF00);
    VpnSpoofDbAdd(ip("192.0.2.1"), ip("10.0.0.0"), ip("255.0.0.0"));
    uint32_t fillers = round % 4 * 45;  // 0, 45, 90, 135
    for (uint32_t n = 0; n < fillers; n++) {
      filler.destination_port_low = filler.destination_port_high = static_cast<uint16_t>(1000 + n);
      EXPECT_TRUE(VpnFilterDbAdd(filler));
    }
    EXPECT_TRUE(VpnFilterDbAdd(takes));
    VpnSpoofDbAdd(ip("198.51.100.1"), ip("10.1.0.0"), ip("255.255.0.0"));
  }
  for (auto& t : judges) t.join();
  EXPECT_EQ(wrong.load(), 0u);
  // Settled, the set's verdict is its last rule's.
  EXPECT_EQ(VpnFilterJudge(d.data(), static_cast<UINT>(d.size()), 5, nullptr), 2);
}

TEST_F(Filters, PortScansAreReportedForUnservedLowPorts) {
  std::vector<uint8_t> out;
  ASSERT_EQ(parameters(0, 0x20, 0, 0), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C70, {}, 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C78, {23, 0, 6, 0}, 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C78, {0xD0, 0x07, 6, 0}, 0, &out), STATUS_SUCCESS);  // 2000: accepted, ignored
  ASSERT_EQ(control(0xCD142C78, {24, 0, 1, 0}, 0, &out), STATUS_SUCCESS);       // protocol 1: likewise
  uint32_t s = ip("192.0.2.10"), d = ip("192.0.2.1");
  std::vector<VpnLogEvent> got = receive({
      transport("192.0.2.10", 6, tcp(1025, 23, 0x02)),   // served
      transport("192.0.2.10", 17, udp(1025, 23)),        // TCP only is served
      transport("192.0.2.10", 6, tcp(1025, 24, 0x02)),
      transport("192.0.2.10", 6, tcp(1025, 1024, 0x02)),
      transport("192.0.2.10", 6, tcp(1025, 1025, 0x02)),
      transport("192.0.2.10", 17, udp(1025, 25), 2),    // a later fragment at offset 2
      transport("192.0.2.10", 1, {8, 0, 0, 0, 0, 0, 0, 0}),
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{13, 6, d, s, d, 17, 0x0104, 0x1700}));
  EXPECT_EQ(words(got[1]), (std::vector<uint32_t>{13, 6, d, s, d, 6, 0x0104, 0x1800}));
  EXPECT_EQ(words(got[2]), (std::vector<uint32_t>{13, 6, d, s, d, 6, 0x0104, 0x0004}));
  EXPECT_EQ(passed_, 7u);  // reported, never refused
  // Verbose off: one event per source until another source is reported.
  VpnMac->verbose = 0;
  iface()->last_logged_source = 0;
  got = receive({transport("192.0.2.10", 6, tcp(1025, 1, 2)), transport("192.0.2.10", 6, tcp(1025, 2, 2)),
                 transport("192.0.2.11", 6, tcp(1025, 3, 2)), transport("192.0.2.10", 6, tcp(1025, 4, 2))});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].argument[1], s);
  EXPECT_EQ(got[1].argument[1], ip("192.0.2.11"));
  EXPECT_EQ(got[2].argument[1], s);
  // Off globally, or on the interface: nothing.
  VpnMac->verbose = 1;
  ASSERT_EQ(control(0xCD142C74, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_TRUE(receive({transport("192.0.2.12", 6, tcp(1025, 5, 2))}).empty());
  ASSERT_EQ(control(0xCD142C70, {}, 0, &out), STATUS_SUCCESS);
  ASSERT_EQ(parameters(0, 0, 0, 0), STATUS_SUCCESS);
  EXPECT_TRUE(receive({transport("192.0.2.12", 6, tcp(1025, 5, 2))}).empty());
  // Cleared, port 23 is reported again.
  ASSERT_EQ(parameters(0, 0x20, 0, 0), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C7C, {}, 0, &out), STATUS_SUCCESS);
  EXPECT_EQ(receive({transport("192.0.2.13", 6, tcp(1025, 23, 2))}).size(), 1u);
}

// ---- transparency and SYN protection -----------------------------------------------

uint16_t tcp_sum(const uint8_t* h) {
  UINT hl = (h[0] & 0x0Fu) * 4, total = GetNetUShort(h + 2);
  std::vector<uint8_t> p(12 + total - hl);
  memcpy(p.data(), h + 12, 8);
  p[9] = 6;
  PutNetUShort(p.data() + 10, static_cast<uint16_t>(total - hl));
  memcpy(p.data() + 12, h + hl, total - hl);
  return VpnComputeChecksum(p.data(), static_cast<UINT>(p.size()));
}

// An Ethernet frame with a TCP segment whose checksums are good.
Frame segment(const char* source, uint16_t sport, const char* destination, uint16_t dport, uint8_t flags,
              uint32_t seq = 0, uint32_t ack = 0, size_t payload = 0) {
  Frame f = ip_frame(source, destination, 6, 20 + payload);
  uint8_t* h = f.data() + 14;
  uint8_t* t = h + 20;
  memset(t, 0, 20);
  PutNetUShort(t, sport);
  PutNetUShort(t + 2, dport);
  uint32_t s = htonl(seq), a = htonl(ack);
  memcpy(t + 4, &s, 4);
  memcpy(t + 8, &a, 4);
  t[12] = 0x50;
  t[13] = flags;
  uint16_t c = tcp_sum(h);
  memcpy(t + 16, &c, 2);
  return f;
}

constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

class Transparent : public Forward {
 protected:
  // Interface parameters of slot `key` with transparency pairs and flags.
  NTSTATUS parameters(uint32_t key, std::vector<std::pair<const char*, const char*>> pairs, uint32_t flags = 0) {
    std::vector<uint8_t> in(40, 0), out;
    uint32_t n2 = static_cast<uint32_t>(pairs.size());
    memcpy(in.data(), &key, 4);
    memcpy(in.data() + 24, &n2, 4);
    memcpy(in.data() + 32, &flags, 4);
    for (auto& [address, mask] : pairs) {
      uint32_t a = ip(address), m = ip(mask);
      in.insert(in.end(), reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
      in.insert(in.end(), reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + 4);
    }
    return control(0xCD142C08, in, 0, &out);
  }
  // Indicates frames on interface `i` and waits until they have been
  // judged; the frames that went up (the barrier left out).
  std::vector<Frame> receive(const std::vector<Frame>& frames, size_t i = 0) {
    FakeProtocol* up = i == 0 ? upper0_ : upper1_;
    size_t before = up->received().size();
    for (const Frame& f : frames) real(i).indicate(f);
    Frame barrier = ports(ip_frame("192.0.2.77", i == 0 ? "192.0.2.1" : "198.51.100.1", 17, 8), 7777, 7777);
    real(i).indicate(barrier);
    real(i).receive_complete();
    EXPECT_TRUE(testing::eventually([&] {
      std::vector<Frame> got = up->received();
      return got.size() > before && got.back() == barrier;
    }));
    std::vector<Frame> got = up->received();
    return std::vector<Frame>(got.begin() + static_cast<long>(before), got.end() - 1);
  }
  // Sends a frame from the host on interface `i`; what left the real adapter.
  std::vector<Frame> transmit(const Frame& f, size_t i = 0) {
    size_t before = real(i).sent().size();
    (i == 0 ? upper0_ : upper1_)->send(f);
    std::vector<Frame> sent = real(i).sent();
    return std::vector<Frame>(sent.begin() + static_cast<long>(before), sent.end());
  }
  std::vector<uint8_t> query(const char* client, const char* local, uint16_t cport, uint16_t lport) {
    std::vector<uint8_t> in(12), out;
    uint32_t c = ntohl(ip(client)), l = ntohl(ip(local));
    memcpy(in.data(), &c, 4);
    memcpy(in.data() + 4, &l, 4);
    memcpy(in.data() + 8, &cport, 2);
    memcpy(in.data() + 10, &lport, 2);
    EXPECT_EQ(control(0xCD142C14, in, 4, &out), STATUS_SUCCESS);
    return out;
  }
  static std::vector<uint8_t> bytes_of(const char* address) {
    uint32_t a = ip(address);
    return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&a), reinterpret_cast<uint8_t*>(&a) + 4);
  }
  static uint32_t field(const Frame& f, int offset) {
    uint32_t v;
    memcpy(&v, f.data() + 14 + offset, 4);
    return v;
  }
};

TEST_F(Transparent, PeriodsOutsideFifteenTo3600SecondsGiveThirty) {
  for (auto [seconds, ms] : {std::pair{0u, 30000u}, {14u, 30000u}, {15u, 15000u}, {3600u, 3600000u},
                             {3601u, 30000u}}) {
    VpnTransparencyShutdown();
    VpnInitTransparencyDatabase(seconds);
    EXPECT_EQ(VpnTransparencyPeriodMs(), ms) << seconds;
    VpnInitTransparencyDatabase(600);  // later calls change nothing
    EXPECT_EQ(VpnTransparencyPeriodMs(), ms) << seconds;
  }
}

TEST_F(Transparent, ARedirectedConnectionIsRewrittenBothWaysAndAnswersTheQuery) {
  ASSERT_EQ(parameters(0, {{"198.51.100.0", "255.255.255.0"}}), STATUS_SUCCESS);
  std::vector<Frame> up = receive({segment("192.0.2.10", 1025, "198.51.100.10", 9080, SYN, 100)});
  ASSERT_EQ(up.size(), 1u);
  const uint8_t* h = up[0].data() + 14;
  EXPECT_EQ(field(up[0], 16), ip("192.0.2.1"));
  EXPECT_EQ(VpnComputeChecksum(h, 20), 0);
  EXPECT_EQ(tcp_sum(h), 0);
  EXPECT_EQ(VpnTransparencyEntryCount(), 1u);
  // The host's answer leaves from the address the client dialled.
  std::vector<Frame> out = transmit(segment("192.0.2.1", 9080, "192.0.2.10", 1025, SYN | ACK, 500, 101));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(field(out[0], 12), ip("198.51.100.10"));
  EXPECT_EQ(VpnComputeChecksum(out[0].data() + 14, 20), 0);
  EXPECT_EQ(tcp_sum(out[0].data() + 14), 0);
  // Data on the connection follows the record.
  up = receive({segment("192.0.2.10", 1025, "198.51.100.10", 9080, ACK, 101, 501, 300)});
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(tcp_sum(up[0].data() + 14), 0);
  EXPECT_EQ(query("192.0.2.10", "192.0.2.1", 1025, 9080), bytes_of("198.51.100.10"));
  EXPECT_EQ(query("192.0.2.10", "192.0.2.1", 1026, 9080), bytes_of("192.0.2.1"));
  std::vector<uint8_t> o;
  EXPECT_EQ(control(0xCD142C18, {}, 4, &o), STATUS_SUCCESS);
  EXPECT_EQ(o, std::vector<uint8_t>({1, 0, 0, 0}));
  EXPECT_EQ(control(0xCD142C18, {}, 8, &o), STATUS_INFO_LENGTH_MISMATCH);
  for (auto [in, room] : {std::pair{11u, 4u}, {13u, 4u}, {12u, 8u}}) {
    EXPECT_EQ(control(0xCD142C14, std::vector<uint8_t>(in, 0), room, &o), STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_TRUE(o.empty());
  }
  // Any device type reaches the lookup.
  std::vector<uint8_t> in(12, 0);
  EXPECT_EQ(control(0x00012C14, in, 4, &o), STATUS_SUCCESS);
  o.assign(144, 0);
  uint32_t key = 0;
  ASSERT_EQ(control(0xCD142004, std::vector<uint8_t>(reinterpret_cast<uint8_t*>(&key), reinterpret_cast<uint8_t*>(&key) + 4),
                    144, &o),
            STATUS_SUCCESS);
  EXPECT_EQ(o[140], 1);
}

TEST_F(Transparent, SegmentsWithoutARecordOrOutsideThePairsAreRefused) {
  ASSERT_EQ(parameters(0, {{"198.51.100.0", "255.255.255.0"}}), STATUS_SUCCESS);
  uint32_t c = ip("192.0.2.10"), here = ip("192.0.2.1");
  Frame options = segment("192.0.2.10", 1025, "198.51.100.10", 9080, SYN);
  // A 24-byte header and 19 bytes of TCP: too short to read.
  options = crafted(options, [](uint8_t* h) {
    h[0] = 0x46;
    memset(h + 20, 1, 4);  // no-operation options
    PutNetUShort(h + 2, 43);
  });
  options.resize(14 + 43);
  struct Case {
    const char* what;
    Frame frame;
    std::vector<uint32_t> event;  // empty: refused without one
  } cases[] = {
      {"outside the pairs", segment("192.0.2.10", 1025, "203.0.113.5", 80, SYN), {20, 4, c, ip("203.0.113.5"), 6, here}},
      {"no record", segment("192.0.2.10", 1030, "198.51.100.10", 9080, ACK), {}},
      {"SYN+ACK makes no record", segment("192.0.2.10", 1031, "198.51.100.10", 9080, SYN | ACK), {}},
      {"short TCP after options", options, {20, 4, c, ip("198.51.100.10"), 6, here}},
  };
  for (const Case& k : cases) {
    EXPECT_TRUE(receive({k.frame}).empty()) << k.what;
    std::vector<VpnLogEvent> got = read_events(VpnMac->device);
    if (k.event.empty()) {
      EXPECT_TRUE(got.empty()) << k.what;
    } else {
      ASSERT_EQ(got.size(), 1u) << k.what;
      EXPECT_EQ(words(got[0]), k.event) << k.what;
    }
  }
  EXPECT_EQ(VpnTransparencyEntryCount(), 0u);
  // The other interface's address is refused with event 20 once its
  // network is not a pair.
  ASSERT_EQ(parameters(0, {}), STATUS_SUCCESS);
  EXPECT_TRUE(receive({segment("192.0.2.10", 1025, "198.51.100.1", 80, SYN)}).empty());
  std::vector<VpnLogEvent> got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 20u);
  // With transparency off only the interface's own address is taken.
  std::vector<uint8_t> o;
  ASSERT_EQ(control(0xCD142C10, {}, 0, &o), STATUS_SUCCESS);
  EXPECT_EQ(receive({segment("192.0.2.10", 1025, "192.0.2.1", 80, ACK)}).size(), 1u);
  EXPECT_EQ(VpnTransparencyEntryCount(), 0u);
  ASSERT_EQ(control(0xCD142C0C, {}, 0, &o), STATUS_SUCCESS);
  EXPECT_TRUE(receive({segment("192.0.2.10", 1025, "192.0.2.1", 80, ACK)}).empty());
}

TEST_F(Transparent, TheHostsOwnConnectionsGetIdentityRecordsAndRevivalKeepsTheRecord) {
  // The host dials out: the answer finds the identity record.
  std::vector<Frame> out = transmit(segment("198.51.100.1", 40000, "198.51.100.10", 80, SYN, 7), 1);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], segment("198.51.100.1", 40000, "198.51.100.10", 80, SYN, 7));
  EXPECT_EQ(receive({segment("198.51.100.10", 80, "198.51.100.1", 40000, SYN | ACK, 9, 8)}, 1).size(), 1u);
  // A SYN for a different real destination on a live record's outbound key
  // revives that record; its inbound lookup then fails.
  ASSERT_EQ(parameters(0, {{"198.51.100.0", "255.255.255.0"}}), STATUS_SUCCESS);
  ASSERT_EQ(receive({segment("192.0.2.10", 1025, "198.51.100.10", 9080, SYN)}).size(), 1u);
  VpnMarkTransparencyRecordForDelete(4, ip("192.0.2.10"), htons(1025), 0, htons(9080), ip("192.0.2.1"));
  EXPECT_TRUE(receive({segment("192.0.2.10", 1025, "198.51.100.11", 9080, SYN)}).empty());
  VpnTransparencyRecord r;
  ASSERT_TRUE(VpnTransparencyLookupFromMe(4, ip("192.0.2.10"), htons(1025), ip("192.0.2.1"), htons(9080), &r));
  EXPECT_EQ(r.real_destination, ip("198.51.100.10"));
  EXPECT_EQ(r.mark_count, 0);
  EXPECT_EQ(VpnTransparencyEntryCount(), 2u);
  // Creation is one step: many creators of one key make one record.
  std::vector<std::thread> creators;
  for (int i = 0; i < 4; i++)
    creators.emplace_back([] {
      for (int j = 0; j < 200; j++)
        VpnCreateTransparencyRecord(4, ip("192.0.2.20"), htons(2000), ip("198.51.100.10"), htons(80), ip("192.0.2.1"), 0);
    });
  for (std::thread& t : creators) t.join();
  EXPECT_EQ(VpnTransparencyEntryCount(), 3u);
}

TEST_F(Transparent, FirstFragmentsLeaveTheirIdentificationForTheRest) {
  ASSERT_EQ(parameters(0, {{"198.51.100.0", "255.255.255.0"}}), STATUS_SUCCESS);
  ASSERT_EQ(receive({segment("192.0.2.10", 1025, "198.51.100.10", 9080, SYN)}).size(), 1u);
  Frame first = crafted(segment("192.0.2.1", 9080, "192.0.2.10", 1025, ACK, 1, 1, 40), [](uint8_t* h) {
    PutNetUShort(h + 4, 0x4242);
    PutNetUShort(h + 6, 0x2000);
  });
  Frame later = crafted(ip_frame("192.0.2.1", "192.0.2.10", 6, 24), [](uint8_t* h) {
    PutNetUShort(h + 4, 0x4242);
    PutNetUShort(h + 6, 0x0008);
  });
  Frame stray = crafted(later, [](uint8_t* h) { PutNetUShort(h + 4, 0x4343); });
  std::vector<Frame> out = transmit(first);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(field(out[0], 12), ip("198.51.100.10"));
  out = transmit(later);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(field(out[0], 12), ip("198.51.100.10"));
  EXPECT_EQ(VpnComputeChecksum(out[0].data() + 14, 20), 0);
  EXPECT_EQ(memcmp(out[0].data() + 34, later.data() + 34, 24), 0);
  EXPECT_TRUE(transmit(stray).empty());
}

TEST_F(Transparent, MarkedRecordsGoOneOrTwoTicksAfterTheirCloseAndIdleOnesAtTheSecondSweep) {
  ASSERT_EQ(parameters(0, {{"198.51.100.0", "255.255.255.0"}}), STATUS_SUCCESS);
  ASSERT_EQ(receive({segment("192.0.2.10", 1025, "198.51.100.10", 9080, SYN)}).size(), 1u);
  ASSERT_EQ(receive({segment("192.0.2.10", 1025, "198.51.100.10", 9080, FIN | ACK)}).size(), 1u);
  ndis_clock_advance(30000);  // tick 1: delete pending
  EXPECT_EQ(VpnTransparencyEntryCount(), 1u);
  VpnTransparencyRecord r;
  ASSERT_TRUE(VpnTransparencyLookupFromMe(4, ip("192.0.2.10"), htons(1025), ip("192.0.2.1"), htons(9080), &r));
  EXPECT_EQ(r.delete_pending, 1);
  ndis_clock_advance(30000);  // tick 2: gone
  EXPECT_EQ(VpnTransparencyEntryCount(), 0u);
  // An idle record: the 50th tick clears its use count, the 100th removes it.
  ASSERT_TRUE(VpnCreateTransparencyRecord(4, ip("192.0.2.10"), htons(1026), ip("198.51.100.10"), htons(80),
                                          ip("192.0.2.1"), 0));
  for (int tick = 3; tick <= 99; tick++) ndis_clock_advance(30000);
  EXPECT_EQ(VpnTransparencyEntryCount(), 1u);
  ndis_clock_advance(30000);
  EXPECT_EQ(VpnTransparencyEntryCount(), 0u);
}

TEST_F(Transparent, AFullTableRefusesNewConnectionsWithEventTwentyAndCountsThem) {
  ASSERT_EQ(parameters(0, {{"198.51.100.0", "255.255.255.0"}}), STATUS_SUCCESS);
  for (uint32_t i = 0; i < VPN_TRANSPARENCY_MAX_RECORDS; i++)
    ASSERT_TRUE(VpnCreateTransparencyRecord(4, htonl(0x0A000000 + i), 1, 2, 3, 4, 0));
  EXPECT_FALSE(VpnCreateTransparencyRecord(4, htonl(0x0B000000), 1, 2, 3, 4, 0));
  EXPECT_TRUE(receive({segment("192.0.2.10", 1025, "198.51.100.10", 9080, SYN)}).empty());
  std::vector<VpnLogEvent> got = read_events(VpnMac->device);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].code, 20u);
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_TRANSPARENCY_REFUSED], 1u);
  // A revival needs no new record.
  EXPECT_TRUE(VpnCreateTransparencyRecord(4, htonl(0x0A000000), 1, 2, 3, 4, 0));
}

// Records made by SYNs are half-open until the client acknowledges the
// host's SYN-ACK; a full table gives the oldest half-open record's place to
// a new connection and keeps the ones whose handshake finished.
TEST_F(Transparent, AFullTableRecyclesTheOldestHalfOpenRecord) {
  ASSERT_EQ(parameters(0, {{"198.51.100.0", "255.255.255.0"}}), STATUS_SUCCESS);
  auto handshake = [&](const char* client, uint32_t host_sequence, uint32_t acknowledgment) {
    ASSERT_EQ(receive({segment(client, 1025, "198.51.100.10", 9080, SYN, 1000)}).size(), 1u);
    ASSERT_EQ(transmit(segment("192.0.2.1", 9080, client, 1025, SYN | ACK, host_sequence, 1001)).size(), 1u);
    ASSERT_EQ(receive({segment(client, 1025, "198.51.100.10", 9080, ACK, 1001, acknowledgment)}).size(), 1u);
  };
  handshake("192.0.2.10", 5000, 5001);  // finished
  handshake("192.0.2.11", 6000, 7777);  // acknowledges something else: still half-open
  ASSERT_EQ(receive({segment("192.0.2.12", 1025, "198.51.100.10", 9080, SYN)}).size(), 1u);  // never answered
  EXPECT_EQ(VpnTransparencyHalfOpenCount(), 2u);
  for (uint32_t i = VpnTransparencyEntryCount(); i < VPN_TRANSPARENCY_MAX_RECORDS; i++)
    ASSERT_TRUE(VpnCreateTransparencyRecord(4, htonl(0x0A000000 + i), 1, 2, 3, 4, 0, true));
  VpnTransparencyRecord r;
  // Two new connections take the places of 192.0.2.11's and 192.0.2.12's.
  for (const char* client : {"192.0.2.20", "192.0.2.21"})
    ASSERT_EQ(receive({segment(client, 1025, "198.51.100.10", 9080, SYN)}).size(), 1u) << client;
  EXPECT_EQ(VpnTransparencyEntryCount(), VPN_TRANSPARENCY_MAX_RECORDS);
  EXPECT_FALSE(VpnTransparencyLookupFromMe(4, ip("192.0.2.11"), htons(1025), ip("192.0.2.1"), htons(9080), &r));
  EXPECT_FALSE(VpnTransparencyLookupFromMe(4, ip("192.0.2.12"), htons(1025), ip("192.0.2.1"), htons(9080), &r));
  EXPECT_TRUE(VpnTransparencyLookupFromMe(4, ip("192.0.2.10"), htons(1025), ip("192.0.2.1"), htons(9080), &r));
  EXPECT_TRUE(VpnTransparencyLookupFromMe(4, ip("192.0.2.21"), htons(1025), ip("192.0.2.1"), htons(9080), &r));
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_TRANSPARENCY_REFUSED], 0u);
  // A full clean empties the half-open list with the table.
  VpnTransparencyDeleteAll();
  EXPECT_EQ(VpnTransparencyHalfOpenCount(), 0u);
  ASSERT_EQ(receive({segment("192.0.2.30", 1025, "198.51.100.10", 9080, SYN)}).size(), 1u);
  EXPECT_EQ(VpnTransparencyHalfOpenCount(), 1u);
}

class SynFlood : public Transparent {
 protected:
  void SetUp() override {
    Transparent::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(parameters(0, {}, 0x10), STATUS_SUCCESS);
    ASSERT_EQ(VpnMac->syn_protection, 1);
    VpnSynSetPendingBound(0);
  }
  static Frame syn(const char* client, uint16_t port, uint32_t seq = 1000, uint16_t local = 80) {
    return segment(client, port, "192.0.2.1", local, SYN, seq);
  }
  // The host's SYN-ACK: what left the adapter.
  std::vector<Frame> synack(const char* client, uint16_t port, uint32_t local_seq, uint32_t seq = 1000,
                            uint16_t local = 80) {
    return transmit(segment("192.0.2.1", local, client, port, SYN | ACK, local_seq, seq + 1));
  }
  static Frame ack(const char* client, uint16_t port, uint32_t acknowledgment, uint32_t seq = 1001) {
    return segment(client, port, "192.0.2.1", 80, ACK, seq, acknowledgment);
  }
  // The forged resets among frames that went up.
  static std::vector<Frame> resets(const std::vector<Frame>& up) {
    std::vector<Frame> r;
    for (const Frame& f : up)
      if (f.size() >= 14 + 40 && f[14 + 9] == 6 && (f[14 + 20 + 13] & RST) != 0) r.push_back(f);
    return r;
  }
  std::vector<Frame> since(size_t before) {
    std::vector<Frame> got = upper0_->received();
    return std::vector<Frame>(got.begin() + static_cast<long>(before), got.end());
  }
};

TEST_F(SynFlood, TheFifthSynAckIsDroppedAndTheConnectionResetWithAForgedRst) {
  ASSERT_EQ(receive({syn("192.0.2.10", 1025)}).size(), 1u);
  size_t before = upper0_->received().size();
  for (int i = 0; i < 4; i++) EXPECT_EQ(synack("192.0.2.10", 1025, 5000).size(), 1u) << i;
  EXPECT_TRUE(synack("192.0.2.10", 1025, 5000).empty());
  std::vector<Frame> r = resets(since(before));
  ASSERT_EQ(r.size(), 1u);
  const uint8_t* h = r[0].data() + 14;
  ASSERT_EQ(r[0].size(), 14u + 40);
  EXPECT_EQ(h[0], 0x45);
  EXPECT_EQ(GetNetUShort(h + 2), 40);
  EXPECT_EQ(GetNetUShort(h + 4), 1);
  EXPECT_EQ(GetNetUShort(h + 6), 0);
  EXPECT_EQ(h[8], 32);
  EXPECT_EQ(VpnComputeChecksum(h, 20), 0);
  EXPECT_EQ(memcmp(h + 12, "\xc0\x00\x02\x0a\xc0\x00\x02\x01", 8), 0);
  EXPECT_EQ(GetNetUShort(h + 20), 1025);
  EXPECT_EQ(GetNetUShort(h + 22), 80);
  uint32_t seq, acknowledgment;
  memcpy(&seq, h + 24, 4);
  memcpy(&acknowledgment, h + 28, 4);
  EXPECT_EQ(ntohl(seq), 1001u);  // the SYN-ACK's acknowledgment
  EXPECT_EQ(ntohl(acknowledgment), 5001u);
  EXPECT_EQ(h[32], 0x50);
  EXPECT_EQ(h[33], RST);
  EXPECT_EQ(GetNetUShort(h + 34), 0);
  EXPECT_EQ(tcp_sum(h), 0);
  EXPECT_EQ(VpnSynPendingCount(), 0u);
}

// While the receive queue is behind, SYNs of untrusted clients are shed
// before they are queued, and counted; a trusted client's SYN and every
// other segment still go up.
TEST_F(SynFlood, ABehindReceiveQueueShedsOnlyUntrustedSyns) {
  ASSERT_EQ(receive({syn("192.0.2.10", 1025)}).size(), 1u);
  synack("192.0.2.10", 1025, 5000);
  receive({ack("192.0.2.10", 1025, 5001)});
  ASSERT_TRUE(VpnSynIsTrustedAddress(ip("192.0.2.10")));
  iface()->queued_receives += VPN_RECEIVE_SHED_AT;
  // An untrusted SYN, a trusted one, and a segment of the open connection.
  std::vector<Frame> up = receive({syn("192.0.2.11", 1025), syn("192.0.2.10", 1026), ack("192.0.2.10", 1025, 5001)});
  iface()->queued_receives -= VPN_RECEIVE_SHED_AT;
  ASSERT_EQ(up.size(), 2u);
  EXPECT_EQ(GetNetUShort(up[0].data() + 34), 1026);
  EXPECT_EQ(GetNetUShort(up[1].data() + 34), 1025);
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_SYN_SHED], 1u);
  // Caught up: the same SYN goes up.
  EXPECT_EQ(receive({syn("192.0.2.11", 1025)}).size(), 1u);
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_SYN_SHED], 1u);
}

// A host that has not answered VPN_SYN_DEBT_LIMIT untrusted SYNs gets no
// more of them; its answers and the passing time make room again.
TEST_F(SynFlood, UnansweredSynsShedFurtherUntrustedOnes) {
  // In batches the receive queue takes without falling behind.
  for (int64_t i = 0; i < VPN_SYN_DEBT_LIMIT; i += 128) {
    std::vector<Frame> flood;
    for (int64_t j = i; j < i + 128; j++) flood.push_back(syn("192.0.2.50", static_cast<uint16_t>(2000 + j)));
    ASSERT_EQ(receive(flood).size(), flood.size());
  }
  EXPECT_EQ(VpnSynDebt(), VPN_SYN_DEBT_LIMIT);
  EXPECT_TRUE(receive({syn("192.0.2.51", 1025)}).empty());
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_SYN_SHED], 1u);
  // An answer of the host pays one back; a decay period writes off an eighth.
  synack("192.0.2.50", 3023, 5000, 1000);
  EXPECT_EQ(VpnSynDebt(), VPN_SYN_DEBT_LIMIT - 1);
  ndis_clock_advance(VPN_SYN_DEBT_DECAY_MS);
  // The SYN goes up (after the forged reset of the entry it evicts).
  std::vector<Frame> up = receive({syn("192.0.2.51", 1025)});
  ASSERT_FALSE(up.empty());
  EXPECT_EQ(field(up.back(), 12), ip("192.0.2.51"));
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_SYN_SHED], 1u);
  EXPECT_LT(VpnSynDebt(), VPN_SYN_DEBT_LIMIT);
}

// With every pending entry taken, a new SYN takes the place of the oldest
// untrusted entry of its bucket, whatever that entry's port; only a bucket
// without one refuses it.
TEST_F(SynFlood, AllEntriesTakenTheOldestUntrustedOfTheBucketGivesWay) {
  ASSERT_EQ(receive({syn("192.0.2.10", 1025)}).size(), 1u);
  synack("192.0.2.10", 1025, 5000);
  receive({ack("192.0.2.10", 1025, 5001)});
  ASSERT_TRUE(VpnSynIsTrustedAddress(ip("192.0.2.10")));
  VpnSynSetPendingBound(8);
  // Ports 16, 32, ... 128 share bucket 0.
  std::vector<Frame> spread;
  for (uint16_t k = 1; k <= 8; k++) spread.push_back(syn("192.0.2.50", 3000, 1000, static_cast<uint16_t>(16 * k)));
  EXPECT_EQ(receive(spread).size(), 8u);
  EXPECT_EQ(VpnSynPendingCount(), 8u);
  struct Row {
    const char* id;
    Frame frame;
    bool goes_up;
  } rows[] = {
      {"trusted, bucket 0", syn("192.0.2.10", 1026, 1000, 144), true},
      {"untrusted, bucket 0", syn("192.0.2.51", 3000, 1000, 160), true},
      {"untrusted, empty bucket 1", syn("192.0.2.52", 3000, 1000, 81), false},
  };
  for (const Row& r : rows) EXPECT_EQ(receive({r.frame}).size(), r.goes_up ? 1u : 0u) << r.id;
  EXPECT_EQ(VpnSynPendingCount(), 8u);
  EXPECT_EQ(iface()->error_counters[VPN_ERROR_SYN_REFUSED], 1u);
}

TEST_F(SynFlood, TheRightFinalAckTrustsTheClientAndAWrongOneResets) {
  ASSERT_EQ(receive({syn("192.0.2.10", 1025), syn("192.0.2.11", 1025)}).size(), 2u);
  EXPECT_EQ(VpnSynPendingCount(), 2u);
  // A retransmitted SYN makes no second entry; a SYN with an acknowledgment is dropped.
  EXPECT_EQ(receive({syn("192.0.2.10", 1025)}).size(), 1u);
  EXPECT_TRUE(receive({segment("192.0.2.12", 1025, "192.0.2.1", 80, SYN, 1, 1)}).empty());
  EXPECT_EQ(VpnSynPendingCount(), 2u);
  synack("192.0.2.10", 1025, 5000);
  synack("192.0.2.11", 1025, 6000);
  size_t before = upper0_->received().size();
  // Both go up, and the reset after them.
  EXPECT_EQ(receive({ack("192.0.2.10", 1025, 5001), ack("192.0.2.11", 1025, 7777)}).size(), 3u);
  EXPECT_TRUE(VpnSynIsTrustedAddress(ip("192.0.2.10")));
  EXPECT_FALSE(VpnSynIsTrustedAddress(ip("192.0.2.11")));
  std::vector<Frame> r = resets(since(before));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(field(r[0], 12), ip("192.0.2.11"));
  EXPECT_EQ(VpnSynPendingCount(), 0u);
}

TEST_F(SynFlood, AFullPortEvictsTheOldestAnsweredUntrustedEntryAndItsClientMayStillProveItself) {
  auto client = [](int i) { return "192.0.2." + std::to_string(100 + i); };
  // The oldest client is trusted: its entry stays.
  ASSERT_TRUE(VpnSynAddTrustedAddress(ip("192.0.2.100")));
  for (int i = 0; i < 32; i++) {
    ASSERT_EQ(receive({syn(client(i).c_str(), 2000)}).size(), 1u);
    synack(client(i).c_str(), 2000, 100 + i);
  }
  size_t before = upper0_->received().size();
  EXPECT_EQ(receive({syn("192.0.2.200", 2000)}).size(), 2u);  // the reset and the SYN
  std::vector<Frame> r = resets(since(before));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(field(r[0], 12), ip("192.0.2.101"));
  EXPECT_EQ(VpnSynPendingCount(), 32u);
  // The evicted client completes its handshake: trusted through the reset list.
  EXPECT_FALSE(VpnSynIsTrustedAddress(ip("192.0.2.101")));
  receive({ack("192.0.2.101", 2000, 102)});
  EXPECT_TRUE(VpnSynIsTrustedAddress(ip("192.0.2.101")));
  // An empty bin never matches.
  receive({ack("192.0.2.150", 3000, 0x00010001)});
  EXPECT_FALSE(VpnSynIsTrustedAddress(ip("192.0.2.150")));
  // Unanswered entries make way silently.
  for (int i = 0; i < 32; i++) ASSERT_EQ(receive({syn(client(i).c_str(), 2001, 1000, 81)}).size(), 1u);
  before = upper0_->received().size();
  EXPECT_EQ(receive({syn("192.0.2.201", 2001, 1000, 81)}).size(), 1u);
  EXPECT_TRUE(resets(since(before)).empty());
  EXPECT_EQ(VpnSynPendingCount(), 64u);
}

TEST_F(SynFlood, APortFullOfTrustedEntriesDropsTheNextSyn) {
  // Interface 1 has no SYN flag: its clients' entries are trusted.
  auto to_one = [](int i) {
    std::string c = "198.51.100." + std::to_string(20 + i);
    return segment(c.c_str(), 2000, "198.51.100.1", 82, SYN, 1);
  };
  for (int i = 0; i < 32; i++) ASSERT_EQ(receive({to_one(i)}, 1).size(), 1u);
  EXPECT_TRUE(receive({to_one(40)}, 1).empty());
  EXPECT_EQ(iface(1)->error_counters[VPN_ERROR_SYN_REFUSED], 1u);
}

TEST_F(SynFlood, AStalledHandshakeExpiresAndIsResetWhenTheHostAnsweredIt) {
  ASSERT_EQ(receive({syn("192.0.2.10", 3000), syn("192.0.2.11", 3001)}).size(), 2u);
  synack("192.0.2.10", 3000, 9000);
  ndis_clock_advance(VPN_SYN_PENDING_MAX_AGE_MS);
  size_t before = upper0_->received().size();
  EXPECT_EQ(receive({syn("192.0.2.12", 3002)}).size(), 2u);  // the reset and the SYN
  std::vector<Frame> r = resets(since(before));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(field(r[0], 12), ip("192.0.2.10"));
  EXPECT_EQ(VpnSynPendingCount(), 1u);
}

TEST_F(SynFlood, TheHostRefusingATrustedClientElevenTimesEndsItsTrust) {
  ASSERT_TRUE(VpnSynAddTrustedAddress(ip("192.0.2.10")));
  for (int i = 1; i <= 11; i++) {
    uint16_t port = static_cast<uint16_t>(4000 + i);
    ASSERT_EQ(receive({syn("192.0.2.10", port)}).size(), 1u);
    transmit(segment("192.0.2.1", 80, "192.0.2.10", port, RST | ACK, 0, 1001));
    EXPECT_EQ(VpnSynIsTrustedAddress(ip("192.0.2.10")), i <= 10) << i;
  }
  // At most 256 trusted addresses: the oldest gives way.
  for (int i = 0; i < 257; i++) ASSERT_TRUE(VpnSynAddTrustedAddress(htonl(0x0A000000 + static_cast<uint32_t>(i))));
  EXPECT_EQ(VpnSynTrustedCount(), 256u);
  EXPECT_FALSE(VpnSynIsTrustedAddress(htonl(0x0A000000)));
  EXPECT_TRUE(VpnSynIsTrustedAddress(htonl(0x0A000100)));
}

TEST_F(SynFlood, ThresholdsAndSwitches) {
  std::vector<uint8_t> o;
  auto thresholds = [](std::vector<uint32_t> t) {
    std::vector<uint8_t> b(t.size() * 4);
    memcpy(b.data(), t.data(), b.size());
    return b;
  };
  ASSERT_EQ(control(0xCD142C6C, {}, 0, &o), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->syn_protection, 0);
  // Checked before anything is switched.
  EXPECT_EQ(control(0xCD142C68, std::vector<uint8_t>(15, 0), 0, &o), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(VpnMac->syn_protection, 0);
  ASSERT_EQ(control(0xCD142C68, thresholds({2, 0, 0, 0}), 0, &o), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->syn_protection, 1);
  VpnAntiSynThresholds t = VpnSynThresholds();
  EXPECT_EQ(std::vector<uint32_t>({t.max_synack_retransmits, t.max_failed_connects, t.max_pending_entries,
                                   t.max_trusted_addresses}),
            std::vector<uint32_t>({2, 10, 32, 256}));
  ASSERT_EQ(receive({syn("192.0.2.10", 1025)}).size(), 1u);
  EXPECT_EQ(synack("192.0.2.10", 1025, 1).size(), 1u);
  EXPECT_EQ(synack("192.0.2.10", 1025, 1).size(), 1u);
  EXPECT_TRUE(synack("192.0.2.10", 1025, 1).empty());
  ASSERT_EQ(control(0xCD142C68, thresholds({7, 7, 7, 7}), 0, &o), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142C68, thresholds({0, 0, 0, 0}), 0, &o), STATUS_SUCCESS);
  t = VpnSynThresholds();
  EXPECT_EQ(std::vector<uint32_t>({t.max_synack_retransmits, t.max_failed_connects, t.max_pending_entries,
                                   t.max_trusted_addresses}),
            std::vector<uint32_t>({4, 10, 32, 256}));
  // The interfaces' flags: protection ends with the last one.
  ASSERT_EQ(parameters(0, {}, 0x10), STATUS_SUCCESS);
  ASSERT_EQ(parameters(htonl(1), {}, 0x10), STATUS_SUCCESS);
  ASSERT_EQ(parameters(0, {}, 0), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->syn_protection, 1);
  ASSERT_TRUE(VpnSynAddTrustedAddress(ip("192.0.2.10")));
  ASSERT_EQ(parameters(htonl(1), {}, 0), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->syn_protection, 0);
  EXPECT_EQ(VpnSynTrustedCount(), 0u);
  // Off: a SYN with an acknowledgment passes the SYN check.
  EXPECT_EQ(receive({segment("192.0.2.12", 1025, "192.0.2.1", 80, SYN, 1, 1)}).size(), 1u);
}

// ---- tunnels ------------------------------------------------------------------

struct Endpoint {
  const char* peer;
  const char* own;
  const char* network;
  const char* mask;
  uint16_t mode = 0, ah = 0, esp = 0, ipip = 0;
  uint32_t ah_spi = 0, esp_spi = 0;
  uint16_t identifier = 0;
};

std::vector<uint8_t> tunnel_record(uint32_t id, uint32_t set, const Endpoint& e0, const Endpoint& e1,
                                   uint16_t kind = 0) {
  std::vector<uint8_t> b(VPN_TUNNEL_RECORD_BYTES, 0);
  memcpy(b.data() + 8, &id, 4);
  memcpy(b.data() + 20, &set, 4);
  memcpy(b.data() + 24, &kind, 2);
  for (int i = 0; i < 2; i++) {
    const Endpoint& e = i == 0 ? e0 : e1;
    uint8_t* p = b.data() + 28 + 44 * i;
    uint32_t v[4] = {ip(e.peer), ip(e.own), ip(e.network), ip(e.mask)};
    memcpy(p, v, 16);
    uint16_t m[4] = {e.mode, e.ah, e.esp, e.ipip};
    memcpy(p + 16, m, 8);
    memcpy(p + 32, &e.ah_spi, 4);
    memcpy(p + 36, &e.esp_spi, 4);
    memcpy(p + 40, &e.identifier, 2);
  }
  return b;
}

// The two ends of a tunnel between 192.0.2.0/24 behind this host
// (198.51.100.1) and `far` behind 198.51.100.2.
Endpoint near_end(uint16_t mode = 0) {
  return {"198.51.100.2", "198.51.100.1", "192.0.2.0", "255.255.255.0", mode, 0, 0, 0, 0, 0, 0x1111};
}
Endpoint far_end(const char* network = "203.0.113.0", const char* mask = "255.255.255.0") {
  return {"198.51.100.1", "198.51.100.2", network, mask, 0, 0, 0, 0, 0, 0, 0x2222};
}

// An ESP datagram (SPI, sequence, 16 bytes) between two gateways.
Frame esp(const char* source, const char* destination, uint32_t spi) {
  Frame f = ip_frame(source, destination, 50, 24);
  PutNetUShort(f.data() + 34, static_cast<uint16_t>(spi >> 16));
  PutNetUShort(f.data() + 36, static_cast<uint16_t>(spi));
  return Frame(f.begin() + 14, f.end());
}

// An implicit tunnel: IP-in-IP with identifier 0 around `inner`.
Frame ipip(const char* source, const char* destination, const Frame& inner, uint16_t identifier = 0) {
  Frame f = ip_frame(source, destination, 94, 8 + inner.size());
  uint8_t* e = f.data() + 34;
  memset(e, 0, 8);
  e[1] = 2;
  PutNetUShort(e + 2, identifier);
  memcpy(e + 8, inner.data(), inner.size());
  return Frame(f.begin() + 14, f.end());
}

Frame tcp_datagram(const char* source, const char* destination, uint16_t sport, uint16_t dport) {
  Frame f = ports(ip_frame(source, destination, 6, 20), sport, dport);
  return Frame(f.begin() + 14, f.end());
}

class Tunnels : public Filters {
 protected:
  void SetUp() override {
    Filters::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(io_call(VpnMac->device, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  }
  void TearDown() override {
    VpnTunnelDbDeleteAll();
    VpnPurgeReadIoQueue();
    ndis_clock_advance(12000);  // datagrams parked for routing expire
    Filters::TearDown();
  }
  NTSTATUS add_tunnel(const std::vector<uint8_t>& record) {
    std::vector<uint8_t> out;
    return control(0xCD142C2C, record, 0, &out);
  }
  NTSTATUS code(uint32_t c, std::vector<uint8_t> in = {}) {
    std::vector<uint8_t> out;
    return control(c, in, 0, &out);
  }
  NTSTATUS read(uint32_t room, Frame* got) {
    got->assign(room, 0);
    uint32_t info = 0;
    NTSTATUS s = io_call(VpnMac->device, IRP_MJ_READ, 0, nullptr, 0, got->data(), room, &info);
    got->resize(info);
    return s;
  }
  NTSTATUS write(const char* interface_address, uint32_t id, const Frame& datagram, uint32_t* info = nullptr) {
    std::vector<uint8_t> b(16, 0);
    uint32_t a = ip(interface_address);
    memcpy(b.data() + 4, &a, 4);
    memcpy(b.data() + 8, &id, 4);
    b.insert(b.end(), datagram.begin(), datagram.end());
    uint32_t n = 0;
    NTSTATUS s = io_call(VpnMac->device, IRP_MJ_WRITE, 0, b.data(), static_cast<uint32_t>(b.size()), nullptr, 0, &n);
    if (info != nullptr) *info = n;
    return s;
  }
  // Indicates datagrams on interface `i` and waits until they were judged:
  // a datagram for the interface behind them reaches its upper protocol.
  std::vector<VpnLogEvent> arrive(size_t i, const std::vector<Frame>& datagrams) {
    FakeProtocol* upper = i == 0 ? upper0_ : upper1_;
    size_t before = upper->received().size();
    for (const Frame& d : datagrams) {
      Frame f(14, 0);
      f[6] = 0x02;
      f[12] = 0x08;
      f.insert(f.end(), d.begin(), d.end());
      real(i).indicate(f);
    }
    Frame barrier = ports(ip_frame(i == 0 ? "192.0.2.77" : "198.51.100.77", i == 0 ? "192.0.2.1" : "198.51.100.1", 17, 8),
                          7777, 7777);
    real(i).indicate(barrier);
    real(i).receive_complete();
    EXPECT_TRUE(testing::eventually([&] {
      std::vector<Frame> up = upper->received();
      return up.size() > before && up.back() == barrier;
    }));
    passed_ = upper->received().size() - before - 1;
    return read_events(VpnMac->device);
  }
  bool read_event_set() { return KeWaitForSingleObject(VpnMac->read_event, 0); }
  uint32_t found_id(const char* source, const char* destination) {
    Frame d = datagram(source, destination, 17, 53, 8);
    int which = -1;
    NdisAcquireSpinLock(&VpnMac->filter_lock);
    VpnTunnelEntry* t = vpn_find_tunnel_for_ip(d.data(), static_cast<UINT>(d.size()), &which);
    uint32_t id = t != nullptr ? t->id : 0;
    NdisReleaseSpinLock(&VpnMac->filter_lock);
    return id;
  }
};

TEST_F(Tunnels, RecordsAreCheckedAndAnAddReplaces) {
  Endpoint ah_esp = near_end(48), ah_esp_far = far_end();
  ah_esp.ah = ah_esp_far.ah = 2;
  ah_esp.esp = ah_esp_far.esp = 3;
  ah_esp_far.mode = 48;
  struct Case {
    const char* what;
    std::function<void(Endpoint&, Endpoint&)> change;
    uint16_t kind;
    NTSTATUS want;
  } cases[] = {
      {"IP-in-IP", [](Endpoint&, Endpoint&) {}, 0, STATUS_SUCCESS},
      {"AH and ESP 2/3", [&](Endpoint& a, Endpoint& b) { a = ah_esp, b = ah_esp_far; }, 1, STATUS_SUCCESS},
      {"ESP transform 2", [&](Endpoint& a, Endpoint& b) { a = ah_esp, b = ah_esp_far, b.esp = 2; }, 0,
       STATUS_UNSUCCESSFUL},
      {"modes 16 and 32", [](Endpoint& a, Endpoint& b) { a.mode = 16, a.ah = 1, b.mode = 32, b.esp = 1; }, 0,
       STATUS_UNSUCCESSFUL},
      {"mode 3 with transform 2", [](Endpoint& a, Endpoint& b) { a.mode = b.mode = 3, a.ipip = b.ipip = 2; }, 0,
       STATUS_SUCCESS},
      {"mode 1 with transform 0", [](Endpoint& a, Endpoint& b) { a.mode = b.mode = 1; }, 0, STATUS_UNSUCCESSFUL},
      {"kind 1 with IP-in-IP", [](Endpoint&, Endpoint&) {}, 1, STATUS_UNSUCCESSFUL},
      {"kind 2", [&](Endpoint& a, Endpoint& b) { a = ah_esp, b = ah_esp_far; }, 2, STATUS_UNSUCCESSFUL},
      {"mask 255.255.0.255", [](Endpoint&, Endpoint& b) { b.mask = "255.255.0.255"; }, 0, STATUS_UNSUCCESSFUL},
      {"mask /0", [](Endpoint&, Endpoint& b) { b.network = b.mask = "0.0.0.0"; }, 0, STATUS_SUCCESS},
      {"own gateway 0", [](Endpoint& a, Endpoint&) { a.own = "0.0.0.0"; }, 0, STATUS_UNSUCCESSFUL},
      {"peer gateway all ones", [](Endpoint&, Endpoint& b) { b.peer = "255.255.255.255"; }, 0, STATUS_UNSUCCESSFUL},
  };
  uint32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Endpoint a = near_end(), b = far_end();
    c.change(a, b);
    EXPECT_EQ(add_tunnel(tunnel_record(++id, 0, a, b, c.kind)), c.want);
  }
  EXPECT_EQ(VpnTunnelDbCount(), 4u);
  ASSERT_EQ(code(0xCD142C34), STATUS_SUCCESS);
  EXPECT_EQ(VpnTunnelDbCount(), 0u);

  // An add with the id of a tunnel replaces it.
  ASSERT_EQ(add_tunnel(tunnel_record(7, 0, near_end(), far_end())), STATUS_SUCCESS);
  EXPECT_EQ(found_id("192.0.2.10", "203.0.113.10"), 7u);
  ASSERT_EQ(add_tunnel(tunnel_record(7, 0, near_end(), far_end("10.9.0.0", "255.255.0.0"))), STATUS_SUCCESS);
  EXPECT_EQ(VpnTunnelDbCount(), 1u);
  EXPECT_EQ(found_id("192.0.2.10", "203.0.113.10"), 0u);
  EXPECT_EQ(found_id("192.0.2.10", "10.9.1.1"), 7u);
  // A refused record still removed the tunnel of its id.
  Endpoint bad = far_end();
  bad.mask = "255.0.255.0";
  EXPECT_EQ(add_tunnel(tunnel_record(7, 0, near_end(), bad)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(VpnTunnelDbCount(), 0u);
  // Lengths, and deleting an unknown id.
  std::vector<uint8_t> out;
  EXPECT_EQ(control(0xCD142C2C, std::vector<uint8_t>(115, 0), 0, &out), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(code(0xCD142C30, {1, 2, 3}), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(code(0xCD142C30, {0x99, 0, 0, 0}), STATUS_SUCCESS);
  ASSERT_EQ(add_tunnel(tunnel_record(7, 0, near_end(), far_end())), STATUS_SUCCESS);
  EXPECT_EQ(code(0xCD142C30, {7, 0, 0, 0}), STATUS_SUCCESS);
  EXPECT_EQ(VpnTunnelDbCount(), 0u);
  // The interface status reports the count.
  ASSERT_EQ(add_tunnel(tunnel_record(8, 0, near_end(), far_end())), STATUS_SUCCESS);
  ASSERT_EQ(control(0xCD142004, {0, 0, 0, 0}, 144, &out), STATUS_SUCCESS);
  EXPECT_EQ(out[136], 1);
}

TEST_F(Tunnels, TheLongestPrefixesWinAndOnlyForAHostGateway) {
  ASSERT_EQ(add_tunnel(tunnel_record(1, 0, near_end(), far_end("203.0.0.0", "255.255.0.0"))), STATUS_SUCCESS);
  ASSERT_EQ(add_tunnel(tunnel_record(2, 0, near_end(), far_end("203.0.113.0", "255.255.255.0"))), STATUS_SUCCESS);
  Endpoint wide = near_end();
  wide.network = wide.mask = "0.0.0.0";
  ASSERT_EQ(add_tunnel(tunnel_record(3, 0, wide, far_end("203.0.113.0", "255.255.255.0"))), STATUS_SUCCESS);
  EXPECT_EQ(found_id("192.0.2.10", "203.0.113.10"), 2u);
  EXPECT_EQ(found_id("192.0.2.10", "203.0.5.5"), 1u);
  EXPECT_EQ(found_id("10.0.0.1", "203.0.113.10"), 3u);  // only the /0 near end holds it
  EXPECT_EQ(found_id("203.0.113.10", "192.0.2.10"), 0u);  // its near end is not this host's
  // A tunnel's filter set must pass the datagram (set 9 is empty).
  ASSERT_EQ(add_tunnel(tunnel_record(2, 9, near_end(), far_end("203.0.113.0", "255.255.255.0"))), STATUS_SUCCESS);
  EXPECT_EQ(found_id("192.0.2.10", "203.0.113.10"), 3u);
  ASSERT_EQ(code(0xCD142C30, {3, 0, 0, 0}), STATUS_SUCCESS);
  EXPECT_EQ(found_id("192.0.2.10", "203.0.113.10"), 1u);
  // By endpoints, in either order, and by identifier.
  NdisAcquireSpinLock(&VpnMac->filter_lock);
  EXPECT_NE(vpn_find_tunnel_for_endpoints(ip("198.51.100.2"), ip("198.51.100.1")), nullptr);
  EXPECT_NE(vpn_find_tunnel_for_endpoints(ip("198.51.100.1"), ip("198.51.100.2")), nullptr);
  EXPECT_EQ(vpn_find_tunnel_for_endpoints(ip("198.51.100.1"), ip("198.51.100.3")), nullptr);
  Frame wrapped = ipip("198.51.100.2", "198.51.100.1", datagram("203.0.113.10", "192.0.2.10", 17, 53, 8), 0x1111);
  int which = -1;
  EXPECT_NE(vpn_find_tunnel_for_vpn(wrapped.data(), static_cast<UINT>(wrapped.size()), &which), nullptr);
  EXPECT_EQ(which, 0);
  Frame other = ipip("198.51.100.2", "198.51.100.1", datagram("203.0.113.10", "192.0.2.10", 17, 53, 8), 0x2222);
  EXPECT_EQ(vpn_find_tunnel_for_vpn(other.data(), static_cast<UINT>(other.size()), &which), nullptr);
  NdisReleaseSpinLock(&VpnMac->filter_lock);
}

TEST_F(Tunnels, ReceivedPacketsAreSortedForTheDaemon) {
  ASSERT_EQ(add_tunnel(tunnel_record(0x11, 0x20005, near_end(), far_end())), STATUS_SUCCESS);
  Endpoint e0 = near_end(32), e1 = far_end("10.2.0.0", "255.255.0.0");
  e0.network = "10.1.0.0";
  e0.mask = "255.255.0.0";
  e1.mode = 32;
  e0.esp = e1.esp = 1;
  e0.esp_spi = 0x100;
  e1.esp_spi = 0x200;
  ASSERT_EQ(add_tunnel(tunnel_record(0x22, 0, e0, e1)), STATUS_SUCCESS);
  ASSERT_EQ(Rule{.set = 5}.bytes().size(), 40u);
  ASSERT_EQ(add(Rule{.set = 5}), STATUS_SUCCESS);
  ASSERT_EQ(flags(0x8), STATUS_SUCCESS);

  // Tunnels off: encapsulated packets are refused with event 10 and ICMP
  // protocol unreachable, which rises as a route token and leaves after it.
  std::vector<uint8_t> icmp_on(40, 0), out;
  icmp_on[3] = 1;
  icmp_on[32] = 0x8;
  ASSERT_EQ(control(0xCD142C08, icmp_on, 0, &out), STATUS_SUCCESS);
  size_t tokens = upper0_->received().size();
  std::vector<VpnLogEvent> got = arrive(1, {esp("198.51.100.2", "198.51.100.1", 0x100)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{10, 2, ip("198.51.100.2"), ip("198.51.100.1")}));
  EXPECT_EQ(VpnReadQueueLength(), 0u);
  ASSERT_TRUE(upper0_->wait_received(tokens + 1));
  size_t sent = real(1).sent().size();
  EXPECT_EQ(upper1_->send(routed(upper0_->received()[tokens], 0x0A, 0x0C)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(real(1).sent().size(), sent + 1);
  Frame icmp = real(1).sent()[sent];
  EXPECT_EQ(icmp[14 + 9], 1);
  EXPECT_EQ(icmp[14 + 20], 3);
  EXPECT_EQ(icmp[14 + 21], 2);
  EXPECT_EQ(memcmp(icmp.data() + 14 + 16, icmp.data() + 14 + 28 + 12, 4), 0);  // back to the offender's source

  ASSERT_EQ(code(0xCD142C24), STATUS_SUCCESS);
  Frame read_back;
  EXPECT_EQ(read(2048, &read_back), STATUS_SUCCESS);
  EXPECT_TRUE(read_back.empty());
  EXPECT_FALSE(read_event_set());
  Frame plain = datagram("192.0.2.10", "203.0.113.10", 17, 53, 1480);
  EXPECT_TRUE(arrive(0, {plain}).empty());
  EXPECT_EQ(passed_, 0u);
  ASSERT_EQ(VpnReadQueueLength(), 1u);
  EXPECT_TRUE(read_event_set());
  // A reader whose buffer is too small leaves the record first.
  EXPECT_EQ(read(100, &read_back), STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_TRUE(read_back.empty());
  EXPECT_TRUE(read_event_set());
  ASSERT_EQ(read(2048, &read_back), STATUS_SUCCESS);
  ASSERT_EQ(read_back.size(), 1516u);
  uint32_t header[4];
  memcpy(header, read_back.data(), 16);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], ip("192.0.2.1"));
  EXPECT_EQ(header[2], 0x11u);
  EXPECT_EQ(header[3], 0x20005u);
  EXPECT_EQ(Frame(read_back.begin() + 16, read_back.end()), plain);
  EXPECT_FALSE(read_event_set());

  // ESP for this gateway: queued with its tunnel, dropped silently without.
  got = arrive(1, {esp("198.51.100.2", "198.51.100.1", 0x100), esp("198.51.100.2", "198.51.100.1", 0x999)});
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(read(2048, &read_back), STATUS_SUCCESS);
  ASSERT_EQ(read_back.size(), 16u + 44);
  memcpy(header, read_back.data(), 16);
  EXPECT_EQ(header[1], ip("198.51.100.1"));
  EXPECT_EQ(header[2], 0x22u);
  EXPECT_EQ(VpnReadQueueLength(), 0u);

  // Port 420 passing through is dropped whatever the tunnels say; a plain
  // segment from a remote protected network should have come wrapped.
  got = arrive(0, {tcp_datagram("192.0.2.10", "203.0.113.10", 420, 80),
                   tcp_datagram("192.0.2.10", "203.0.113.10", 1025, 420),
                   tcp_datagram("203.0.113.10", "192.0.2.1", 1025, 80)});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(passed_, 0u);
  EXPECT_EQ(VpnReadQueueLength(), 0u);
  ASSERT_EQ(code(0xCD142C28), STATUS_SUCCESS);
  arrive(0, {tcp_datagram("203.0.113.10", "192.0.2.1", 1025, 80)});
  EXPECT_EQ(passed_, 1u);
  ASSERT_EQ(code(0xCD142C24), STATUS_SUCCESS);

  // Encapsulated packets of no tunnel passing through: event 2.
  got = arrive(1, {esp("198.51.100.9", "192.0.2.10", 0x100)});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{2, 2, ip("198.51.100.9"), ip("192.0.2.10")}));
}

TEST_F(Tunnels, DaemonRecordsAreCheckedBeforeTheyAreSentOrDelivered) {
  ASSERT_EQ(add_tunnel(tunnel_record(1, 0, near_end(), far_end())), STATUS_SUCCESS);
  ASSERT_EQ(add_tunnel(tunnel_record(2, 9, near_end(), far_end("10.9.0.0", "255.255.0.0"))), STATUS_SUCCESS);
  uint32_t info = 0;
  // Too short for a datagram, or a datagram longer than what was written.
  EXPECT_EQ(write("198.51.100.1", 1, Frame(10, 0x45), &info), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(info, 26u);
  Frame cut = datagram("203.0.113.10", "192.0.2.10", 17, 53, 40);
  cut.resize(40);
  EXPECT_EQ(write("198.51.100.1", 1, cut), STATUS_INVALID_PARAMETER);
  // An unknown interface address, ESP for this gateway, an unknown id.
  Frame inner = datagram("203.0.113.10", "192.0.2.10", 17, 53, 40);
  EXPECT_EQ(write("198.51.100.9", 1, inner, &info), STATUS_SUCCESS);
  EXPECT_EQ(info, 16u + 60);
  EXPECT_EQ(write("198.51.100.1", 1, esp("198.51.100.2", "198.51.100.1", 5)), STATUS_SUCCESS);
  EXPECT_EQ(write("198.51.100.1", 77, inner), STATUS_SUCCESS);
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
  EXPECT_TRUE(read_events(VpnMac->device).empty());
  // ESP to the peer gateway and an opened datagram are routed out.
  EXPECT_EQ(write("198.51.100.1", 1, esp("198.51.100.1", "198.51.100.2", 5)), STATUS_SUCCESS);
  EXPECT_EQ(write("198.51.100.1", 1, inner), STATUS_SUCCESS);
  EXPECT_EQ(VpnForwardQueueLength(), 2u);
  // Refused by the tunnel's set (9 is empty), or not between its networks:
  // the filter record, then event 9 with the two gateways.
  Frame into9 = datagram("10.9.0.5", "192.0.2.10", 17, 53, 40);
  Frame outsider = datagram("198.51.100.99", "192.0.2.10", 17, 53, 40);
  Frame backwards = datagram("192.0.2.10", "203.0.113.10", 17, 53, 40);
  for (auto [id, d] : {std::pair{2u, into9}, std::pair{1u, outsider}, std::pair{1u, backwards}}) {
    EXPECT_EQ(write("198.51.100.1", id, d), STATUS_SUCCESS);
    std::vector<VpnLogEvent> got = read_events(VpnMac->device);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GE(got[0].code, 4u);
    EXPECT_LE(got[0].code, 8u);
    EXPECT_EQ(words(got[1]), (std::vector<uint32_t>{9, 2, ip("198.51.100.1"), ip("198.51.100.2")}));
  }
  EXPECT_EQ(VpnForwardQueueLength(), 2u);
}

TEST_F(Tunnels, Port420TravelsInImplicitTunnelsBetweenPeerGateways) {
  ASSERT_EQ(add_tunnel(tunnel_record(1, 0, near_end(), far_end())), STATUS_SUCCESS);
  ASSERT_EQ(code(0xCD142C24), STATUS_SUCCESS);
  Frame segment = tcp_datagram("198.51.100.1", "198.51.100.2", 420, 1025);
  Frame f(14, 0);
  f[12] = 0x08;
  f.insert(f.end(), segment.begin(), segment.end());
  // Outside gateway mode the segment is dropped.
  size_t sent = real(1).sent().size();
  EXPECT_EQ(upper1_->send(f), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(real(1).sent().size(), sent);
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
  // In gateway mode it leaves wrapped, 28 bytes longer, with its own addresses.
  ASSERT_EQ(code(0xCD142C00), STATUS_SUCCESS);
  size_t tokens = upper0_->received().size();
  EXPECT_EQ(upper1_->send(f), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(VpnForwardQueueLength(), 1u);
  ASSERT_TRUE(upper0_->wait_received(tokens + 1));
  EXPECT_EQ(upper1_->send(routed(upper0_->received()[tokens], 0x0A, 0x0C)), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(real(1).sent().size(), sent + 1);
  Frame out = real(1).sent()[sent];
  ASSERT_EQ(out.size(), 14 + 28 + segment.size());
  const uint8_t* h = out.data() + 14;
  EXPECT_EQ(h[9], 94);
  EXPECT_EQ(GetNetUShort(h + 2), 28 + segment.size());
  EXPECT_EQ(VpnComputeChecksum(h, 20), 0);
  EXPECT_EQ(memcmp(h + 12, segment.data() + 12, 8), 0);
  EXPECT_EQ(memcmp(h + 20, "\x00\x02\x00\x00\x00\x00\x00\x00", 8), 0);
  EXPECT_EQ(Frame(out.begin() + 42, out.end()), segment);
  EXPECT_EQ(iface(1)->stats.tunnel_packets_sent, 1u);

  // Received: only from a peer gateway, with the outer addresses inside, to 420.
  struct Case {
    const char* what;
    const char* outer_source;
    const char* inner_source;
    uint16_t port;
    bool delivered;
  } cases[] = {
      {"peer to 420", "198.51.100.2", "198.51.100.2", 420, true},
      {"no peer", "198.51.100.66", "198.51.100.66", 420, false},
      {"other inner source", "198.51.100.2", "198.51.100.99", 420, false},
      {"port 23", "198.51.100.2", "198.51.100.2", 23, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Frame inner = tcp_datagram(c.inner_source, "198.51.100.1", 1025, c.port);
    size_t before = upper1_->received().size();
    std::vector<VpnLogEvent> got = arrive(1, {ipip(c.outer_source, "198.51.100.1", inner)});
    if (c.delivered) {
      EXPECT_TRUE(got.empty());
      ASSERT_EQ(passed_, 1u);
      Frame up = upper1_->received()[before];
      EXPECT_EQ(Frame(up.begin() + 14, up.end()), inner);
    } else {
      EXPECT_EQ(passed_, 0u);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(words(got[0]), (std::vector<uint32_t>{0, 2, ip(c.outer_source), ip("198.51.100.1")}));
    }
  }
  // Outside gateway mode nothing is opened, silently.
  std::vector<uint8_t> peer = {198, 51, 100, 2};
  ASSERT_EQ(code(0xCD142C04, peer), STATUS_SUCCESS);
  EXPECT_TRUE(arrive(1, {ipip("198.51.100.2", "198.51.100.1", tcp_datagram("198.51.100.2", "198.51.100.1", 1, 420))})
                  .empty());
  EXPECT_EQ(passed_, 0u);
}

TEST_F(Tunnels, ModesReadQueueAndItsMaintenanceCodes) {
  // Client mode keeps its first peer; gateway mode ends it.
  EXPECT_EQ(code(0xCD142C04, {1, 2}), STATUS_INFO_LENGTH_MISMATCH);
  ASSERT_EQ(code(0xCD142C04, {10, 0, 0, 1}), STATUS_SUCCESS);
  ASSERT_EQ(code(0xCD142C04, {10, 0, 0, 2}), STATUS_SUCCESS);
  EXPECT_EQ(VpnMac->client_peer, ip("10.0.0.1"));
  EXPECT_TRUE(VpnMac->client_mode);
  ASSERT_EQ(code(0xCD142C00), STATUS_SUCCESS);
  EXPECT_TRUE(VpnMac->gateway_mode);
  EXPECT_FALSE(VpnMac->client_mode);

  uint32_t header[4] = {0, 1, 2, 3};
  uint8_t data[4] = {9, 8, 7, 6};
  EXPECT_EQ(VpnQueueForRead(2, header, data, 4), NDIS_STATUS_NOT_SUPPORTED);
  ASSERT_EQ(VpnQueueForRead(1, header, data, 4), STATUS_SUCCESS);
  // Records survive the daemon closing and opening the device again.
  ASSERT_EQ(io_call(VpnMac->device, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(io_call(VpnMac->device, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr), STATUS_SUCCESS);
  Frame got;
  ASSERT_EQ(read(64, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, (Frame{0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 9, 8, 7, 6}));
  // A purge empties the queue and leaves the event set until a read.
  ASSERT_EQ(VpnQueueForRead(1, header, data, 4), STATUS_SUCCESS);
  ASSERT_EQ(code(0xCD142014), STATUS_SUCCESS);
  EXPECT_EQ(VpnReadQueueLength(), 0u);
  EXPECT_TRUE(read_event_set());
  ASSERT_EQ(read(64, &got), STATUS_SUCCESS);
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(read_event_set());
  // The queue is bounded.
  for (uint32_t i = 0; i < VPN_READ_QUEUE_MAX_RECORDS; i++) ASSERT_EQ(VpnQueueForRead(1, header, data, 4), STATUS_SUCCESS);
  EXPECT_EQ(VpnQueueForRead(1, header, data, 4), STATUS_INSUFFICIENT_RESOURCES);
  ASSERT_EQ(code(0xCD142014), STATUS_SUCCESS);
  // The write queue stays empty: its loop-back and purge succeed at once,
  // whatever size the 1 to 4 input bytes ask for.
  for (std::vector<uint8_t> in : {std::vector<uint8_t>{}, {0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}, {1, 2, 3, 4, 5}})
    EXPECT_EQ(code(0xCD142010, in), STATUS_SUCCESS);
  EXPECT_EQ(code(0xCD142018), STATUS_SUCCESS);
  EXPECT_EQ(VpnReadQueueLength(), 0u);

  // An implicit tunnel's outer length must fit its 16-bit field.
  Frame big = tcp_datagram("198.51.100.1", "198.51.100.2", 420, 420);
  big.resize(65535 - 28 + 1, 0);
  EXPECT_FALSE(VpnTunnelImplicitBuild(big.data(), static_cast<UINT>(big.size())));
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
  big.pop_back();
  EXPECT_TRUE(VpnTunnelImplicitBuild(big.data(), static_cast<UINT>(big.size())));
  EXPECT_EQ(VpnForwardQueueLength(), 1u);
}

TEST_F(Tunnels, SentAndPassingPacketsFollowTheModes) {
  ASSERT_EQ(add_tunnel(tunnel_record(1, 0, near_end(), far_end())), STATUS_SUCCESS);
  ASSERT_EQ(code(0xCD142C24), STATUS_SUCCESS);
  // The host's plain datagram into the far network goes to the daemon; the
  // host's own encapsulated packets are not sent.
  Frame plain = datagram("192.0.2.1", "203.0.113.10", 17, 53, 20);
  Frame f(14, 0);
  f[12] = 0x08;
  Frame link = f;
  f.insert(f.end(), plain.begin(), plain.end());
  size_t sent = real(0).sent().size(), sent1 = real(1).sent().size();
  EXPECT_EQ(upper0_->send(f), NDIS_STATUS_SUCCESS);
  Frame wrapped = esp("198.51.100.1", "198.51.100.2", 0x100);
  link.insert(link.end(), wrapped.begin(), wrapped.end());
  EXPECT_EQ(upper1_->send(link), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(real(0).sent().size(), sent);
  EXPECT_EQ(real(1).sent().size(), sent1);
  Frame got;
  ASSERT_EQ(read(2048, &got), STATUS_SUCCESS);
  ASSERT_EQ(got.size(), 16 + plain.size());
  uint32_t header[4];
  memcpy(header, got.data(), 16);
  EXPECT_EQ(header[1], ip("192.0.2.1"));
  EXPECT_EQ(header[2], 1u);
  EXPECT_EQ(Frame(got.begin() + 16, got.end()), plain);

  // IP-in-IP of no tunnel passing through: dropped silently outside client
  // mode; in client mode with the peer, forwarded when it is an implicit
  // tunnel's, else event 2.
  Frame implicit = ipip("198.51.100.2", "198.51.100.9", datagram("198.51.100.2", "198.51.100.9", 6, 420, 20));
  Frame other = ipip("198.51.100.2", "198.51.100.9", datagram("198.51.100.2", "198.51.100.9", 6, 420, 20), 5);
  EXPECT_TRUE(arrive(1, {implicit, other}).empty());
  EXPECT_EQ(VpnForwardQueueLength(), 0u);
  ASSERT_EQ(code(0xCD142C04, {198, 51, 100, 2}), STATUS_SUCCESS);
  std::vector<VpnLogEvent> events = arrive(1, {implicit, other});
  EXPECT_EQ(VpnForwardQueueLength(), 1u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, 2u);

  // In gateway mode, IP-in-IP of a tunnel for another address of this host
  // is sent on to the endpoint's own gateway.
  ASSERT_EQ(code(0xCD142C00), STATUS_SUCCESS);
  Frame to_inside = ipip("198.51.100.2", "192.0.2.1", datagram("203.0.113.10", "192.0.2.10", 17, 53, 8), 0x1111);
  EXPECT_TRUE(arrive(1, {to_inside}).empty());
  EXPECT_EQ(VpnReadQueueLength(), 0u);
  ASSERT_EQ(VpnForwardQueueLength(), 2u);
}

}  // namespace
}  // namespace ostrel::vpn
