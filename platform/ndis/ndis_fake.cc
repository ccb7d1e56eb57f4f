// Scripted real adapters and a scripted upper protocol for driver tests.
#include "platform/ndis/ndis_fake.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ostrel {

namespace {

std::mutex g_mac_lock;
NDIS_HANDLE g_mac = nullptr;
int g_adapters = 0;

Frame packet_bytes(NDIS_PACKET* packet) {
  UINT total = 0;
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
  Frame f(total);
  ndis_packet_copy_out(packet, 0, total, f.data());
  return f;
}

}  // namespace

// ---- FakeAdapter -----------------------------------------------------------------
FakeAdapter::FakeAdapter(const std::string& name, NDIS_MEDIUM medium) : name_(name), medium_(medium) {
  std::lock_guard<std::mutex> g(g_mac_lock);
  if (g_adapters++ == 0) {
    NDIS_MAC_CHARACTERISTICS chars;
    chars.OpenAdapterHandler = Open;
    chars.CloseAdapterHandler = Close;
    chars.SendHandler = Send;
    chars.TransferDataHandler = Transfer;
    chars.ResetHandler = Reset;
    chars.RequestHandler = Request;
    chars.HoldReceiveHandler = Hold;
    ndis_register_mac_named(&g_mac, "FakeMac", &chars);
  }
  ndis_register_adapter_named(&adapter_, g_mac, this, name);
}

FakeAdapter::~FakeAdapter() {
  NdisDeregisterAdapter(adapter_);
  for (HeldFrame* h : frames_) delete h;
  std::lock_guard<std::mutex> g(g_mac_lock);
  if (--g_adapters == 0) {
    NDIS_STATUS status;
    NdisDeregisterMac(&status, g_mac);
    g_mac = nullptr;
  }
}

