// The network-driver interface and the few kernel services that the packet
// driver calls, as a user-space library. Drivers are written against these
// names exactly as they would be against the kernel's:
//
//   memory            NdisAllocateMemory, NdisFreeMemory
//   packets, buffers  fixed-size packet and buffer pools, buffer chains
//   locks, timers     NDIS_SPIN_LOCK, NDIS_TIMER (on a clock a test can drive)
//   threads, events   PsCreateSystemThread, KEVENT, named notification events
//                     ("\BaseNamedObjects\X" is the drive root's named event X)
//   registration      NdisRegisterMac / NdisRegisterProtocol, adapters,
//                     configuration and binding information
//   bindings          NdisOpenAdapter / NdisCloseAdapter, send, transfer,
//                     requests, resets, and indications both ways
//   devices           a small IRP model (ndis_device.h)
//
// A MAC (a real adapter's driver, or the packet driver's own virtual MAC)
// registers characteristics and adapters; a protocol opens an adapter by
// name and gets an open block, the binding handle on which it sends,
// transfers, asks and resets. The MAC indicates receives, completions and
// status on the same open block (its NDIS binding context), and the library
// hands them to the protocol's handlers with the protocol's own binding
// context. Nothing here knows about a particular MAC or protocol; the
// in-process fakes (ndis_fake.h) and the Linux binding (ndis_linux.h) are
// MACs and protocols like any other.
//
// Every allocation can be made to fail for tests through platform_fail_next
// with the function's name ("NdisAllocateMemory", "NdisAllocatePacket",
// "NdisAllocateBuffer", "NdisAllocatePacketPool", "NdisAllocateBufferPool",
// "PsCreateSystemThread", "IoCreateNotificationEvent").
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "platform/base/ntstatus.h"
#include "platform/base/types.h"

