// The packet log: the records the driver queues about what it refuses, the
// queue the log writer reads them from (one record per read of the device),
// its rate limit and the notification event "VpnLoggingEvent".
//
// The rate limit counts events offered in a period that starts at driver
// start and restarts every period (not at the first event); events beyond
// the most per period are dropped uncounted. Lost events are never logged.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

struct VpnEventRecord {
  LIST_ENTRY links;  // first: a queue entry is its record
  VpnLogEvent event;
};

// The packet's 16-bit field at p as it stands, widened.
uint32_t raw16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}

uint32_t raw32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

void queue(uint32_t code, std::initializer_list<uint32_t> arguments) {
  VpnLogEvent e{};
  e.code = code;
  e.count = static_cast<uint32_t>(arguments.size());
  uint32_t i = 0;
  for (uint32_t a : arguments) e.argument[i++] = a;
  VpnEventLogEnQueue(e);
}

// Header length of a datagram that holds at least a whole IPv4 header, or 0.
UINT header_length(const uint8_t* ip, UINT length) {
  if (ip == nullptr || length < 20) return 0;
  UINT h = (ip[0] & 0x0F) * 4u;
  return h < 20 || h > length ? 0 : h;
}

}  // namespace

void VpnEventLogInit() {
  VpnGlobal* g = VpnMac;
  if (g->event_log_ready) return;
  g->event_threshold_max = VPN_EVENT_THRESHOLD_DEFAULT;
  g->event_timeout_ms = VPN_EVENT_TIMEOUT_DEFAULT_MS;
  g->event_threshold = 0;
  NdisInitializeTimer(&g->event_timer, VpnEventLogResetTimeout, g);
  NdisSetTimer(&g->event_timer, g->event_timeout_ms);
  NdisAllocateSpinLock(&g->event_queue_lock);
  InitializeListHead(&g->event_queue);
  g->event_queue_bytes = 0;
  g->event_log_ready = true;
}

void VpnEventLogShutdown() {
  VpnGlobal* g = VpnMac;
  if (g == nullptr || !g->event_log_ready) return;
  bool cancelled;
  NdisCancelTimer(&g->event_timer, &cancelled);
  g->event_log_ready = false;
  NdisAcquireSpinLock(&g->event_queue_lock);
  LIST_ENTRY local;
  InitializeListHead(&local);
  AppendList(&g->event_queue, &local);
  g->event_queue_bytes = 0;
  NdisReleaseSpinLock(&g->event_queue_lock);
  while (LIST_ENTRY* e = RemoveHeadList(&local)) VpnFreeMemory(e, sizeof(VpnEventRecord));
  NdisFreeSpinLock(&g->event_queue_lock);
}

NTSTATUS VpnEventLogEnQueue(const VpnLogEvent& event) {
  VpnGlobal* g = VpnMac;
  if (g == nullptr || !g->event_log_ready) return STATUS_SUCCESS;
  if (g->event_timeout_ms != 0 && ++g->event_threshold > g->event_threshold_max) return STATUS_SUCCESS;
  void* block;
  NDIS_STATUS status = VpnAllocateMemory(&block, sizeof(VpnEventRecord));
  if (status != NDIS_STATUS_SUCCESS) return status;
  auto* r = static_cast<VpnEventRecord*>(block);
  r->event = event;
  NdisAcquireSpinLock(&g->event_queue_lock);
  InsertTailList(&g->event_queue, &r->links);
  g->event_queue_bytes += VPN_EVENT_RECORD_BYTES;
  NdisReleaseSpinLock(&g->event_queue_lock);
  if (g->log_event != nullptr) KeSetEvent(g->log_event);
  return STATUS_SUCCESS;
}

NTSTATUS VpnEventLogDeQueue(void* buffer, uint32_t length, uint32_t* bytes) {
  *bytes = 0;
  VpnGlobal* g = VpnMac;
  if (g == nullptr || !g->event_log_ready) return STATUS_SUCCESS;
  NTSTATUS status = STATUS_SUCCESS;
  if (buffer == nullptr) {
    status = STATUS_INVALID_PARAMETER;
  } else if (length < VPN_LOG_EVENT_BYTES) {
    status = STATUS_INFO_LENGTH_MISMATCH;
  } else {
    NdisAcquireSpinLock(&g->event_queue_lock);
    LIST_ENTRY* e = RemoveHeadList(&g->event_queue);
    if (e != nullptr) g->event_queue_bytes -= VPN_EVENT_RECORD_BYTES;
    NdisReleaseSpinLock(&g->event_queue_lock);
    if (e != nullptr) {
      auto* r = reinterpret_cast<VpnEventRecord*>(e);
      memcpy(buffer, &r->event, VPN_LOG_EVENT_BYTES);
      VpnFreeMemory(r, sizeof(VpnEventRecord));
      *bytes = VPN_LOG_EVENT_BYTES;
    }
  }
  // Cleared outside the lock, and set again when a record arrived in
  // between, so that a reader never misses one.
  NdisAcquireSpinLock(&g->event_queue_lock);
  bool empty = IsListEmpty(&g->event_queue);
  NdisReleaseSpinLock(&g->event_queue_lock);
  if (empty && g->log_event != nullptr) {
    KeClearEvent(g->log_event);
    NdisAcquireSpinLock(&g->event_queue_lock);
    empty = IsListEmpty(&g->event_queue);
    NdisReleaseSpinLock(&g->event_queue_lock);
    if (!empty) KeSetEvent(g->log_event);
  }
  return status;
}