NDIS_STATUS FakeAdapter::Open(NDIS_STATUS* open_error, NDIS_HANDLE* mac_binding, UINT* selected, NDIS_MEDIUM* media,
                              UINT count, NDIS_HANDLE open, NDIS_HANDLE ctx, UINT, void*) {
  auto* a = static_cast<FakeAdapter*>(ctx);
  *open_error = NDIS_STATUS_SUCCESS;
  if (!ndis_select_medium(media, count, a->medium_, selected)) return NDIS_STATUS_UNSUPPORTED_MEDIA;
  *mac_binding = a;
  a->open_ = open;
  a->opens++;
  return a->open_pends ? NDIS_STATUS_PENDING : NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FakeAdapter::Close(NDIS_HANDLE b) {
  auto* a = static_cast<FakeAdapter*>(b);
  a->closes++;
  if (a->close_pends) {
    a->closing_ = a->open_;
    return NDIS_STATUS_PENDING;
  }
  a->open_ = nullptr;
  return NDIS_STATUS_SUCCESS;
}

void FakeAdapter::complete_close(NDIS_STATUS status) {
  NDIS_HANDLE o = closing_;
  closing_ = nullptr;
  if (status == NDIS_STATUS_SUCCESS) open_ = nullptr;
  NdisCompleteCloseAdapter(o, status);
}

NDIS_STATUS FakeAdapter::Send(NDIS_HANDLE b, NDIS_PACKET* packet) {
  auto* a = static_cast<FakeAdapter*>(b);
  std::lock_guard<std::mutex> g(a->lock_);
  a->sent_.push_back(packet_bytes(packet));
  if (a->send_status == NDIS_STATUS_PENDING) a->held_.push_back(packet);
  return a->send_status;
}

NDIS_STATUS FakeAdapter::Transfer(NDIS_HANDLE b, NDIS_HANDLE rctx, UINT offset, UINT count, NDIS_PACKET* packet,
                                  UINT* transferred) {
  auto* a = static_cast<FakeAdapter*>(b);
  const Frame* f = static_cast<const Frame*>(rctx);
  *transferred = 0;
  if (a->transfer_status == NDIS_STATUS_PENDING) {
    a->transfers_.push_back({*f, offset, count, packet});
    return NDIS_STATUS_PENDING;
  }
  if (a->transfer_status != NDIS_STATUS_SUCCESS) return a->transfer_status;
  UINT start = a->header_size + offset;
  UINT avail = start < f->size() ? static_cast<UINT>(f->size()) - start : 0;
  *transferred = ndis_packet_copy_in(packet, f->data() + start, std::min(avail, count));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FakeAdapter::Reset(NDIS_HANDLE b) {
  auto* a = static_cast<FakeAdapter*>(b);
  a->resets++;
  return a->reset_status;
}

NDIS_STATUS FakeAdapter::Request(NDIS_HANDLE b, NDIS_REQUEST* request) {
  auto* a = static_cast<FakeAdapter*>(b);
  if (a->requests_pend) {
    a->requests_.push_back(request);
    return NDIS_STATUS_PENDING;
  }
  if (request->RequestType == NdisRequestSetInformation) {
    if (request->InformationBufferLength < 4) return NDIS_STATUS_FAILURE;
    uint32_t v;
    memcpy(&v, request->InformationBuffer, 4);
    a->answers[request->Oid] = v;
    request->BytesDone = 4;
    return NDIS_STATUS_SUCCESS;
  }
  auto it = a->answers.find(request->Oid);
  if (it == a->answers.end()) return NDIS_STATUS_INVALID_OID;
  return ndis_request_answer(request, &it->second, 4);
}

NDIS_RECEIVE_HOLD* FakeAdapter::Hold(NDIS_HANDLE b, NDIS_HANDLE rctx) {
  auto* a = static_cast<FakeAdapter*>(b);
  if (!a->holds) return nullptr;
  HeldFrame* h = a->indicating_;
  if (h == nullptr || rctx != &h->frame) return nullptr;
  h->refs.fetch_add(1);
  a->held_frames_++;
  return &h->hold;
}

void FakeAdapter::release(NDIS_RECEIVE_HOLD* hold) {
  auto* h = reinterpret_cast<HeldFrame*>(hold);
  if (h->refs.load() == 1) std::fill(h->frame.begin(), h->frame.end(), 0xEE);
  h->owner->held_frames_--;
  h->refs.fetch_sub(1);
}

void FakeAdapter::sweep() {
  for (auto it = frames_.begin(); it != frames_.end();) {
    if ((*it)->refs.load() == 0) {
      delete *it;
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }
}

NDIS_STATUS FakeAdapter::indicate(const Frame& frame) {
  if (open_ == nullptr || frame.size() < header_size) return NDIS_STATUS_FAILURE;
  UINT packet_size = static_cast<UINT>(frame.size()) - header_size;
  UINT la = std::min(lookahead, packet_size);
  NDIS_STATUS status;
  if (holds) {
    sweep();
    auto* h = new HeldFrame;
    h->hold.Release = release;
    h->frame = frame;
    h->owner = this;
    frames_.push_back(h);
    Frame& f = h->frame;
    indicating_ = h;
    NdisIndicateReceive(&status, open_, &f, f.data(), header_size, f.data() + header_size, la, packet_size);
    indicating_ = nullptr;
    return status;
  }
  Frame copy = frame;  // the receive context: valid during the indication

  NdisIndicateReceive(&status, open_, &copy, copy.data(), header_size, copy.data() + header_size, la, packet_size);
  return status;
}

void FakeAdapter::receive_complete() {
  if (open_ != nullptr) NdisIndicateReceiveComplete(open_);
  sweep();
}

void FakeAdapter::complete_open(NDIS_STATUS status) {
  NDIS_HANDLE o = open_;
  if (status != NDIS_STATUS_SUCCESS) open_ = nullptr;
  NdisCompleteOpenAdapter(o, status, NDIS_STATUS_SUCCESS);
}

void FakeAdapter::complete_transfers(NDIS_STATUS status) {
  while (!transfers_.empty()) {
    PendingTransfer t = transfers_.front();
    transfers_.pop_front();
    UINT done = 0;
    if (status == NDIS_STATUS_SUCCESS) {
      UINT start = header_size + t.offset;
      UINT avail = start < t.frame.size() ? static_cast<UINT>(t.frame.size()) - start : 0;
      done = ndis_packet_copy_in(t.packet, t.frame.data() + start, std::min(avail, t.count));
    }
    NdisCompleteTransferData(open_, t.packet, status, done);
  }
}

void FakeAdapter::complete_sends(NDIS_STATUS status) {
  for (;;) {
    NDIS_PACKET* p;
    {
      std::lock_guard<std::mutex> g(lock_);
      if (held_.empty()) return;
      p = held_.front();
      held_.pop_front();
    }
    NdisCompleteSend(open_, p, status);
  }
}

void FakeAdapter::complete_requests(NDIS_STATUS status) {
  bool pend = requests_pend;
  requests_pend = false;
  while (!requests_.empty()) {
    NDIS_REQUEST* r = requests_.front();
    requests_.pop_front();
    NDIS_STATUS s = status == NDIS_STATUS_SUCCESS ? Request(this, r) : status;
    NdisCompleteRequest(open_, r, s);
  }
  requests_pend = pend;
}

void FakeAdapter::complete_reset(NDIS_STATUS status) { NdisCompleteReset(open_, status); }

void FakeAdapter::indicate_status(NDIS_STATUS status, void* buffer, UINT size) {
  NdisIndicateStatus(open_, status, buffer, size);
  NdisIndicateStatusComplete(open_);
}

std::vector<Frame> FakeAdapter::sent() {
  std::lock_guard<std::mutex> g(lock_);
  return sent_;
}

void FakeAdapter::forget() {
  std::lock_guard<std::mutex> g(lock_);
  sent_.clear();
  sent_.shrink_to_fit();
}

size_t FakeAdapter::held_sends() {
  std::lock_guard<std::mutex> g(lock_);
  return held_.size();
}

// ---- FakeProtocol ------------------------------------------------------------------
FakeProtocol::FakeProtocol() {
  NDIS_PROTOCOL_CHARACTERISTICS chars;
  chars.OpenAdapterCompleteHandler = OpenComplete;
  chars.CloseAdapterCompleteHandler = CloseComplete;
  chars.SendCompleteHandler = SendComplete;
  chars.TransferDataCompleteHandler = TransferComplete;
  chars.ResetCompleteHandler = ResetComplete;
  chars.RequestCompleteHandler = RequestComplete;
  chars.ReceiveHandler = Receive;
  chars.ReceiveCompleteHandler = ReceiveComplete;
  chars.StatusHandler = Status;
  chars.StatusCompleteHandler = StatusComplete;
  ndis_register_protocol_named(&protocol_, "FakeIp", &chars);
  NDIS_STATUS status;
  NdisAllocatePacketPool(&status, &packets_, 64, 8);
  NdisAllocateBufferPool(&status, &buffers_, 512);
}

FakeProtocol::~FakeProtocol() {
  NDIS_STATUS status;
  NdisDeregisterProtocol(&status, protocol_);
  NdisFreePacketPool(packets_);
  NdisFreeBufferPool(buffers_);
}

NDIS_STATUS FakeProtocol::open(const std::string& name, std::vector<NDIS_MEDIUM> media) {
  {
    std::lock_guard<std::mutex> g(lock_);
    open_done_ = false;
  }
  NDIS_STATUS status = ndis_open_adapter_named(&binding_, &selected_medium, media.data(),
                                               static_cast<UINT>(media.size()), protocol_, this, name);
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_PENDING) binding_ = nullptr;
  return status;
}

NDIS_STATUS FakeProtocol::close() {
  NDIS_STATUS status;
  NdisCloseAdapter(&status, binding_);
  if (status == NDIS_STATUS_SUCCESS || status == NDIS_STATUS_PENDING) binding_ = nullptr;
  return status;
}

void FakeProtocol::release(NDIS_PACKET* packet) {
  UINT total = 0;
  NdisQueryPacket(packet, nullptr, nullptr, nullptr, &total);
  void* block;
  memcpy(&block, packet->ProtocolReserved, sizeof block);
  NDIS_BUFFER* b;
  for (NdisUnchainBufferAtFront(packet, &b); b != nullptr; NdisUnchainBufferAtFront(packet, &b)) NdisFreeBuffer(b);
  free(block);
  NdisFreePacket(packet);
}

NDIS_PACKET* FakeProtocol::make_packet(const Frame& frame, UINT piece) {
  NDIS_STATUS status;
  NDIS_PACKET* packet;
  NdisAllocatePacket(&status, &packet, packets_);
  if (status != NDIS_STATUS_SUCCESS) return nullptr;
  auto* block = static_cast<unsigned char*>(malloc(frame.size() + 1));
  memcpy(block, frame.data(), frame.size());
  memcpy(packet->ProtocolReserved, &block, sizeof block);
  if (piece == 0) piece = static_cast<UINT>(frame.size());
  for (size_t off = 0; off < frame.size(); off += piece) {
    NDIS_BUFFER* b;
    UINT len = static_cast<UINT>(std::min<size_t>(piece, frame.size() - off));
    NdisAllocateBuffer(&status, &b, buffers_, block + off, len);
    if (status != NDIS_STATUS_SUCCESS) {
      release(packet);
      return nullptr;
    }
    NdisChainBufferAtBack(packet, b);
  }
  return packet;
}

NDIS_STATUS FakeProtocol::send_packet(NDIS_PACKET* packet) {
  NDIS_STATUS status;
  NdisSend(&status, binding_, packet);
  if (status == NDIS_STATUS_PENDING) {
    std::lock_guard<std::mutex> g(lock_);
    outstanding_++;
  } else {
    release(packet);
  }
  return status;
}

NDIS_STATUS FakeProtocol::send(const Frame& frame, UINT piece) {
  NDIS_PACKET* packet = make_packet(frame, piece);
  return packet == nullptr ? NDIS_STATUS_RESOURCES : send_packet(packet);
}

NDIS_STATUS FakeProtocol::request(uint32_t type, uint32_t oid, uint32_t* value) {
  // Requests that pend are completed later; they live as long as the protocol.
  static std::mutex keep_lock;
  static std::vector<std::unique_ptr<std::pair<NDIS_REQUEST, uint32_t>>> keep;
  auto r = std::make_unique<std::pair<NDIS_REQUEST, uint32_t>>();
  r->second = *value;
  r->first.RequestType = type;
  r->first.Oid = oid;
  r->first.InformationBuffer = &r->second;
  r->first.InformationBufferLength = 4;
  NDIS_STATUS status;
  NdisRequest(&status, binding_, &r->first);
  if (status == NDIS_STATUS_SUCCESS) *value = r->second;
  std::lock_guard<std::mutex> g(keep_lock);
  keep.push_back(std::move(r));
  return status;
}

NDIS_STATUS FakeProtocol::reset() {
  NDIS_STATUS status;
  NdisReset(&status, binding_);
  return status;
}

void FakeProtocol::OpenComplete(NDIS_HANDLE ctx, NDIS_STATUS status, NDIS_STATUS) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  std::lock_guard<std::mutex> g(p->lock_);
  if (status != NDIS_STATUS_SUCCESS) p->binding_ = nullptr;
  p->open_done_ = true;
  p->open_status_ = status;
  p->changed_.notify_all();
}

void FakeProtocol::CloseComplete(NDIS_HANDLE ctx, NDIS_STATUS) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  std::lock_guard<std::mutex> g(p->lock_);
  p->close_completes_++;
}

