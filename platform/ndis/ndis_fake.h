// In-process NDIS peers for tests of an intermediate driver:
//
//   FakeAdapter  a real adapter under a MAC named "FakeMac": its medium,
//                look-ahead size, transfers (immediate, pending, or failing),
//                sends (completed at once or held), requests (answers per
//                identifier, immediate or pending), resets and status
//                indications are scripted by the test; every frame the
//                driver sends is recorded.
//   FakeProtocol an upper protocol named "FakeIp" that opens a driver's
//                virtual adapter, sends frames through it and records what
//                the driver indicates and completes.
//
// Timers of the code under test run on the manual clock: call
// ndis_clock_manual() first and move time with ndis_clock_advance.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ndis/ndis.h"

namespace ostrel {

using Frame = std::vector<unsigned char>;

class FakeAdapter {
 public:
  // Registers adapter `name` (and the "FakeMac" MAC on first use).
  FakeAdapter(const std::string& name, NDIS_MEDIUM medium);
  ~FakeAdapter();
  FakeAdapter(const FakeAdapter&) = delete;
  FakeAdapter& operator=(const FakeAdapter&) = delete;

  // ---- script --------------------------------------------------------------
  UINT header_size = 14;         // MAC header size of indicated frames
  UINT lookahead = 1514;         // most look-ahead bytes per indication
  bool open_pends = false;       // the open completes from complete_open()
  NDIS_STATUS transfer_status = NDIS_STATUS_SUCCESS;  // or PENDING: complete_transfers()
  NDIS_STATUS send_status = NDIS_STATUS_SUCCESS;      // or PENDING: complete_sends()
  NDIS_STATUS reset_status = NDIS_STATUS_SUCCESS;     // or PENDING: complete_reset()
  bool close_pends = false;                           // the close completes from complete_close()
  bool requests_pend = false;                         // complete_requests()
  std::map<uint32_t, uint32_t> answers;               // OID -> first u32 of the answer
  // Frames may be held where they lie (NDIS_RECEIVE_HOLD): each indicated
  // frame stays in memory of the adapter's until its holds end, when its
  // bytes are overwritten (a holder reading it after letting go reads
  // garbage).
  bool holds = false;

  // ---- actions ---------------------------------------------------------------
  // Indicates one frame (header_size bytes of header, then up to lookahead
  // bytes), without the receive-complete; returns the protocol's status.
  NDIS_STATUS indicate(const Frame& frame);
  void receive_complete();
  void complete_open(NDIS_STATUS status);
  void complete_transfers(NDIS_STATUS status);
  void complete_sends(NDIS_STATUS status);
  void complete_requests(NDIS_STATUS status);
  void complete_reset(NDIS_STATUS status);
  void complete_close(NDIS_STATUS status);
  void indicate_status(NDIS_STATUS status, void* buffer, UINT size);

  // ---- record ---------------------------------------------------------------------
  std::vector<Frame> sent();  // every frame handed to the adapter, in order
  size_t held_sends();        // sends not yet completed
  // Drops the frames recorded so far, so a long run keeps no history.
  void forget();
  // Holds on indicated frames not yet released.
  size_t held() const { return held_frames_.load(); }
  int resets = 0;
  int opens = 0;
  int closes = 0;
  bool is_open() const { return open_ != nullptr; }

  const std::string& name() const { return name_; }
  NDIS_MEDIUM medium() const { return medium_; }

  // MAC handlers (internal).
  static NDIS_STATUS Open(NDIS_STATUS*, NDIS_HANDLE*, UINT*, NDIS_MEDIUM*, UINT, NDIS_HANDLE, NDIS_HANDLE, UINT, void*);
  static NDIS_STATUS Close(NDIS_HANDLE);
  static NDIS_STATUS Send(NDIS_HANDLE, NDIS_PACKET*);
  static NDIS_STATUS Transfer(NDIS_HANDLE, NDIS_HANDLE, UINT, UINT, NDIS_PACKET*, UINT*);
  static NDIS_STATUS Reset(NDIS_HANDLE);
  static NDIS_STATUS Request(NDIS_HANDLE, NDIS_REQUEST*);
  static NDIS_RECEIVE_HOLD* Hold(NDIS_HANDLE, NDIS_HANDLE);