namespace ostrel {

using NDIS_STATUS = uint32_t;
using NDIS_HANDLE = void*;

// NDIS status values.
constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0x00000000u;
constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x00000103u;
constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003u;
constexpr NDIS_STATUS NDIS_STATUS_NOT_INDICATING = 0x00010004u;
constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_UP = 0x40010008u;
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = 0xC0000001u;
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = 0xC000009Au;
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = 0xC00000BBu;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_PACKET = 0xC0010003u;
constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = 0xC001000Cu;
constexpr NDIS_STATUS NDIS_STATUS_RESET_IN_PROGRESS = 0xC001000Du;
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = 0xC0010013u;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = 0xC0010017u;
constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = 0xC001001Eu;
constexpr NDIS_STATUS NDIS_STATUS_CLOSING = 0xC0010002u;

// Media.
using NDIS_MEDIUM = uint32_t;
constexpr NDIS_MEDIUM NdisMedium802_3 = 0;
constexpr NDIS_MEDIUM NdisMedium802_5 = 1;
constexpr NDIS_MEDIUM NdisMediumFddi = 2;
constexpr NDIS_MEDIUM NdisMediumWan = 3;

// Object identifiers of requests.
constexpr uint32_t OID_GEN_MEDIA_IN_USE = 0x00010104u;
constexpr uint32_t OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105u;
constexpr uint32_t OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106u;
constexpr uint32_t OID_GEN_CURRENT_LOOKAHEAD = 0x0001010Fu;
constexpr uint32_t OID_802_3_PERMANENT_ADDRESS = 0x01010101u;
constexpr uint32_t OID_802_3_CURRENT_ADDRESS = 0x01010102u;

// A counted UTF-16 string, as adapter and binding names are passed.
struct NDIS_STRING {
  uint16_t Length = 0;         // bytes in use
  uint16_t MaximumLength = 0;  // bytes of Buffer
  uint16_t* Buffer = nullptr;
};
// Allocates Buffer from text (ASCII); false when out of memory.
bool ndis_string_create(NDIS_STRING* s, const std::string& text);
void ndis_string_free(NDIS_STRING* s);
std::string ndis_string_text(const NDIS_STRING& s);

// ---- memory -------------------------------------------------------------
// Zero-initialised is not promised: callers zero what they need.
NDIS_STATUS NdisAllocateMemory(void** address, UINT length, UINT flags, uint64_t highest_acceptable);
void NdisFreeMemory(void* address, UINT length, UINT flags);
// Test seam: after `skip` more successful calls, the next NdisAllocateMemory
// fails (once), so a shortage deep inside a path can be reached.
void ndis_fail_memory_after(unsigned skip);
// Bytes currently held through NdisAllocateMemory in this process.
uint64_t ndis_memory_in_use();

// ---- buffers and packets --------------------------------------------------
struct NdisBufferPool;
struct NdisPacketPool;

struct NDIS_BUFFER {
  NDIS_BUFFER* Next = nullptr;
  void* VirtualAddress = nullptr;
  UINT Length = 0;
  NdisBufferPool* pool = nullptr;
  bool unmappable = false;  // test seam: NdisQueryBuffer gives no address
};

constexpr UINT NDIS_PROTOCOL_RESERVED_MAX = 16;

struct NDIS_PACKET {
  NDIS_BUFFER* Head = nullptr;
  NDIS_BUFFER* Tail = nullptr;
  NdisPacketPool* pool = nullptr;
  unsigned char ProtocolReserved[NDIS_PROTOCOL_RESERVED_MAX] = {};
  // Room for the MAC that a packet was handed to (its own bookkeeping).
  unsigned char MacReserved[16] = {};
};

// Pools of fixed size: a pool of n descriptors hands out at most n at once.
void NdisAllocatePacketPool(NDIS_STATUS* status, NDIS_HANDLE* pool, UINT descriptors, UINT reserved);
void NdisFreePacketPool(NDIS_HANDLE pool);
void NdisAllocatePacket(NDIS_STATUS* status, NDIS_PACKET** packet, NDIS_HANDLE pool);
void NdisFreePacket(NDIS_PACKET* packet);
void NdisAllocateBufferPool(NDIS_STATUS* status, NDIS_HANDLE* pool, UINT descriptors);
void NdisFreeBufferPool(NDIS_HANDLE pool);
void NdisAllocateBuffer(NDIS_STATUS* status, NDIS_BUFFER** buffer, NDIS_HANDLE pool, void* address, UINT length);
void NdisFreeBuffer(NDIS_BUFFER* buffer);
// A real adapter whose frames can wait where they lie (a receive ring that
// the kernel fills and drops from when it is full) lets its receive thread
// wait for a packet descriptor instead of having the frame refused when a
// protocol's pool is empty: while `wait` is set on a thread, an allocation
// there from an empty packet pool first calls wait->before(wait->context)
// (the adapter's receive-complete, so the thread that returns the packets
// runs), then waits until a descriptor is freed, *wait->stop is set or
// wait->limit_ms have passed, and only then fails as usual. Null ends it.
struct NdisAllocationWait {
  void (*before)(void* context) = nullptr;
  void* context = nullptr;
  const std::atomic<bool>* stop = nullptr;
  unsigned limit_ms = 0;
};
void ndis_set_allocation_wait(const NdisAllocationWait* wait);
// Descriptors in use (for leak checks in tests).
UINT ndis_packet_pool_in_use(NDIS_HANDLE pool);
UINT ndis_buffer_pool_in_use(NDIS_HANDLE pool);

void NdisChainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER* buffer);
void NdisChainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER* buffer);
void NdisUnchainBufferAtFront(NDIS_PACKET* packet, NDIS_BUFFER** buffer);
void NdisUnchainBufferAtBack(NDIS_PACKET* packet, NDIS_BUFFER** buffer);
// Any output may be null.
void NdisQueryPacket(NDIS_PACKET* packet, UINT* physical_count, UINT* buffer_count, NDIS_BUFFER** first,
                     UINT* total_length);
void NdisQueryBuffer(NDIS_BUFFER* buffer, void** address, UINT* length);
void NdisGetNextBuffer(NDIS_BUFFER* buffer, NDIS_BUFFER** next);
// Copies up to count bytes of the packet from offset into out; bytes copied.
UINT ndis_packet_copy_out(NDIS_PACKET* packet, UINT offset, UINT count, void* out);
// Copies up to count bytes of in into the packet's buffers in chain order,
// passing over a buffer that gives no address; bytes copied.
UINT ndis_packet_copy_in(NDIS_PACKET* packet, const void* in, UINT count);

