// The packet driver's records and the calls between its parts.
//
// The driver is an intermediate NDIS driver: a MAC named "VPN" whose
// virtual adapters the host's protocol binds to, and a protocol
// "\Device\VpnProto1" through which it opens the real adapters. Each open
// of a virtual adapter makes an interface (`VpnAdapter`) bound to the real
// adapter named in the virtual adapter's binding; every frame between the
// host and the wire passes the receive path (VpnReceive.cc) or the send path
// (VpnSend.cc), where the packet policy (VpnPolicy.cc) decides.
//
// Conventions: NDIS handlers return NDIS statuses, device handlers NT
// statuses; failures are counted, never logged; every record and packet
// block comes from VpnAllocateMemory, which counts the bytes held; a path
// routine that reports a packet as taken has freed or queued it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ndis/handoff.h"
#include "platform/ndis/ndis.h"
#include "platform/ndis/ndis_device.h"

namespace ostrel::vpn {

constexpr uint32_t VPN_MAX_INTERFACES = 10;
constexpr uint32_t VPN_STATE_OPEN = 0;
constexpr uint32_t VPN_STATE_RESETTING = 2;
constexpr uint32_t VPN_STATE_CLOSING = 3;
constexpr uint64_t VPN_MEMORY_RELIEF = 4u * 1024 * 1024;   // above this, allocations relieve memory first
constexpr uint64_t VPN_MEMORY_CEILING = 64u * 1024 * 1024;  // no allocation beyond this
constexpr UINT VPN_LEARNING_WINDOW_MS = 300000;
constexpr uint32_t VPN_ICMP_REPLIES = 1;
constexpr uint32_t VPN_ICMP_SILENT = 2;

// Error counters of an interface (read with the error-log device code):
// what the driver dropped on its own bounds, counted and never logged.
constexpr uint32_t VPN_ERROR_TRACE_DROPPED = 0;  // trace entries of the interface dropped as the oldest of a full queue
constexpr uint32_t VPN_ERROR_REASSEMBLY_DROPPED = 1;  // fragments refused: too many datagrams or fragments held
constexpr uint32_t VPN_ERROR_FORWARD_DROPPED = 2;  // parked datagrams dropped as the oldest of a full forward queue (slot 0)
constexpr uint32_t VPN_ERROR_FORWARD_EXPIRED = 3;  // parked datagrams whose token was not routed in time (slot 0)
constexpr uint32_t VPN_ERROR_FILTER_SHORT = 4;  // datagrams refused by a filter rule testing a field beyond their end
constexpr uint32_t VPN_ERROR_TRANSPARENCY_REFUSED = 5;  // TCP connections refused: no transparency record could be made
constexpr uint32_t VPN_ERROR_SYN_REFUSED = 6;  // SYNs dropped: no pending entry could be made (bound or memory)
constexpr uint32_t VPN_ERROR_SYN_SHED = 7;  // SYNs of untrusted clients dropped unqueued while the receive queue was behind
constexpr uint32_t VPN_FORWARD_MAX_ENTRIES = 256;
constexpr uint32_t VPN_FORWARD_MAX_BYTES = 1024 * 1024;
constexpr uint64_t VPN_FORWARD_MAX_AGE_MS = 10000;
constexpr uint16_t VPN_ROUTE_TOKEN_BYTES = 38;
constexpr uint8_t VPN_TOKEN_SOURCE[4] = {127, 0, 0, 1};  // the source of every route token
constexpr uint32_t VPN_REASSEMBLY_MAX_DATAGRAMS = 256;
constexpr uint32_t VPN_REASSEMBLY_MAX_FRAGMENTS = 64;
constexpr uint32_t VPN_TRACE_MAX_ENTRIES = 1024;
constexpr uint64_t VPN_TRACE_MAX_BYTES = 4u * 1024 * 1024;

constexpr const char* VPN_REGISTRY_KEY = "SYSTEM\\CurrentControlSet\\Services\\Vpn";
constexpr const char* VPN_MAC_NAME = "VPN";
constexpr const char* VPN_PROTOCOL_NAME = "\\Device\\VpnProto1";
constexpr const char* VPN_DEVICE_NAME = "\\Device\\Vpn";
constexpr const char* VPN_LINK_NAME = "\\DosDevices\\Vpn";

enum VpnDirection : int { VpnDirectionReceive = 0, VpnDirectionSend = 1 };

struct VpnAddressEntry {
  VpnAddressEntry* next;
  uint32_t address;    // network byte order
  uint32_t mask;       // 0xFFFFFFFF when none is known
  uint32_t broadcast;  // (NOT mask) OR address; 0 when no mask is known
};

struct VpnStatistics {
  uint64_t packets_received, packets_sent, bytes_received, bytes_sent;
  uint64_t tunnel_packets_received, tunnel_packets_sent, tunnel_bytes_received, tunnel_bytes_sent;
};

struct VpnAdapter {
  NDIS_HANDLE protocol_handle;
  NDIS_HANDLE mac_handle;
  NDIS_HANDLE adapter_handle;       // template: from NdisRegisterAdapter
  NDIS_HANDLE configuration_handle;
  NDIS_HANDLE upper_binding;        // the upper protocol's open block
  NDIS_HANDLE lower_binding;        // our open of the real adapter
  std::atomic<uint32_t> state;
  uint32_t slot;
  NDIS_STRING own_name;
  NDIS_STRING lower_name;
  NDIS_MEDIUM medium;
  uint32_t max_lookahead;
  uint32_t max_frame_size;
  NDIS_HANDLE receive_packet_pool, receive_buffer_pool, send_packet_pool, send_buffer_pool;
  uint32_t receive_pool_shortages, send_pool_shortages;
  uint32_t receive_memory_shortages, send_memory_shortages;
  // Frames read and queued for the receive thread, as receive records
  // (taken without a lock: see HandOff). The records of processed frames
  // go back to the indicating side whole passes at a time (spent), and it
  // keeps what it took from there as its spares; an indicating thread
  // claims the spares by swapping them out, so two never take the same.
  HandOff receive_queue;
  HandOff spent_receive_records;
  std::atomic<HandOff::Link*> spare_receive_records;
  // Receive packets whose frames went up, kept with their two buffers and
  // the frame's block (uncounted while kept; linked through MacReserved)
  // for later frames, so a frame costs no pool take or give for them, nor
  // an allocation when its length matches: given back and claimed as the receive
  // records are, at most VPN_RECEIVE_KEPT_PACKETS at a time (counted in
  // kept_receive_packets), the rest freed to the pools.
  HandOff spent_receive_packets;
  std::atomic<HandOff::Link*> spare_receive_packets;
  std::atomic<uint32_t> kept_receive_packets;
  LIST_ENTRY pending_sends;
  LIST_ENTRY recovered_sends;  // sends dropped by a reset, still held by the real adapter
  LIST_ENTRY transparency_list;
  NDIS_SPIN_LOCK send_lock;
  NDIS_SPIN_LOCK transparency_lock;
  uint32_t current_address;  // network byte order
  VpnAddressEntry* address_list;
  uint8_t address_known;
  uint8_t learning_done;
  NDIS_TIMER learning_timer;
  bool learning_timer_set;
  uint32_t icmp_reply_mode;
  uint8_t receive_complete_pending;
  std::atomic<uint32_t> queued_receives;  // raised before each is queued, lowered as each is processed
  std::atomic<uint8_t> open_done;
  NDIS_STATUS open_status;
  NDIS_STATUS open_error_status;
  uint32_t error_counters[24];
  uint16_t input_filter_set, output_filter_set;
  uint8_t port_scan_flag, syn_flag, multicast_flag;
  uint32_t trace_mode;
  uint32_t last_logged_source;
  VpnStatistics stats;
  KEVENT receive_event;
  std::atomic<uint32_t> receive_thread_running;
  SystemThread* receive_thread;
  // Set while one thread (the receive thread or one that indicated) runs
  // the receive queue: one at a time, so frames leave in the order queued.
  std::atomic<uint32_t> receive_running;
  std::atomic<uint32_t> receive_again;  // a run asked for since the last pass began
  uint32_t last_status;
  bool initialized;  // the pools, locks and slot are set up
};

struct VpnGlobal {
  NDIS_SPIN_LOCK mode_lock;
  NDIS_SPIN_LOCK filter_lock;
  NDIS_HANDLE wrapper;
  NDIS_HANDLE mac_handle;
  NDIS_HANDLE protocol_handle;
  VpnAdapter* interfaces[VPN_MAX_INTERFACES];
  uint32_t interface_count;
  // One past the highest slot ever filled: the slots from here on have
  // never held an interface, so the walks over every interface stop here.
  uint32_t interface_slots_used;
  uint8_t tunnel_mode, transparency_mode, gateway_mode, client_mode;
  uint8_t filtering, fragment_filtering, tcp_reset, verbose, syn_protection, port_scan;
  uint32_t client_peer;
  std::atomic<uint64_t> allocated_bytes;
  uint32_t forward_last_logged_source;
  KEVENT* read_event;
  HANDLE read_event_handle;
  KEVENT* trace_event;
  HANDLE trace_event_handle;
  KEVENT* log_event;
  HANDLE log_event_handle;
  DRIVER_OBJECT* driver;
  DEVICE_OBJECT* device;
  bool link_created;
  bool queues_ready;
  uint32_t transparency_timer;  // seconds, from the registry
  uint32_t relief_runs;         // times memory relief ran (allocations above the relief mark)
  // The packet-log queue (VpnLog.cc).
  LIST_ENTRY event_queue;
  NDIS_SPIN_LOCK event_queue_lock;
  uint32_t event_queue_bytes;             // VPN_EVENT_RECORD_BYTES per queued record
  uint32_t event_threshold_max;           // most events per period
  uint32_t event_timeout_ms;              // the period; 0: no limit
  std::atomic<uint32_t> event_threshold;  // events offered in the current period
  NDIS_TIMER event_timer;                 // starts each period
  bool event_log_ready;
  // The trace queue (VpnTrace.cc).
  LIST_ENTRY trace_queue;
  NDIS_SPIN_LOCK trace_queue_lock;
  uint64_t trace_queue_bytes;  // 32 + captured length per entry
  uint32_t trace_queue_count;
  bool trace_ready;
  // Fragment statistics (VpnFragment.cc), guarded by frag_lock.
  NDIS_SPIN_LOCK frag_lock;
  uint32_t frag_stats[9];
};

// The global state; null before DriverEntry and after unload.
extern VpnGlobal* VpnMac;

// Packet reserved area: which memory a driver packet's block came from.
struct VpnPacketReserved {
  uint8_t receive_side;
};

// ---- start, memory, registry (VpnStart.cc) ------------------------------------
NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const char* registry_path);
// Undoes DriverEntry: the device and link, the events, the registrations and
// the global block. The interfaces must be closed first.
void VpnDriverUnload(DRIVER_OBJECT* driver);
NTSTATUS ReadRegistry(const char* registry_path, uint32_t* value);
NDIS_STATUS VpnAllocateMemory(void** pointer, UINT size);
void VpnFreeMemory(void* pointer, UINT size);
void VpnUnloadMac(NDIS_HANDLE mac_context);