void FakeProtocol::SendComplete(NDIS_HANDLE ctx, NDIS_PACKET* packet, NDIS_STATUS status) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  {
    std::lock_guard<std::mutex> g(p->lock_);
    p->send_completions_.push_back({packet, status});
    p->outstanding_--;
    p->changed_.notify_all();
  }
  p->release(packet);
}

void FakeProtocol::TransferComplete(NDIS_HANDLE ctx, NDIS_PACKET* packet, NDIS_STATUS status, UINT) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  {
    std::lock_guard<std::mutex> g(p->lock_);
    if (status == NDIS_STATUS_SUCCESS) p->received_.push_back(packet_bytes(packet));
    p->changed_.notify_all();
  }
  p->release(packet);
}

void FakeProtocol::ResetComplete(NDIS_HANDLE ctx, NDIS_STATUS status) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  std::lock_guard<std::mutex> g(p->lock_);
  p->resets_.push_back(status);
}

void FakeProtocol::RequestComplete(NDIS_HANDLE ctx, NDIS_REQUEST*, NDIS_STATUS status) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  std::lock_guard<std::mutex> g(p->lock_);
  p->requests_.push_back(status);
}

NDIS_STATUS FakeProtocol::Receive(NDIS_HANDLE ctx, NDIS_HANDLE rctx, void* header, UINT header_size,
                                  void* lookahead, UINT lookahead_size, UINT packet_size) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  if (p->count_only) {
    p->received_count_++;
    return NDIS_STATUS_SUCCESS;
  }
  Frame f(static_cast<unsigned char*>(header), static_cast<unsigned char*>(header) + header_size);
  if (lookahead_size >= packet_size) {
    f.insert(f.end(), static_cast<unsigned char*>(lookahead), static_cast<unsigned char*>(lookahead) + packet_size);
  } else {
    // Copies the rest through the transfer handler, like a real protocol.
    NDIS_STATUS status;
    NDIS_PACKET* packet;
    NdisAllocatePacket(&status, &packet, p->packets_);
    if (status != NDIS_STATUS_SUCCESS) return NDIS_STATUS_NOT_ACCEPTED;
    auto* block = static_cast<unsigned char*>(calloc(packet_size + 1, 1));
    memcpy(packet->ProtocolReserved, &block, sizeof block);
    NDIS_BUFFER* b;
    NdisAllocateBuffer(&status, &b, p->buffers_, block, packet_size);
    NdisChainBufferAtBack(packet, b);
    UINT done = 0;
    NdisTransferData(&status, p->binding_, rctx, 0, packet_size, packet, &done);
    if (status == NDIS_STATUS_PENDING) return NDIS_STATUS_SUCCESS;
    if (status == NDIS_STATUS_SUCCESS) f.insert(f.end(), block, block + done);
    p->release(packet);
    if (status != NDIS_STATUS_SUCCESS) return NDIS_STATUS_NOT_ACCEPTED;
  }
  std::lock_guard<std::mutex> g(p->lock_);
  p->received_.push_back(std::move(f));
  p->changed_.notify_all();
  return NDIS_STATUS_SUCCESS;
}