// ---- doubly linked lists (the kernel's list entries) ----------------------------
struct LIST_ENTRY {
  LIST_ENTRY* Flink = nullptr;
  LIST_ENTRY* Blink = nullptr;
};
inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void RemoveEntryList(LIST_ENTRY* e) {
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
  e->Flink = e->Blink = e;
}
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* e) {
  e->Flink = head;
  e->Blink = head->Blink;
  head->Blink->Flink = e;
  head->Blink = e;
}
inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* e) {
  e->Flink = head->Flink;
  e->Blink = head;
  head->Flink->Blink = e;
  head->Flink = e;
}
// Null when the list is empty.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
  if (IsListEmpty(head)) return nullptr;
  LIST_ENTRY* e = head->Flink;
  RemoveEntryList(e);
  return e;
}
// Moves every entry of from to the tail of to, in order.
inline void AppendList(LIST_ENTRY* from, LIST_ENTRY* to) {
  while (LIST_ENTRY* e = RemoveHeadList(from)) InsertTailList(to, e);
}

// ---- spin locks, stalls ----------------------------------------------------
struct NDIS_SPIN_LOCK {
  std::mutex lock;
};
void NdisAllocateSpinLock(NDIS_SPIN_LOCK* lock);
void NdisFreeSpinLock(NDIS_SPIN_LOCK* lock);
void NdisAcquireSpinLock(NDIS_SPIN_LOCK* lock);
void NdisReleaseSpinLock(NDIS_SPIN_LOCK* lock);
void NdisStallExecution(UINT microseconds);

// ---- timers and their clock --------------------------------------------------
// Timers run on one clock per process: the real clock with a timer thread,
// or, after ndis_clock_manual(), a clock that only ndis_clock_advance moves
// (due timers then run on the advancing thread).
using NDIS_TIMER_FUNCTION = void (*)(void* system1, void* context, void* system2, void* system3);
struct NDIS_TIMER {
  NDIS_TIMER_FUNCTION function = nullptr;
  void* context = nullptr;
  uint64_t due = 0;
  bool armed = false;
};
void NdisInitializeTimer(NDIS_TIMER* timer, NDIS_TIMER_FUNCTION function, void* context);
void NdisSetTimer(NDIS_TIMER* timer, UINT milliseconds);
// Disarms the timer; when its routine is running on another thread, waits
// for it to end, so the timer's memory may be freed afterwards.
void NdisCancelTimer(NDIS_TIMER* timer, bool* cancelled);
void ndis_clock_manual();
void ndis_clock_advance(uint64_t milliseconds);
uint64_t ndis_clock_now();

// ---- system threads and events ---------------------------------------------------
struct SystemThread;
using PKSTART_ROUTINE = void (*)(void* context);
// Starts a thread running routine(context).
NTSTATUS PsCreateSystemThread(SystemThread** thread, PKSTART_ROUTINE routine, void* context);
// Waits for the thread to end and releases it.
void ps_join_system_thread(SystemThread* thread);
// Raises the calling thread's scheduling priority where the system allows
// it (real-time priorities need privileges; without them nothing changes).
void KeSetPriorityThread(int priority);
// The processor on which the process's one real-time system thread (one
// that raised itself to priority 16 or above) last ran; -1 while there is
// none, or more than one.
int ndis_realtime_thread_cpu();

enum EVENT_TYPE { NotificationEvent, SynchronizationEvent };
// The state is a futex word that a set changes without a lock: a set from
// a thread the waiter preempts (a real-time waiter on the setter's
// processor) does not hand a lock back and forth between them.
struct KEVENT {
  std::atomic<uint32_t> signalled{0};
  std::atomic<uint32_t> waiters{0};  // threads in a wait: a set wakes only when there are
  EVENT_TYPE type = NotificationEvent;
  HANDLE named = nullptr;  // set for named events: state lives in the named object
};
void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, bool state);
void KeSetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
// Waits until signalled (a synchronization event is cleared by the wait).
// timeout_ms < 0 waits without limit; returns false on time-out.
bool KeWaitForSingleObject(KEVENT* event, int64_t timeout_ms);
// A notification event "\BaseNamedObjects\NAME": the drive root's named
// event NAME, created (or opened when it exists), not signalled. Null on
// failure. ndis_free_named_event closes it.
KEVENT* IoCreateNotificationEvent(const char* name, HANDLE* handle);
void ndis_free_named_event(KEVENT* event);

