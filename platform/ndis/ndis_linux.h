// The Linux binding of an intermediate NDIS driver: one virtual adapter per
// TAP=LOWER pair, in argument order.
//
//   Real adapter   LOWER, reached through a packet socket (with virtio
//                  headers: checksums left to finish are finished and GSO
//                  frames are cut to wire size before they are indicated)
//                  whose frames arrive in a receive ring shared with the
//                  kernel, read without a system call while frames wait.
//                  With several processors LOWER gets several such sockets
//                  (one per processor pair, up to four) in a fanout group
//                  by flow, each with its ring, all read by one reader;
//                  where the kernel refuses the group (the refusal can be
//                  armed with platform_fail_next("packet_fanout", ...)),
//                  one socket and ring as before. A run of frames ends in the driver's receive-complete,
//                  which hands the processor to its receive thread and
//                  back; when the ring runs empty under a flood the
//                  reader looks again for a few microseconds first, so
//                  runs stay long, while a lone frame ends its run at once.
//                  Each frame is indicated whole (the look-ahead is the
//                  frame); when the protocol's receive packets are all
//                  out, the reader waits for some to come back with the
//                  frame left in the ring (the kernel drops what no longer
//                  fits there) instead of having it refused. The reader
//                  runs in the round-robin real-time class at its lowest
//                  priority where allowed (else nice -10), so no ordinary
//                  thread takes its processor while frames wait; the TAP's
//                  writers run at a raised ordinary priority (nice -10)
//                  where allowed, in the batch class where the reader may
//                  not be real-time (a writer woken does not take the
//                  processor from an ordinary reader). Requests are
//                  answered from the interface.
//                  Adapters are named "\Device\LOWER" under the MAC
//                  "LinuxNic".
//   Upper protocol the host stack behind the TAP: frames it writes into the
//                  TAP are sent through the virtual adapter; indications are
//                  written to the TAP with the TAP's own hardware address as
//                  destination by one of a few writer threads chosen by
//                  flow (a flow keeps its writer while any frame of it
//                  waits there, so its order holds, and then may move to
//                  the writer with the least waiting), each
//                  on a queue of its own when the TAP has several (made
//                  with multi_queue, or made by the binding); the frames
//                  of a run of indications are handed to the writers
//                  together at the end of the driver's run (its
//                  receive-complete), or a writer's full batch sooner,
//                  and a writer is woken then, not for each frame; it hands
//                  the frames waiting for it to the TAP as many writes in
//                  one system call (io_uring) where it can.
//                  At open it asks media in use, look-ahead, frame size
//                  and current address. Frames the host stack sends into a
//                  TAP of several queues are steered to its first queue
//                  (one thread reads them all), so the TAP does not work out
//                  the flow of each frame written to it.
//
// Linux is set up so that no frame reaches the host stack around the
// driver: LOWER holds no IPv4 address (else start refuses), loses IPv6, GRO
// and LRO, and an nftables ingress chain drops everything on it (the packet
// socket sees frames before that hook; the chain stays after exit, and the
// next start replaces both ostrel_vpn tables whole). The TAP
// (attached when it exists, else created) takes LOWER's hardware address
// and MTU, loses IPv6, gets arp_notify, and is taken down and up once bound
// so the host announces its addresses. Forwarding is on for route tokens, but
// an nftables forward chain accepts only echo requests from 127.0.0.1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ndis/ndis.h"

namespace ostrel {

struct LinuxPair {
  std::string tap;
  std::string lower;
};

// One read of a packet socket with virtio headers (the header, then the
// frame) as wire-size frames with finished checksums: a GSO TCP/IPv4 frame
// is cut into segments, a frame whose checksum was left to finish gets it.
// False (no frames) for a short read or a kind of GSO not carried.
bool ndis_linux_finish_frame(const uint8_t* data, size_t length, std::vector<std::vector<uint8_t>>* frames);

// Finishes a read that needs no cutting (no GSO) where it lies: the
// checksum the kernel left open is filled in. Returns the frame's length
// (it starts after the virtio header), or 0 when the read must go through
// ndis_linux_finish_frame.
size_t ndis_linux_finish_in_place(uint8_t* data, size_t length);

// Parses "TAP=LOWER" arguments; false with a message on a bad one.
bool linux_parse_pairs(int argc, char** argv, std::vector<LinuxPair>* pairs, std::string* error);

class LinuxBinding {
 public:
  LinuxBinding() = default;
  ~LinuxBinding();
  LinuxBinding(const LinuxBinding&) = delete;
  LinuxBinding& operator=(const LinuxBinding&) = delete;

  // Sets Linux up and registers the real adapters; false with a message.
  bool start(const std::vector<LinuxPair>& pairs, std::string* error);
  // Adds one virtual adapter per pair to the MAC `virtual_mac` (bound to
  // "\Device\LOWER"), opens each from its TAP, then announces the TAPs.
  bool bind(const std::string& virtual_mac, std::string* error);
  // Closes the upper opens, stops the threads and releases the sockets.
  void stop();

  // What the packet sockets of one lower interface have counted since they
  // opened: the frames that came to them and those their receive rings had
  // no room for (the kernel drops those before any copy). Read before stop.
  struct RingCount {
    std::string lower;
    uint64_t frames = 0;
    uint64_t dropped = 0;
  };
  std::vector<RingCount> ring_counts();

  struct Nic;
  struct Tap;

 private:
  std::vector<Nic*> nics_;
  std::vector<Tap*> taps_;
  NDIS_HANDLE mac_ = nullptr;
  NDIS_HANDLE protocol_ = nullptr;
};

}  // namespace ostrel