// ---- adapters and interfaces (VpnBind.cc) -------------------------------------
NDIS_STATUS VpnAddAdapter(NDIS_HANDLE mac_context, NDIS_HANDLE configuration, NDIS_STRING* adapter_name);
void VpnRemoveAdapter(NDIS_HANDLE adapter_context);
void VpnAdapterShutdownHandler(void* adapter_context);
NDIS_STATUS VpnOpenAdapter(NDIS_STATUS* open_error, NDIS_HANDLE* binding, UINT* selected_medium, NDIS_MEDIUM* media,
                           UINT media_count, NDIS_HANDLE upper_binding, NDIS_HANDLE adapter_context, UINT options,
                           void* addressing);
NDIS_STATUS VpnCloseAdapter(NDIS_HANDLE binding);
void VpnProtoOpenAdapterComplete(NDIS_HANDLE binding, NDIS_STATUS status, NDIS_STATUS open_error);
void VpnProtoCloseAdapterComplete(NDIS_HANDLE binding, NDIS_STATUS status);
NDIS_STATUS VpnInitializeAdapter(VpnAdapter* adapter);
void VpnUnInitializeAdapter(VpnAdapter* adapter);
NDIS_STATUS VpnAllocatePacketPool(VpnAdapter* adapter);
void VpnDeAllocatePacketPool(VpnAdapter* adapter);
VpnAdapter* FindInstance(uint32_t key);
NDIS_STATUS SaveIpAddress(VpnAdapter* adapter, uint32_t address, uint32_t mask);
void VpnIpAddressDiscovery(VpnAdapter* adapter, const uint8_t* frame, UINT length);
void IpAddressLearningComplete(void* s1, void* context, void* s2, void* s3);