// ---- requests -------------------------------------------------------------------
constexpr uint32_t NdisRequestQueryInformation = 0;
constexpr uint32_t NdisRequestSetInformation = 1;
struct NDIS_REQUEST {
  uint32_t RequestType = NdisRequestQueryInformation;
  uint32_t Oid = 0;
  void* InformationBuffer = nullptr;
  UINT InformationBufferLength = 0;
  UINT BytesDone = 0;  // written by a query, read by a set
  UINT BytesNeeded = 0;
};

// ---- frames held where they lie --------------------------------------------------
// A MAC whose received frames stay where they lie after their indication
// (a receive ring that the kernel refills only when told) may let a
// protocol keep referring to the indicated frame instead of copying it: the
// header and look-ahead stay valid and unchanged by the MAC until the
// protocol releases its hold, from any thread. The MAC gives the memory back
// for new frames only after every hold on it is released.
struct NDIS_RECEIVE_HOLD {
  void (*Release)(NDIS_RECEIVE_HOLD* hold) = nullptr;
};

// ---- characteristics --------------------------------------------------------------
struct NDIS_PROTOCOL_CHARACTERISTICS {
  uint8_t MajorNdisVersion = 3;
  uint8_t MinorNdisVersion = 0;
  NDIS_STRING Name;
  void (*OpenAdapterCompleteHandler)(NDIS_HANDLE ctx, NDIS_STATUS status, NDIS_STATUS open_error) = nullptr;
  void (*CloseAdapterCompleteHandler)(NDIS_HANDLE ctx, NDIS_STATUS status) = nullptr;
  void (*SendCompleteHandler)(NDIS_HANDLE ctx, NDIS_PACKET* packet, NDIS_STATUS status) = nullptr;
  void (*TransferDataCompleteHandler)(NDIS_HANDLE ctx, NDIS_PACKET* packet, NDIS_STATUS status,
                                      UINT transferred) = nullptr;
  void (*ResetCompleteHandler)(NDIS_HANDLE ctx, NDIS_STATUS status) = nullptr;
  void (*RequestCompleteHandler)(NDIS_HANDLE ctx, NDIS_REQUEST* request, NDIS_STATUS status) = nullptr;
  NDIS_STATUS (*ReceiveHandler)(NDIS_HANDLE ctx, NDIS_HANDLE receive_ctx, void* header, UINT header_size,
                                void* lookahead, UINT lookahead_size, UINT packet_size) = nullptr;
  void (*ReceiveCompleteHandler)(NDIS_HANDLE ctx) = nullptr;
  void (*StatusHandler)(NDIS_HANDLE ctx, NDIS_STATUS status, void* buffer, UINT size) = nullptr;
  void (*StatusCompleteHandler)(NDIS_HANDLE ctx) = nullptr;
};