 private:
  std::string name_;
  NDIS_MEDIUM medium_;
  NDIS_HANDLE adapter_ = nullptr;
  NDIS_HANDLE open_ = nullptr;
  NDIS_HANDLE closing_ = nullptr;
  std::mutex lock_;
  std::vector<Frame> sent_;
  std::deque<NDIS_PACKET*> held_;
  struct PendingTransfer {
    Frame frame;
    UINT offset, count;
    NDIS_PACKET* packet;
  };
  std::deque<PendingTransfer> transfers_;
  std::deque<NDIS_REQUEST*> requests_;
  const Frame* current_ = nullptr;  // frame being indicated
  // Indicated frames that may be held; freed once no hold is left, at the
  // next indication or receive-complete of the test's thread.
  struct HeldFrame {
    NDIS_RECEIVE_HOLD hold;  // first: a hold is its frame
    Frame frame;
    std::atomic<uint32_t> refs{0};
    FakeAdapter* owner = nullptr;
  };
  static void release(NDIS_RECEIVE_HOLD* hold);
  void sweep();
  std::deque<HeldFrame*> frames_;
  HeldFrame* indicating_ = nullptr;
  std::atomic<size_t> held_frames_{0};
};

class FakeProtocol {
 public:
  FakeProtocol();
  ~FakeProtocol();
  FakeProtocol(const FakeProtocol&) = delete;
  FakeProtocol& operator=(const FakeProtocol&) = delete;

  // Opens the adapter `name` offering `media`; the status. After PENDING,
  // open_completed tells whether (and how) the open completed.
  NDIS_STATUS open(const std::string& name, std::vector<NDIS_MEDIUM> media = {NdisMedium802_3});
  bool open_completed(NDIS_STATUS* status);
  NDIS_STATUS close();
  UINT selected_medium = 0;
  NDIS_HANDLE binding() const { return binding_; }

  // Sends a frame, split into buffers of at most `piece` bytes.
  NDIS_STATUS send(const Frame& frame, UINT piece = 0);
  // The same in two steps, so a test can arm failures between them.
  NDIS_PACKET* make_packet(const Frame& frame, UINT piece = 0);
  NDIS_STATUS send_packet(NDIS_PACKET* packet);
  NDIS_STATUS request(uint32_t type, uint32_t oid, uint32_t* value);
  NDIS_STATUS reset();

  // Counts indicated frames without keeping them (for measurements).
  std::atomic<bool> count_only{false};
  uint64_t received_count() const { return received_count_.load(); }

  // What the driver gave this protocol (waits up to 5 s for n).
  bool wait_received(size_t n);
  std::vector<Frame> received();
  int receive_completes();
  std::vector<std::pair<NDIS_PACKET*, NDIS_STATUS>> send_completions();
  std::vector<NDIS_STATUS> statuses();
  std::vector<NDIS_STATUS> reset_completions();
  std::vector<NDIS_STATUS> request_completions();
  int status_completes();
  int close_completes();
  // Drops the frames, completions and statuses recorded so far, so a long
  // run keeps no history; the counts stay.
  void forget();
  // Packets of sends not yet given back (sent, and neither completed at
  // once nor by a send completion).
  size_t outstanding();

 private:
  static void OpenComplete(NDIS_HANDLE, NDIS_STATUS, NDIS_STATUS);
  static void CloseComplete(NDIS_HANDLE, NDIS_STATUS);
  static void SendComplete(NDIS_HANDLE, NDIS_PACKET*, NDIS_STATUS);
  static void TransferComplete(NDIS_HANDLE, NDIS_PACKET*, NDIS_STATUS, UINT);
  static void ResetComplete(NDIS_HANDLE, NDIS_STATUS);
  static void RequestComplete(NDIS_HANDLE, NDIS_REQUEST*, NDIS_STATUS);
  static NDIS_STATUS Receive(NDIS_HANDLE, NDIS_HANDLE, void*, UINT, void*, UINT, UINT);
  static void ReceiveComplete(NDIS_HANDLE);
  static void Status(NDIS_HANDLE, NDIS_STATUS, void*, UINT);
  static void StatusComplete(NDIS_HANDLE);
  void release(NDIS_PACKET* packet);

  NDIS_HANDLE protocol_ = nullptr;
  NDIS_HANDLE binding_ = nullptr;
  NDIS_HANDLE packets_ = nullptr;
  NDIS_HANDLE buffers_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_done_ = false;
  NDIS_STATUS open_status_ = 0;
  std::vector<Frame> received_;
  std::atomic<uint64_t> received_count_{0};
  int receive_completes_ = 0;
  std::vector<std::pair<NDIS_PACKET*, NDIS_STATUS>> send_completions_;
  std::vector<NDIS_STATUS> statuses_, resets_, requests_;
  int status_completes_ = 0, close_completes_ = 0;
  size_t outstanding_ = 0;
};

}  // namespace ostrel