// The receive context handed up with an indication: the data and its size,
// so that a transfer cannot reach beyond what was indicated.
struct VpnIndicatedData {
  const uint8_t* data;
  UINT size;
};

// ---- receive path (VpnReceive.cc) ----------------------------------------------
NDIS_STATUS VpnProtoReceive(NDIS_HANDLE binding, NDIS_HANDLE receive_context, void* header, UINT header_size,
                            void* lookahead, UINT lookahead_size, UINT packet_size);
void VpnProtoTransferDataComplete(NDIS_HANDLE binding, NDIS_PACKET* packet, NDIS_STATUS status, UINT transferred);
NDIS_STATUS VpnProtoQueueReceive(NDIS_STATUS status, VpnAdapter* adapter, NDIS_PACKET* packet);
void VpnProtoReceiveComplete(NDIS_HANDLE binding);
void VpnReadThread(void* adapter);
void VpnProtoDeQueueReceives(VpnAdapter* adapter);
// Runs the receive queue on the calling thread unless another thread runs
// it; that thread then runs what was queued meanwhile as well.
void VpnRunReceives(VpnAdapter* adapter);
void VpnProtoProcessReceive(NDIS_STATUS status, VpnAdapter* adapter, NDIS_PACKET* packet);
void VpnReceiveToIp(VpnAdapter* adapter, NDIS_PACKET* packet);
void VpnReceiveFragmentsToIp(VpnAdapter* adapter, NDIS_PACKET* packet);
NDIS_STATUS VpnTransferData(NDIS_HANDLE binding, NDIS_HANDLE receive_context, UINT offset, UINT count,
                            NDIS_PACKET* packet, UINT* transferred);
// Starts the interface's receive thread; false when it cannot be created.
bool VpnStartReadThread(VpnAdapter* adapter);
// Stops and joins the receive thread (the state must already be non-zero).
void VpnStopReadThread(VpnAdapter* adapter);

// ---- send path (VpnSend.cc) ---------------------------------------------------------
NDIS_STATUS VpnSend(NDIS_HANDLE binding, NDIS_PACKET* packet);
NDIS_STATUS VpnSendToMac(VpnAdapter* adapter, NDIS_PACKET* upper, NDIS_PACKET* copy);
NDIS_STATUS VpnSendFragmentsToMac(VpnAdapter* adapter, NDIS_PACKET* upper, NDIS_PACKET* copy);
void VpnProtoSendComplete(NDIS_HANDLE binding, NDIS_PACKET* copy, NDIS_STATUS status);
// Completes the upper packets of every pending send with `status` and keeps
// the copies until the real adapter gives them back (reset), or frees them
// (close, after the real adapter is closed: free_copies).
void VpnAbortSends(VpnAdapter* adapter, NDIS_STATUS status, bool free_copies);

// ---- requests, resets, status (VpnRequest.cc) --------------------------------------------
NDIS_STATUS VpnRequest(NDIS_HANDLE binding, NDIS_REQUEST* request);
void VpnProtoRequestComplete(NDIS_HANDLE binding, NDIS_REQUEST* request, NDIS_STATUS status);
void VpnOIDDiscovery(VpnAdapter* adapter, NDIS_REQUEST* request);
NDIS_STATUS VpnReset(NDIS_HANDLE binding);
void VpnProtoResetComplete(NDIS_HANDLE binding, NDIS_STATUS status);
void VpnRecoverSend(VpnAdapter* adapter);
void VpnRecoverReceive(VpnAdapter* adapter);
// A received packet whose frame the real adapter holds where it lies (its
// buffers point there, see NDIS_RECEIVE_HOLD): the hold, kept in the
// packet's protocol area; null for a packet over driver memory.
NDIS_RECEIVE_HOLD* VpnPacketHold(const NDIS_PACKET* packet);
void VpnSetPacketHold(NDIS_PACKET* packet, NDIS_RECEIVE_HOLD* hold);
// A received frame's datagram as found once: where its IP header lies in
// the frame and its total length (`found`), or that the frame is shorter
// than that length (`truncated`), or neither.
struct VpnFoundIp {
  uint8_t* frame = nullptr;
  UINT length = 0;
  uint8_t* ip = nullptr;
  UINT total = 0;
  bool found = false;
  bool truncated = false;
};
// The input filter's finding, kept in a receive packet (its protocol area)
// from the indication until its processing starts: offset 0 is none.
void VpnSetPacketFoundIp(NDIS_PACKET* packet, UINT offset, UINT total);
// Looks at the packet's frame once, from the kept finding where one lies
// within the frame, else through VpnQueryIpFromData; the kept finding is
// cleared either way, so no later step reads it after the frame changed.
VpnFoundIp VpnTakePacketFoundIp(VpnAdapter* adapter, NDIS_PACKET* packet);
// Before a received packet is kept beyond the run of frames it came in
// (reassembly): a frame the real adapter holds is copied into driver memory
// and the hold ends, so the adapter's ring is not held back; `inside` (when
// given) is moved along to the copy. False, counted as a memory shortage
// and the packet unchanged, when no memory is left.
bool VpnOwnReceivedFrame(VpnAdapter* adapter, NDIS_PACKET* packet, uint8_t** inside);
// Frees the spare receive records and the kept receive packets (the
// interface is closing).
void VpnFreeReceiveRecords(VpnAdapter* adapter);
// Done with a received frame that went up: frees its memory and keeps the
// packet with its buffers for a later frame when it has the shape every
// received frame gets (header buffer, the data right behind it, from the
// receive pools) and room is left; else frees it as VpnFreeNdisPacket.
void VpnReleaseReceivePacket(VpnAdapter* adapter, NDIS_PACKET* packet);
void VpnProtoStatus(NDIS_HANDLE binding, NDIS_STATUS status, void* buffer, UINT size);
void VpnProtoStatusComplete(NDIS_HANDLE binding);
NDIS_STATUS VpnQueryGlobalStatistics(NDIS_HANDLE mac_context, NDIS_REQUEST* request);