void VpnEventLogResetTimeout(void*, void* context, void*, void*) {
  auto* g = static_cast<VpnGlobal*>(context);
  g->event_threshold = 0;
  if (g->event_timeout_ms != 0) NdisSetTimer(&g->event_timer, g->event_timeout_ms);
}

NTSTATUS VpnSetLogThreshold(const void* input, uint32_t length) {
  if (input == nullptr || length != 8) return STATUS_INFO_LENGTH_MISMATCH;
  VpnGlobal* g = VpnMac;
  uint32_t words[2];
  memcpy(words, input, 8);
  if (g->event_timeout_ms != 0) {
    bool cancelled;
    NdisCancelTimer(&g->event_timer, &cancelled);
  }
  g->event_threshold_max = words[0];
  // Seconds to milliseconds, held at the largest period a timer takes.
  uint64_t ms = static_cast<uint64_t>(words[1]) * 1000;
  g->event_timeout_ms = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(ms);
  if (g->event_timeout_ms != 0) {
    g->event_threshold = 0;
    NdisSetTimer(&g->event_timer, g->event_timeout_ms);
  }
  return STATUS_SUCCESS;
}

void VpnLogIp(uint32_t code, uint32_t address1, uint32_t address2) { queue(code, {address1, address2}); }

void VpnLogIpFragment(uint32_t code, uint32_t source, uint32_t destination, uint32_t fragment, uint32_t adapter) {
  queue(code, {source, destination, fragment, adapter});
}

void VpnLogAdapter(uint32_t code, uint32_t adapter) { queue(code, {adapter}); }

void VpnLogIpAdapter(uint32_t code, uint32_t source, uint32_t destination, uint32_t adapter) {
  queue(code, {source, destination, adapter});
}

void VpnLogIpProtocol(uint32_t code, uint32_t source, uint32_t destination, uint32_t protocol, uint32_t adapter) {
  queue(code, {source, destination, protocol, adapter});
}

void VpnLogIpPort(uint32_t code, uint32_t adapter, const uint8_t* ip, UINT length) {
  UINT h = header_length(ip, length);
  if (h == 0 || (ip[9] != 6 && ip[9] != 17)) return;
  uint32_t source_port = h + 2 <= length ? raw16(ip + h) : 0;
  uint32_t destination_port = h + 4 <= length ? raw16(ip + h + 2) : 0;
  queue(code, {adapter, raw32(ip + 12), raw32(ip + 16), ip[9], source_port, destination_port});
}

void VpnLogFilter(const uint8_t* ip, UINT length) {
  UINT h = header_length(ip, length);
  if (h == 0) return;
  uint32_t source = raw32(ip + 12), destination = raw32(ip + 16), protocol = ip[9];
  // A later fragment: any bit of the fragment field but don't-fragment and
  // more-fragments.
  if ((GetNetUShort(ip + 6) & 0x9FFF) != 0) {
    queue(4, {source, destination, protocol, raw16(ip + 6)});
    return;
  }
  const uint8_t* t = ip + h;
  UINT left = length - h;
  switch (protocol) {
    case 6:
      queue(5, {source, destination, protocol, left >= 14 ? t[13] : 0u, left >= 2 ? raw16(t) : 0u,
                left >= 4 ? raw16(t + 2) : 0u});
      return;
    case 17:
      queue(6, {source, destination, protocol, left >= 2 ? raw16(t) : 0u, left >= 4 ? raw16(t + 2) : 0u});
      return;
    case 1:
      queue(7, {source, destination, protocol, left >= 1 ? t[0] : 0u});
      return;
    default:
      queue(8, {source, destination, protocol});
  }
}

bool VpnLogSkipDuplicate(uint32_t* last_source, uint32_t source) {
  if (!VpnMac->verbose && *last_source == source) return true;
  *last_source = source;
  return false;
}

}  // namespace ostrel::vpn