struct NDIS_MAC_CHARACTERISTICS {
  uint8_t MajorNdisVersion = 3;
  uint8_t MinorNdisVersion = 0;
  NDIS_STRING Name;
  // ndis_binding_ctx is the open block: the MAC indicates on it.
  NDIS_STATUS (*OpenAdapterHandler)(NDIS_STATUS* open_error, NDIS_HANDLE* mac_binding, UINT* selected_medium,
                                    NDIS_MEDIUM* media, UINT media_count, NDIS_HANDLE ndis_binding_ctx,
                                    NDIS_HANDLE mac_adapter_ctx, UINT open_options, void* addressing) = nullptr;
  NDIS_STATUS (*CloseAdapterHandler)(NDIS_HANDLE mac_binding) = nullptr;
  NDIS_STATUS (*SendHandler)(NDIS_HANDLE mac_binding, NDIS_PACKET* packet) = nullptr;
  NDIS_STATUS (*TransferDataHandler)(NDIS_HANDLE mac_binding, NDIS_HANDLE receive_ctx, UINT offset, UINT count,
                                     NDIS_PACKET* packet, UINT* transferred) = nullptr;
  NDIS_STATUS (*ResetHandler)(NDIS_HANDLE mac_binding) = nullptr;
  NDIS_STATUS (*RequestHandler)(NDIS_HANDLE mac_binding, NDIS_REQUEST* request) = nullptr;
  // Optional: a hold on the frame of the indication under way (null when
  // this frame cannot be held).
  NDIS_RECEIVE_HOLD* (*HoldReceiveHandler)(NDIS_HANDLE mac_binding, NDIS_HANDLE receive_ctx) = nullptr;
  NDIS_STATUS (*QueryGlobalStatisticsHandler)(NDIS_HANDLE mac_adapter_ctx, NDIS_REQUEST* request) = nullptr;
  void (*UnloadMacHandler)(NDIS_HANDLE mac_ctx) = nullptr;
  NDIS_STATUS (*AddAdapterHandler)(NDIS_HANDLE mac_ctx, NDIS_HANDLE configuration, NDIS_STRING* name) = nullptr;
  void (*RemoveAdapterHandler)(NDIS_HANDLE mac_adapter_ctx) = nullptr;
};

// ---- registration ---------------------------------------------------------------
// The wrapper handle stands for one driver's registration with the library.
void NdisInitializeWrapper(NDIS_HANDLE* wrapper, void* driver_object, void* registry_path, void* unused);
void NdisTerminateWrapper(NDIS_HANDLE wrapper, void* unused);
void NdisRegisterProtocol(NDIS_STATUS* status, NDIS_HANDLE* protocol, NDIS_PROTOCOL_CHARACTERISTICS* chars,
                          UINT chars_length);
void NdisDeregisterProtocol(NDIS_STATUS* status, NDIS_HANDLE protocol);
void NdisRegisterMac(NDIS_STATUS* status, NDIS_HANDLE* mac, NDIS_HANDLE wrapper, NDIS_HANDLE mac_ctx,
                     NDIS_MAC_CHARACTERISTICS* chars, UINT chars_length);
void NdisDeregisterMac(NDIS_STATUS* status, NDIS_HANDLE mac);
// Adapter information is accepted and not used.
NDIS_STATUS NdisRegisterAdapter(NDIS_HANDLE* adapter, NDIS_HANDLE mac, NDIS_HANDLE mac_adapter_ctx,
                                NDIS_HANDLE configuration, NDIS_STRING* name, void* adapter_information);
NDIS_STATUS NdisDeregisterAdapter(NDIS_HANDLE adapter);
void NdisRegisterAdapterShutdownHandler(NDIS_HANDLE adapter, void* ctx, void (*handler)(void* ctx));

// Configuration: the library's record of one configured adapter of a MAC,
// with its binding (the name of the adapter it sits on, for intermediate
// drivers).
void NdisOpenConfiguration(NDIS_STATUS* status, NDIS_HANDLE* configuration, NDIS_HANDLE configuration_ctx);
void NdisReadBindingInformation(NDIS_STATUS* status, NDIS_STRING** binding, NDIS_HANDLE configuration);
void NdisCloseConfiguration(NDIS_HANDLE configuration);

// What the system's configuration does at boot: tell the MAC named
// mac_name to add adapter `name`, bound to `binding` (empty for none).
// Returns the MAC's add status.
NDIS_STATUS ndis_add_adapter(const std::string& mac_name, const std::string& name, const std::string& binding);
// Removes adapter `name` through its MAC's remove handler.
NDIS_STATUS ndis_remove_adapter(const std::string& name);
// Unloads the MAC named mac_name (its unload handler).
void ndis_unload_mac(const std::string& mac_name);

// ---- by plain name: what the bindings standing in for hardware share ------------------
// (ndis_named.cc) The calls above with the name given as text, which each
// turns into an NDIS_STRING for the call and frees after it.
NDIS_STATUS ndis_register_mac_named(NDIS_HANDLE* mac, const std::string& name, NDIS_MAC_CHARACTERISTICS* chars);
NDIS_STATUS ndis_register_protocol_named(NDIS_HANDLE* protocol, const std::string& name,
                                         NDIS_PROTOCOL_CHARACTERISTICS* chars);