// ---- packet policy entry points (VpnPolicy.cc) ---------------------------------------------
// 1: pass the packet on; anything else: the policy has taken it.
int OstrelProcessReceive(VpnAdapter* adapter, NDIS_PACKET* packet);
// The same on the packet's datagram found already (VpnTakePacketFoundIp).
int OstrelProcessReceiveFound(VpnAdapter* adapter, NDIS_PACKET* packet, const VpnFoundIp& found);
// Non-zero: send it; 0: the policy has taken it.
int OstrelProcessTransmit(VpnAdapter* adapter, NDIS_PACKET* packet);

// ---- helpers (VpnHelpers.cc) -----------------------------------------------------------------
uint16_t GetNetUShort(const uint8_t* p);
void PutNetUShort(uint8_t* p, uint16_t v);
const uint8_t* VpnTrFrameEtherType(const uint8_t* frame, UINT length);
const uint8_t* VpnTrFrameArpOffset(const uint8_t* frame, UINT length);
const uint8_t* VpnTrFrameIpOffset(const uint8_t* frame, UINT length);
const uint8_t* VpnFddiFrameEtherType(const uint8_t* frame, UINT length);
const uint8_t* VpnFddiFrameArpOffset(const uint8_t* frame, UINT length);
const uint8_t* VpnFddiFrameIpOffset(const uint8_t* frame, UINT length);
// The EtherType bytes of a frame on the interface's medium, or null.
const uint8_t* VpnFrameEtherType(VpnAdapter* adapter, const uint8_t* frame, UINT length);
bool QueryIPHeader(const uint8_t* ip, int field, bool check_version, uint32_t* value);
void SetIPHeader(uint8_t* ip, int field, int version, uint32_t value);
bool VpnIsIpPacket(VpnAdapter* adapter, const uint8_t* frame, UINT length);
bool VpnMacBroadcastCheck(VpnAdapter* adapter, const uint8_t* frame, UINT length);
// The IP header of a frame and its total length; false when there is none.
// `truncated` (when given) tells a frame shorter than the IP total length.
bool VpnQueryIpFromData(VpnAdapter* adapter, uint8_t* frame, UINT length, uint8_t** ip, UINT* total_length,
                        bool* truncated = nullptr);
bool VpnQueryIpFromNdisPacket(VpnAdapter* adapter, NDIS_PACKET* packet, uint8_t** ip, UINT* total_length,
                              bool* truncated = nullptr);
bool NeedsToBeFragmented(VpnAdapter* adapter, NDIS_PACKET* packet);
uint16_t VpnComputeChecksum(const void* data, UINT length);
uint16_t VpnIncrementalChecksum(int version, uint16_t checksum, uint32_t old_value, uint32_t new_value);
bool VpnCompareIpAddresses(int version, const uint8_t* a, const uint8_t* b);
void VpnMoveIpAddress(int version, uint8_t* destination, const uint8_t* source);
bool VpnIpBroadcastAddress(int version, const uint8_t* address);
bool VpnIpSubnetBroadcast(VpnAdapter* adapter, int version, const uint8_t* address);
bool VpnIpClassSubnetBroadcast(int version, const uint8_t* address);
bool VpnLoopbackAddressCheck(int version, const uint8_t* source, const uint8_t* destination);
int VpnParseIpServiceOptions(const uint8_t* ip, UINT length);
VpnAdapter* FindAdapter(uint32_t address);
// The interface's current address or one on its address list.
bool VpnIsInterfaceAddress(VpnAdapter* adapter, uint32_t address);
// An address of any interface of the host.
bool VpnIsHostAddress(uint32_t address);
void VpnUpdateStats(VpnAdapter* adapter, int direction, NDIS_PACKET* packet);
void VpnUpdateStatsFound(VpnAdapter* adapter, int direction, const VpnFoundIp& found);
void VpnUpdateTotalStats(VpnAdapter* adapter, int direction, uint64_t packets, uint64_t bytes);
void VpnUpdateTunnelStats(VpnAdapter* adapter, int direction, uint64_t packets, uint64_t bytes);
void VpnZeroAdapterStats(VpnAdapter* adapter);
void VpnFreeNdisPacket(NDIS_PACKET* packet);
int VpnBcopy(const void* source, void* destination, int count);
int VpnBzero(void* block, int count);
// The frame of a driver packet (its first buffer) and its total length.
uint8_t* VpnPacketFrame(NDIS_PACKET* packet, UINT* length);
// A contiguous driver packet (one buffer) over a copy of frame, from the
// interface's send pools and send memory; null on a shortage (counted).
NDIS_PACKET* VpnMakeSendPacket(VpnAdapter* adapter, const uint8_t* frame, UINT length);

// ---- packet log (VpnLog.cc) ---------------------------------------------------------------------
// A packet-log event: code, argument count (1 to 6) and six arguments, as
// eight little-endian u32 words. Addresses, ports and the fragment field
// are the packet's bytes as they stand (network order) widened to 32 bits.
constexpr uint32_t VPN_LOG_EVENT_BYTES = 32;
constexpr uint32_t VPN_EVENT_RECORD_BYTES = 40;  // what a queued record counts in the queue's total
constexpr uint32_t VPN_EVENT_THRESHOLD_DEFAULT = 10;
constexpr uint32_t VPN_EVENT_TIMEOUT_DEFAULT_MS = 120000;
struct VpnLogEvent {
  uint32_t code;
  uint32_t count;
  uint32_t argument[6];
};
// Sets up the queue and starts the first rate-limit period (first call only).
void VpnEventLogInit();
// Frees what is queued and stops the period timer.
void VpnEventLogShutdown();
NTSTATUS VpnEventLogEnQueue(const VpnLogEvent& event);
NTSTATUS VpnEventLogDeQueue(void* buffer, uint32_t length, uint32_t* bytes);
void VpnEventLogResetTimeout(void* s1, void* context, void* s2, void* s3);
NTSTATUS VpnSetLogThreshold(const void* input, uint32_t length);
void VpnLogIp(uint32_t code, uint32_t address1, uint32_t address2);
void VpnLogIpFragment(uint32_t code, uint32_t source, uint32_t destination, uint32_t fragment, uint32_t adapter);
void VpnLogAdapter(uint32_t code, uint32_t adapter);
void VpnLogIpAdapter(uint32_t code, uint32_t source, uint32_t destination, uint32_t adapter);
void VpnLogIpProtocol(uint32_t code, uint32_t source, uint32_t destination, uint32_t protocol, uint32_t adapter);
// Queues nothing unless the datagram is TCP or UDP; a port the datagram
// does not hold is given as 0.
void VpnLogIpPort(uint32_t code, uint32_t adapter, const uint8_t* ip, UINT length);
// The filter-refusal record (codes 4 to 8) of a datagram.
void VpnLogFilter(const uint8_t* ip, UINT length);
// The duplicate rule: true when an event about `source` is to be skipped
// (verbose off and the same source as the last one logged through
// `last_source`); otherwise remembers the source and returns false.
bool VpnLogSkipDuplicate(uint32_t* last_source, uint32_t source);