void FakeProtocol::ReceiveComplete(NDIS_HANDLE ctx) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  std::lock_guard<std::mutex> g(p->lock_);
  p->receive_completes_++;
  p->changed_.notify_all();
}

void FakeProtocol::Status(NDIS_HANDLE ctx, NDIS_STATUS status, void*, UINT) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  std::lock_guard<std::mutex> g(p->lock_);
  p->statuses_.push_back(status);
}

void FakeProtocol::StatusComplete(NDIS_HANDLE ctx) {
  auto* p = static_cast<FakeProtocol*>(ctx);
  std::lock_guard<std::mutex> g(p->lock_);
  p->status_completes_++;
}

bool FakeProtocol::wait_received(size_t n) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::seconds(5), [&] { return received_.size() >= n; });
}

bool FakeProtocol::open_completed(NDIS_STATUS* status) {
  std::lock_guard<std::mutex> g(lock_);
  if (open_done_ && status) *status = open_status_;
  return open_done_;
}

void FakeProtocol::forget() {
  std::lock_guard<std::mutex> g(lock_);
  received_ = {};
  send_completions_ = {};
  statuses_ = {};
  resets_ = {};
  requests_ = {};
}

std::vector<Frame> FakeProtocol::received() {
  std::lock_guard<std::mutex> g(lock_);
  return received_;
}
int FakeProtocol::receive_completes() {
  std::lock_guard<std::mutex> g(lock_);
  return receive_completes_;
}
std::vector<std::pair<NDIS_PACKET*, NDIS_STATUS>> FakeProtocol::send_completions() {
  std::lock_guard<std::mutex> g(lock_);
  return send_completions_;
}
std::vector<NDIS_STATUS> FakeProtocol::statuses() {
  std::lock_guard<std::mutex> g(lock_);
  return statuses_;
}
std::vector<NDIS_STATUS> FakeProtocol::reset_completions() {
  std::lock_guard<std::mutex> g(lock_);
  return resets_;
}
std::vector<NDIS_STATUS> FakeProtocol::request_completions() {
  std::lock_guard<std::mutex> g(lock_);
  return requests_;
}
int FakeProtocol::status_completes() {
  std::lock_guard<std::mutex> g(lock_);
  return status_completes_;
}
int FakeProtocol::close_completes() {
  std::lock_guard<std::mutex> g(lock_);
  return close_completes_;
}
size_t FakeProtocol::outstanding() {
  std::lock_guard<std::mutex> g(lock_);
  return outstanding_;
}

}  // namespace ostrel