NDIS_STATUS ndis_register_adapter_named(NDIS_HANDLE* adapter, NDIS_HANDLE mac, NDIS_HANDLE mac_adapter_ctx,
                                        const std::string& name);
NDIS_STATUS ndis_open_adapter_named(NDIS_HANDLE* binding, UINT* selected_medium, NDIS_MEDIUM* media,
                                    UINT media_count, NDIS_HANDLE protocol, NDIS_HANDLE protocol_ctx,
                                    const std::string& name);
// A MAC's open: the index of medium among the media the protocol offers, or
// false when it offers none such.
bool ndis_select_medium(const NDIS_MEDIUM* media, UINT media_count, NDIS_MEDIUM medium, UINT* selected);
// A MAC's answer to a query: copies the n bytes of value when the request's
// buffer holds them, else asks for n bytes and fails.
NDIS_STATUS ndis_request_answer(NDIS_REQUEST* request, const void* value, UINT n);

// ---- bindings: protocol side ---------------------------------------------------------
void NdisOpenAdapter(NDIS_STATUS* status, NDIS_STATUS* open_error, NDIS_HANDLE* binding, UINT* selected_medium,
                     NDIS_MEDIUM* media, UINT media_count, NDIS_HANDLE protocol, NDIS_HANDLE protocol_ctx,
                     NDIS_STRING* adapter_name, UINT open_options, void* addressing);
void NdisCloseAdapter(NDIS_STATUS* status, NDIS_HANDLE binding);
void NdisSend(NDIS_STATUS* status, NDIS_HANDLE binding, NDIS_PACKET* packet);
void NdisTransferData(NDIS_STATUS* status, NDIS_HANDLE binding, NDIS_HANDLE receive_ctx, UINT offset, UINT count,
                      NDIS_PACKET* packet, UINT* transferred);
void NdisRequest(NDIS_STATUS* status, NDIS_HANDLE binding, NDIS_REQUEST* request);
// During an indication on `binding`: a hold on its frame (see
// NDIS_RECEIVE_HOLD), or null when the MAC cannot hold it (the protocol
// copies what it keeps, as ever). NdisReleaseReceive ends the hold.
NDIS_RECEIVE_HOLD* NdisHoldReceive(NDIS_HANDLE binding, NDIS_HANDLE receive_ctx);
inline void NdisReleaseReceive(NDIS_RECEIVE_HOLD* hold) { hold->Release(hold); }
void NdisReset(NDIS_STATUS* status, NDIS_HANDLE binding);

// ---- bindings: MAC side (on the open block handed to the MAC's open) --------------------
void NdisIndicateReceive(NDIS_STATUS* status, NDIS_HANDLE open, NDIS_HANDLE receive_ctx, void* header,
                         UINT header_size, void* lookahead, UINT lookahead_size, UINT packet_size);
void NdisIndicateReceiveComplete(NDIS_HANDLE open);
void NdisCompleteSend(NDIS_HANDLE open, NDIS_PACKET* packet, NDIS_STATUS status);
void NdisCompleteTransferData(NDIS_HANDLE open, NDIS_PACKET* packet, NDIS_STATUS status, UINT transferred);
void NdisCompleteRequest(NDIS_HANDLE open, NDIS_REQUEST* request, NDIS_STATUS status);
void NdisCompleteReset(NDIS_HANDLE open, NDIS_STATUS status);
void NdisIndicateStatus(NDIS_HANDLE open, NDIS_STATUS status, void* buffer, UINT size);
void NdisIndicateStatusComplete(NDIS_HANDLE open);
void NdisCompleteOpenAdapter(NDIS_HANDLE open, NDIS_STATUS status, NDIS_STATUS open_error);
void NdisCompleteCloseAdapter(NDIS_HANDLE open, NDIS_STATUS status);

// Forgets every registration (between tests). Registrations still open
// are dropped, not closed.
void ndis_reset_library();

}  // namespace ostrel