// ---- trace queue (VpnTrace.cc) ----------------------------------------------------------------------
// Trace modes of an interface.
constexpr uint32_t VPN_TRACE_OFF = 0, VPN_TRACE_FULL = 1, VPN_TRACE_PARTIAL = 2;
// Sets up the queue and creates "VpnTraceEvent" (first call only).
NTSTATUS VpnTraceQueueInit();
// Frees every entry; the queue is no longer set up.
void VpnTraceShutdown();
NTSTATUS VpnTraceSetMode(VpnAdapter* adapter, uint32_t mode);
// Captures the frame of a driver packet.
NDIS_STATUS VpnTraceEnqueuePacket(VpnAdapter* adapter, NDIS_PACKET* packet);
// Captures header_size bytes of header followed by size bytes of data
// (an indicated frame: its MAC header and look-ahead).
NDIS_STATUS VpnTraceEnqueueData(VpnAdapter* adapter, const void* header, UINT header_size, const void* data,
                                UINT size);
// The oldest entry of `adapter` (or of any interface when null) as a trace
// record: u64 capture time, u32 slot, u32 medium, the captured bytes.
NTSTATUS VpnTraceDequeue(VpnAdapter* adapter, void* buffer, uint32_t length, uint32_t* bytes);
void VpnTracePurge(VpnAdapter* adapter);

// ---- fragmentation and fragment statistics (VpnFragment.cc) ------------------------------------
// The fragment statistics, in the order the device reports them.
enum VpnFragStat : int {
  VpnFragmentsMade, VpnFragmentsEntered, VpnFragmentsDiscarded, VpnFragmentsDrained, VpnFragmentsTimedOut,
  VpnDatagramsReassembled, VpnDatagramsFragmented, VpnDiscardEvents, VpnFragStatUnused, VpnFragStatCount
};
void VpnFragStatsInit();
void VpnFragStatsAdd(VpnFragStat which, uint32_t n);
// 36 bytes of statistics into the buffer; shorter: STATUS_INFO_LENGTH_MISMATCH.
NTSTATUS VpnQueryFragStatistics(void* buffer, uint32_t length, uint32_t* bytes);
void VpnResetFragStatistics();
// An empty driver packet of `total` bytes: one buffer from the send pools
// and send memory, or two (the first `header` bytes, the rest) from the
// receive pools and receive memory. Shortages are counted.
NTSTATUS CreatePacket(VpnAdapter* adapter, NDIS_PACKET** packet, UINT buffers, UINT total, UINT header);
// Splits a driver packet into fragments no larger than the interface's
// frame size, each with the whole IP header; the fragments are appended to
// `fragments` (linked through their MacReserved area). The packet itself
// is not changed. On failure the list is left empty.
NDIS_STATUS VpnIpFragment(VpnAdapter* adapter, NDIS_PACKET* packet, bool receive_side, LIST_ENTRY* fragments);

// ---- reassembly (VpnReassembly.cc) ----------------------------------------------------------------
// Sets up the queues and starts the time-out timer (first call only).
void VpnIpAssemblyInitialize();
// Stops the timer and frees every incomplete datagram.
void VpnIpAssemblyShutdown();
// Takes a fragment: 1 when it completed its datagram and `packet` now holds
// the whole datagram; 0 when the packet was taken (kept or discarded).
int VpnIpReassembly(VpnAdapter* adapter, NDIS_PACKET* packet, uint8_t* ip, UINT length);
// Frees every incomplete datagram (memory is short).
void VpnIpAssemblyDrain();

// ---- forwarding, injection and ICMP errors (VpnForward.cc) -------------------------------------
// Sets up the forward queue and starts its sweep timer (first call only).
void VpnForwardInitQueue();
// Stops the timer and frees every parked datagram.
void VpnForwardShutdown();
uint32_t VpnForwardQueueLength();
// Parks a copy of a datagram under `destination` (network order); kind 2
// only, else STATUS_NOT_SUPPORTED.
NTSTATUS VpnForwardEnqueue(uint32_t kind, uint32_t destination, const uint8_t* datagram, UINT length);
// Parks the datagram under its IP destination and hands a route token for
// it to the host stack through the interface in slot 0.
NTSTATUS VpnForwardInput(const uint8_t* datagram, UINT length);
NTSTATUS VpnGenerateRouteToken(uint32_t destination);
// Sends every datagram parked for `destination` through the interface
// behind the token's link header; frees the token; returns 0 (taken).
int VpnForwardFromQueue(VpnAdapter* adapter, NDIS_PACKET* token, uint32_t destination);
void VpnForwardToMac(VpnAdapter* adapter, NDIS_PACKET* token, const uint8_t* datagram, UINT length);
// Delivers a datagram to the host stack above the interface as if received.
int VpnForwardToIp(VpnAdapter* adapter, const uint8_t* datagram, UINT length);
// An ICMP error of `type` and `code` about the offending datagram, sent
// back to its source when the interface answers with ICMP errors.
void VpnGenerateIcmp(VpnAdapter* adapter, const uint8_t* ip, UINT length, uint8_t type, uint8_t code);

// ---- transparency destinations of an interface (VpnTransparencyDestinations.cc) ---------------------------
bool VpnXparencyDbAdd(VpnAdapter* adapter, uint32_t address, uint32_t mask);
void VpnXparencyDbDeleteAll(VpnAdapter* adapter);
// True for one of the interface's addresses or a destination inside one of
// its transparency pairs (network byte order).
bool VpnXparencyAllowed(VpnAdapter* adapter, uint32_t destination);
uint32_t VpnXparencyCount(VpnAdapter* adapter);

// ---- transparency database (VpnTransparencyConnections.cc) ------------------------------------------------
constexpr uint32_t VPN_TRANSPARENCY_MAX_RECORDS = 65536;
// One TCP connection; addresses and ports in network byte order.
struct VpnTransparencyRecord {
  LIST_ENTRY links;
  // On the list of half-open records (oldest first) while `half_open`.
  LIST_ENTRY half_open_links;
  // On the list of records with an identification while `identified`.
  LIST_ENTRY identified_links;
  uint8_t identified;
  uint32_t use_count;
  uint8_t half_open, mark_count, delete_pending;
  uint32_t version;
  uint32_t client, real_destination, firewall;
  uint16_t client_port, destination_port;
  uint16_t identification;
  uint8_t answered;         // the host's SYN-ACK was seen
  uint32_t host_sequence;   // its sequence number (host order)
};
// Sets up the database with its clean-up period: 15 to 3600 seconds, else
// 30 (first call only).
void VpnInitTransparencyDatabase(uint32_t seconds);
// Arms the clean-up timer, which then re-arms itself (first call only).
void VpnStartTransparencyTimer();
// Stops the timer and frees every record; the database is no longer set up.
void VpnTransparencyShutdown();
void VpnTransparencyDeleteAll();
uint32_t VpnTransparencyPeriodMs();
uint32_t VpnTransparencyEntryCount();
// False when no record could be made (memory, or the table is full of
// records whose handshake finished). half_open: made by a client's SYN, so
// it stays half-open until the client's first acknowledgment
// acknowledging the host's SYN-ACK (VpnTransparencyLookupToMe). When the table is full, a
// new record takes the place of the oldest half-open one.
bool VpnCreateTransparencyRecord(uint32_t version, uint32_t client, uint16_t client_port, uint32_t real_destination,
                                 uint16_t destination_port, uint32_t firewall, uint16_t identification,
                                 bool half_open = false);
// acknowledgment (host order; 0 for none): the segment looked up is the
// client's ACK without SYN with this number; when it acknowledges the
// host's SYN-ACK, the record's half-open time ends.
bool VpnTransparencyLookupToMe(uint32_t version, uint32_t client, uint16_t client_port, uint32_t real_destination,
                               uint16_t destination_port, VpnTransparencyRecord* copy, uint32_t acknowledgment = 0);
uint32_t VpnTransparencyHalfOpenCount();
bool VpnTransparencyLookupFromMe(uint32_t version, uint32_t client, uint16_t client_port, uint32_t firewall,
                                 uint16_t destination_port, VpnTransparencyRecord* copy);
bool VpnTransparencyFragmentLookup(uint32_t version, uint32_t client, uint32_t firewall, uint16_t identification,
                                   VpnTransparencyRecord* copy);
void VpnMarkTransparencyRecordForDelete(uint32_t version, uint32_t client, uint16_t client_port,
                                        uint32_t real_destination, uint16_t destination_port, uint32_t firewall);
void VpnSaveTransparencyIpIdentification(uint32_t version, uint32_t client, uint16_t client_port,
                                         uint32_t real_destination, uint16_t destination_port, uint32_t firewall,
                                         uint16_t identification);
// The timer routine: one clean-up tick.
void VpnTransparencyRecordCleanUp(void* s1, void* context, void* s2, void* s3);
uint32_t FindFirewallIpAddress(VpnAdapter* adapter, uint32_t client, uint32_t destination);
// 1: accepted (the destination may have been rewritten); 0: refused; 2: no record.
int VpnReceiveTransparency(VpnAdapter* adapter, uint8_t* ip, UINT length);
// False: drop (the source may have been rewritten otherwise).
bool VpnTransmitTransparency(VpnAdapter* adapter, uint8_t* ip, UINT length);
// The 12-byte device query (host byte order): the connection's real
// destination, or the local address when no record exists (network order).
uint32_t VpnTransparencyQuery(const uint8_t* in);

// ---- SYN-flood protection (VpnSyn.cc) -----------------------------------------------------------
constexpr uint32_t VPN_SYN_MAX_PENDING = 65536;       // pending entries in all
// Received packets an interface holds for its receive thread, and how many
// of them may wait before SYN protection sheds untrusted SYNs unqueued.
constexpr UINT VPN_RECEIVE_PACKETS = 512;
constexpr uint32_t VPN_RECEIVE_SHED_AT = VPN_RECEIVE_PACKETS / 2;
// Well below the pool: a reader waiting for the pool's packets is woken by
// the frees beyond these.
constexpr uint32_t VPN_RECEIVE_KEPT_PACKETS = VPN_RECEIVE_PACKETS / 4;
// Untrusted SYNs passed to the host that its answers (SYN-ACK or RST) have
// not yet made up for, before further ones are shed; an eighth of them is
// written off every VPN_SYN_DEBT_DECAY_MS, for answers lost on the way.
constexpr int64_t VPN_SYN_DEBT_LIMIT = 512;
constexpr uint64_t VPN_SYN_DEBT_DECAY_MS = 100;
constexpr uint64_t VPN_SYN_PENDING_MAX_AGE_MS = 30000;  // a handshake may take this long
struct VpnAntiSynThresholds {
  uint32_t max_synack_retransmits, max_failed_connects, max_pending_entries, max_trusted_addresses;
};
void VpnSynInit();
// Frees every entry and the reset list.
void VpnSynShutdown();
NTSTATUS VpnSetAntiSynThresholds(const VpnAntiSynThresholds& thresholds);
VpnAntiSynThresholds VpnSynThresholds();
NTSTATUS VpnSynAllocateResetList();
uint32_t VpnSynCleanResetList();
uint32_t VpnSynCleanDB();
// False: the segment has been dropped.
bool VpnSynProcessReceive(VpnAdapter* adapter, const uint8_t* ip, UINT length);
bool VpnSynProcessTransmit(VpnAdapter* adapter, const uint8_t* ip, UINT length);
// Whether a received IPv4 datagram (ip, the bytes at hand) is shed: a SYN
// without ACK from a client that is not trusted, on an interface with the
// SYN flag, under protection, while the interface's receive queue is behind
// or the host has not answered VPN_SYN_DEBT_LIMIT of the untrusted SYNs
// passed to it. Such a SYN is dropped before it takes a receive packet, so
// that a flood of them, which the receive thread, the host and the way back
// cannot all keep up with, does not crowd out at random the frames of
// trusted clients and of connections already made.
bool VpnSynShedReceive(VpnAdapter* adapter, const uint8_t* ip, UINT length);
int64_t VpnSynDebt();
// Test seam: the bound of pending entries in all (0 restores VPN_SYN_MAX_PENDING).
void VpnSynSetPendingBound(uint32_t bound);
bool VpnSynIsTrustedAddress(uint32_t address);
bool VpnSynAddTrustedAddress(uint32_t address);
void VpnSynConnectFailure(uint32_t address);
uint32_t VpnSynTrustedCount();
uint32_t VpnSynPendingCount();
// Switches global SYN protection on (allocating the reset list first) or
// off (cleaning the tables and the reset list).
NTSTATUS VpnSynSwitchOn();
void VpnSynSwitchOff();
// An interface lost its SYN flag: protection goes off when the interfaces
// from slot 0 up to the first empty slot have none.
void VpnSynFlagCleared();

// ---- filter sets and address groups (VpnFilter.cc) ----------------------------------------------
constexpr uint32_t VPN_FILTER_SETS = 256;  // numbered sets, and numbered groups
// A filter rule (40 bytes as handed in, little-endian; addresses, masks and
// ports in host byte order).
struct VpnFilterRule {
  uint16_t set;
  bool source_is_group;
  uint16_t source_group;
  uint32_t source, source_mask;
  bool destination_is_group;
  uint16_t destination_group;
  uint32_t destination, destination_mask;
  uint16_t source_port_low, source_port_high, destination_port_low, destination_port_high;
  uint16_t icmp_or_established;  // ICMP: the type (above 18: any); TCP: established only
  uint8_t protocol;              // 0: any
  uint8_t verdict;               // 0: refuse
};
// Reads the 40-byte form; false when the set number is 256 or more.
bool VpnFilterRuleFromBytes(const uint8_t* in, VpnFilterRule* rule);
void VpnFilterDbInit();
void VpnGroupDbInit();
bool VpnFilterDbAdd(const VpnFilterRule& rule);
bool VpnFilterDbDeleteAll();
bool VpnGroupDbAdd(uint16_t group, uint32_t address, uint32_t mask);  // host byte order
bool VpnGroupDbDeleteAll();
bool ip_filter_group_has_address(uint32_t group, uint32_t address);
// The verdict of set `set` on a datagram of `length` bytes (0: refuse).
// The caller holds the filter lock (the interfaces' judges read the sets'
// indexes without it, see VpnFilter.cc). `short_datagram` (when given) is set
// when a rule tested a field beyond the datagram's end.
uint8_t ip_filter(const uint8_t* ip, UINT length, uint32_t set, bool* short_datagram);
// The verdict of set `set` without the caller holding the lock: the set's
// index is read without it (see VpnFilter.cc). The interfaces' judges.
uint8_t VpnFilterJudge(const uint8_t* ip, UINT length, uint32_t set, bool* short_datagram);
// The same verdict found by testing every rule of the set in order, without
// the set's index; the index must always agree with it.
uint8_t ip_filter_linear(const uint8_t* ip, UINT length, uint32_t set, bool* short_datagram);

// ---- the filter sets' index (VpnFilterIndex.cc) --------------------------------------------------
// A copy of a set's rules in order with, per class of protocol, source and
// destination first octet and destination port high byte, the rules that
// may match; the filter tests only those, in order.
struct VpnFilterIndex;
struct VpnFilterIndexKey {
  uint8_t protocol;
  uint32_t source, destination;  // host byte order
  int32_t destination_port;      // -1: the rules cannot read the ports
};
// An empty index with room for at least `rules` rules; nullptr when out of memory.
VpnFilterIndex* vpn_filter_index_new(uint32_t rules);
void vpn_filter_index_free(VpnFilterIndex* index);
// Adds the next rule in order; false when the index is full.
bool vpn_filter_index_append(VpnFilterIndex* index, const VpnFilterRule& rule);
uint32_t vpn_filter_index_count(const VpnFilterIndex* index);
const VpnFilterRule& vpn_filter_index_rule(const VpnFilterIndex* index, uint32_t position);
// The first rule at or after `from` that may match the key; -1 when none.
int64_t vpn_filter_index_next(const VpnFilterIndex* index, const VpnFilterIndexKey& key, uint32_t from);
// The same among the first `count` rules (a count read before, so a judge
// reading without the lock tests the rules of one moment).
int64_t vpn_filter_index_next_below(const VpnFilterIndex* index, const VpnFilterIndexKey& key, uint32_t from,
                                    uint32_t count);
// The interface's input set on a received frame (header and look-ahead),
// its output set on a packet to send; false: refused (events queued).
bool VpnFilterInterfaceInput(VpnAdapter* adapter, const uint8_t* frame, UINT length);
// The same, telling where the whole datagram was found (`ip` null when it
// was not: no IP header, or fewer bytes than its total length).
bool VpnFilterInterfaceInput(VpnAdapter* adapter, const uint8_t* frame, UINT length, const uint8_t** ip,
                             UINT* total);
bool VpnFilterInterfaceOutput(VpnAdapter* adapter, NDIS_PACKET* packet);

// ---- anti-spoofing and port-scan detection (VpnSpoof.cc) ------------------------------------------
void VpnSpoofDbInit();
void VpnSpoofDbShutdown();
// Network byte order: the interface's address, the network and its mask.
bool VpnSpoofDbAdd(uint32_t interface_address, uint32_t network, uint32_t mask);
bool VpnSpoofDbDeleteAll();
// True when `source` may not arrive on the interface.
bool VpnSpoofCheck(uint32_t source, VpnAdapter* adapter);
void VpnPortScanInit();
void VpnPortScanEnable();
void VpnPortScanDisable();
bool VpnPortScanEnablePort(uint8_t protocol, uint16_t port);
bool VpnPortScanProcessReceive(VpnAdapter* adapter, const uint8_t* ip, UINT length);

// ---- configuration kept across restarts (VpnSaved.cc) --------------------------------------------
// The filter rules, address groups and interface parameters the driver was
// last given are kept in the registry store under VPN_SAVED_KEY, so a driver
// that was killed comes back with them before it passes a frame.
constexpr const char* VPN_SAVED_KEY = "SYSTEM\\CurrentControlSet\\Services\\Vpn\\Saved";
void VpnSavedFilterAdd(const uint8_t* rule);  // the 40-byte form
void VpnSavedFilterClear();
void VpnSavedGroupAdd(const uint8_t* entry);  // the 20-byte form
void VpnSavedGroupClear();
void VpnSavedIfParms(uint32_t slot, const uint8_t* record, uint32_t length);
// At driver start: the saved rules and groups. STATUS_REGISTRY_CORRUPT, with
// the file and line on standard error, when the store cannot be read: the
// driver does not start rather than start with no filter.
NTSTATUS VpnSavedRestoreFilters();
// When an interface takes its slot: its saved parameters;
// STATUS_REGISTRY_CORRUPT as above, and the interface does not open.
NTSTATUS VpnSavedRestoreInterface(VpnAdapter* adapter);
// Applies an interface-parameters record (checked by the caller) to an interface.
NTSTATUS VpnApplyIfParms(VpnAdapter* adapter, const uint8_t* in, uint32_t length);
// Checks the length and set numbers of an interface-parameters record.
NTSTATUS VpnCheckIfParms(const uint8_t* in, uint32_t length);

// ---- device (VpnDevice.cc) ------------------------------------------------------------------------
NTSTATUS VpnDispatchCreate(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS VpnDispatchClose(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS VpnDispatchRead(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS VpnDispatchWrite(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS VpnDispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp);

// ---- tunnels (VpnTunnelDb.cc, VpnTunnel.cc, VpnTunnelQueue.cc) --------------------------------------
constexpr uint32_t VPN_TUNNEL_RECORD_BYTES = 116;
constexpr uint32_t VPN_READ_HEADER_BYTES = 16;
constexpr uint32_t VPN_READ_QUEUE_MAX_RECORDS = 4096;
constexpr uint64_t VPN_READ_QUEUE_MAX_BYTES = 8u * 1024 * 1024;
constexpr uint32_t VPN_DEBUG_IO_MAX_BYTES = 128 * 1024;
constexpr uint16_t VPN_IMPLICIT_TUNNEL_PORT = 420;
// Packets for the tunnel daemon dropped because its read queue was full
// (counted on the interface the packet came through or went to).
constexpr uint32_t VPN_ERROR_READ_QUEUE_DROPPED = 5;
struct VpnTunnelAhState {
  uint32_t spi;
  uint16_t sequence;
};
struct VpnTunnelEspState {
  uint32_t spi;
  uint16_t sequence;
  uint16_t spare;
};
struct VpnTunnelIpipState {
  uint16_t identifier;
  uint16_t sequence;
};
// One end of a tunnel; addresses and masks in network byte order.
struct VpnTunnelEndpoint {
  uint32_t peer_gateway, own_gateway, network, mask;
  uint16_t mode, ah_transform, esp_transform, ipip_transform;
  VpnTunnelAhState* ah_state;
  VpnTunnelEspState* esp_state;
  VpnTunnelIpipState* ipip_state;
};
struct VpnTunnelEntry {
  uint32_t id;
  VpnTunnelEntry* next;
  uint32_t filter_set;
  uint16_t kind;
  VpnTunnelEndpoint endpoint[2];
};
// The interface that has the address, or null; changes nothing.
VpnAdapter* vpn_local_interface_address(uint32_t address);
void VpnTunnelDbInit();
// Checks and stores a 116-byte tunnel record; false leaves the database as it was.
bool VpnTunnelDbAdd(const uint8_t* record);
bool VpnTunnelDbDeleteId(uint32_t id);
void VpnTunnelDbFree(VpnTunnelEntry* entry);
bool VpnTunnelDbDeleteAll();
uint32_t VpnTunnelDbCount();
uint32_t GetIpTable2Bin(uint32_t a, uint32_t b);
// The lookups; the caller holds the filter lock and copies what it needs
// from the entry before releasing it. `which` gets an endpoint index.
VpnTunnelEntry* vpn_find_tunnel_for_id(uint32_t id);
VpnTunnelEntry* vpn_find_tunnel_for_vpn(const uint8_t* ip, UINT length, int* which);
VpnTunnelEntry* vpn_find_tunnel_for_endpoints(uint32_t x, uint32_t y);
VpnTunnelEntry* vpn_find_tunnel_for_ip(const uint8_t* ip, UINT length, int* which);
VpnTunnelEntry* vpn_find_tunnel_for_peer_ip(const uint8_t* ip, UINT length, int* which);
// True when the address is the peer gateway of a tunnel end whose own
// gateway is this host (takes the filter lock).
bool VpnTunnelIsPeerGateway(uint32_t address);
// Receive step of the policy: with tunnels on, the tunnel classification;
// with tunnels off, the refusal of encapsulated packets. 0: the packet is
// taken; otherwise *ip and *length locate its datagram afresh.
int VpnTunnelReceiveStep(VpnAdapter* adapter, NDIS_PACKET* packet, uint8_t** ip, UINT* length);
int VpnTunnelProcessReceive(VpnAdapter* adapter, NDIS_PACKET* packet, bool fragment, uint8_t* ip, UINT length);
int VpnTunnelProcessTransmit(VpnAdapter* adapter, NDIS_PACKET* packet, uint8_t* ip, UINT length);
bool VpnTunnelImplicitBuild(const uint8_t* datagram, UINT length);
NTSTATUS VpnForwardFromVpnDaemon(const uint8_t* record, UINT length);
// The read queue to the tunnel daemon and the write queue beside it.
void VpnIoQueueInit();
void VpnIoQueueShutdown();
NTSTATUS VpnQueueForRead(uint32_t kind, const uint32_t header[4], const uint8_t* data, UINT length);
NTSTATUS VpnDequeueRead(void* buffer, uint32_t length, uint32_t* bytes);
NTSTATUS VpnDequeueWrite(void* buffer, uint32_t length, uint32_t* bytes);
NTSTATUS VpnDebugIoQueue(const uint8_t* input, uint32_t length);
NTSTATUS VpnPurgeReadIoQueue();
NTSTATUS VpnPurgeWriteIoQueue();
uint32_t VpnReadQueueLength();

}  // namespace ostrel::vpn
