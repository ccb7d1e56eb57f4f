// Virtual adapters, their binding to real adapters, interfaces and their
// slots, and the learning of an interface's IP addresses.
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

bool copy_name(NDIS_STRING* to, const NDIS_STRING& from) {
  *to = NDIS_STRING{};
  if (from.MaximumLength == 0) return true;
  void* p;
  if (VpnAllocateMemory(&p, from.MaximumLength) != NDIS_STATUS_SUCCESS) return false;
  memset(p, 0, from.MaximumLength);
  memcpy(p, from.Buffer, from.Length);
  to->Buffer = static_cast<uint16_t*>(p);
  to->Length = from.Length;
  to->MaximumLength = from.MaximumLength;
  return true;
}

void free_name(NDIS_STRING* s) {
  VpnFreeMemory(s->Buffer, s->MaximumLength);
  *s = NDIS_STRING{};
}

VpnAdapter* new_record() {
  void* p;
  if (VpnAllocateMemory(&p, sizeof(VpnAdapter)) != NDIS_STATUS_SUCCESS) return nullptr;
  memset(p, 0, sizeof(VpnAdapter));
  return new (p) VpnAdapter();
}

void free_record(VpnAdapter* a) {
  a->~VpnAdapter();
  memset(static_cast<void*>(a), 0, sizeof(VpnAdapter));
  VpnFreeMemory(a, sizeof(VpnAdapter));
}

void free_addresses(VpnAdapter* a) {
  while (VpnAddressEntry* e = a->address_list) {
    a->address_list = e->next;
    VpnFreeMemory(e, sizeof *e);
  }
}

}  // namespace

NDIS_STATUS VpnAddAdapter(NDIS_HANDLE, NDIS_HANDLE configuration, NDIS_STRING* adapter_name) {
  VpnAdapter* t = new_record();
  if (t == nullptr) return NDIS_STATUS_RESOURCES;
  NDIS_STATUS status = NDIS_STATUS_RESOURCES;
  NDIS_HANDLE config = nullptr;
  if (!copy_name(&t->own_name, *adapter_name)) goto fail;
  t->mac_handle = VpnMac->mac_handle;
  t->protocol_handle = VpnMac->protocol_handle;
  t->configuration_handle = configuration;
  NdisOpenConfiguration(&status, &config, configuration);
  if (status != NDIS_STATUS_SUCCESS) {
    config = nullptr;
    goto fail;
  }
  NDIS_STRING* binding;
  NdisReadBindingInformation(&status, &binding, config);
  if (status != NDIS_STATUS_SUCCESS) goto fail;
  if (!copy_name(&t->lower_name, *binding)) {
    status = NDIS_STATUS_RESOURCES;
    goto fail;
  }
  status = NdisRegisterAdapter(&t->adapter_handle, t->mac_handle, t, configuration, &t->own_name, nullptr);
  if (status != NDIS_STATUS_SUCCESS) goto fail;
  NdisRegisterAdapterShutdownHandler(t->adapter_handle, t, VpnAdapterShutdownHandler);
  NdisCloseConfiguration(config);
  return NDIS_STATUS_SUCCESS;
fail:
  if (config != nullptr) NdisCloseConfiguration(config);
  free_name(&t->own_name);
  free_name(&t->lower_name);
  free_record(t);
  return status;
}

void VpnRemoveAdapter(NDIS_HANDLE adapter_context) {
  auto* t = static_cast<VpnAdapter*>(adapter_context);
  if (NdisDeregisterAdapter(t->adapter_handle) != NDIS_STATUS_SUCCESS) return;
  free_name(&t->own_name);
  free_name(&t->lower_name);
  free_record(t);
}

void VpnAdapterShutdownHandler(void*) {}

NDIS_STATUS VpnOpenAdapter(NDIS_STATUS* open_error, NDIS_HANDLE* binding, UINT* selected_medium, NDIS_MEDIUM* media,
                           UINT media_count, NDIS_HANDLE upper_binding, NDIS_HANDLE adapter_context, UINT,
                           void*) {
  auto* t = static_cast<VpnAdapter*>(adapter_context);
  *binding = nullptr;
  // Only ten interfaces fit the table: an eleventh open is refused.
  if (VpnMac->interface_count >= VPN_MAX_INTERFACES) return NDIS_STATUS_RESOURCES;
  VpnAdapter* a = new_record();
  if (a == nullptr) return NDIS_STATUS_RESOURCES;
  // The copy shares the template's names; only the template frees them.
  a->protocol_handle = t->protocol_handle;
  a->mac_handle = t->mac_handle;
  a->adapter_handle = t->adapter_handle;
  a->configuration_handle = t->configuration_handle;
  a->own_name = t->own_name;
  a->lower_name = t->lower_name;
  a->upper_binding = upper_binding;
  a->state = VPN_STATE_CLOSING;  // not usable until the open succeeds
  a->open_done = 0;
  a->open_status = 0;
  a->open_error_status = 0;
  *binding = a;
  NDIS_STATUS status;
  NdisOpenAdapter(&status, open_error, &a->lower_binding, selected_medium, media, media_count, a->protocol_handle, a,
                  &a->lower_name, 0, nullptr);
  if (status == NDIS_STATUS_PENDING) {
    while (!a->open_done) NdisStallExecution(10000);
    status = a->open_status;
    if (open_error) *open_error = a->open_error_status;
  }
  if (status == NDIS_STATUS_SUCCESS) {
    a->medium = media[*selected_medium];
    status = VpnInitializeAdapter(a);
    if (status != NDIS_STATUS_SUCCESS) {
      NDIS_STATUS ignored;
      NdisCloseAdapter(&ignored, a->lower_binding);
    }
  }
  if (status != NDIS_STATUS_SUCCESS) {
    // A failed open leaves nothing behind.
    *binding = nullptr;
    free_record(a);
    return status;
  }
  a->state = VPN_STATE_OPEN;
  return NDIS_STATUS_SUCCESS;
}

void VpnProtoOpenAdapterComplete(NDIS_HANDLE binding, NDIS_STATUS status, NDIS_STATUS open_error) {
  auto* a = static_cast<VpnAdapter*>(binding);
  a->open_status = status;
  a->open_error_status = open_error;
  a->open_done = 1;
}

NDIS_STATUS VpnAllocatePacketPool(VpnAdapter* a) {
  NDIS_STATUS s;
  NdisAllocatePacketPool(&s, &a->receive_packet_pool, VPN_RECEIVE_PACKETS, 4);
  if (s != NDIS_STATUS_SUCCESS) return s;
  NdisAllocatePacketPool(&s, &a->send_packet_pool, 512, 4);
  if (s != NDIS_STATUS_SUCCESS) return s;
  NdisAllocateBufferPool(&s, &a->receive_buffer_pool, 1024);
  if (s != NDIS_STATUS_SUCCESS) return s;
  NdisAllocateBufferPool(&s, &a->send_buffer_pool, 512);
  return s;
}

void VpnDeAllocatePacketPool(VpnAdapter* a) {
  if (a->receive_packet_pool) NdisFreePacketPool(a->receive_packet_pool);
  if (a->send_packet_pool) NdisFreePacketPool(a->send_packet_pool);
  if (a->receive_buffer_pool) NdisFreeBufferPool(a->receive_buffer_pool);
  if (a->send_buffer_pool) NdisFreeBufferPool(a->send_buffer_pool);
  a->receive_packet_pool = a->send_packet_pool = a->receive_buffer_pool = a->send_buffer_pool = nullptr;
}

NDIS_STATUS VpnInitializeAdapter(VpnAdapter* a) {
  NDIS_STATUS status = VpnAllocatePacketPool(a);
  if (status != NDIS_STATUS_SUCCESS) {
    VpnDeAllocatePacketPool(a);
    return status;
  }
  NdisAllocateSpinLock(&a->send_lock);
  NdisAllocateSpinLock(&a->transparency_lock);
  InitializeListHead(&a->pending_sends);
  InitializeListHead(&a->recovered_sends);
  InitializeListHead(&a->transparency_list);
  a->input_filter_set = a->output_filter_set = 0;
  a->port_scan_flag = 0;
  a->last_logged_source = 0;
  a->address_list = nullptr;
  a->learning_done = 0;
  a->trace_mode = 0;
  a->icmp_reply_mode = VPN_ICMP_SILENT;
  a->queued_receives = 0;
  NdisInitializeTimer(&a->learning_timer, IpAddressLearningComplete, a);
  KeInitializeEvent(&a->receive_event, SynchronizationEvent, false);
  a->receive_thread_running = 0;
  a->receive_running = 0;
  a->receive_again = 0;
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  uint32_t slot = 0;
  while (slot < VPN_MAX_INTERFACES && VpnMac->interfaces[slot] != nullptr) slot++;
  if (slot == VPN_MAX_INTERFACES) {
    NdisReleaseSpinLock(&VpnMac->mode_lock);
    VpnDeAllocatePacketPool(a);
    return NDIS_STATUS_RESOURCES;
  }
  VpnMac->interfaces[slot] = a;
  a->slot = slot;
  VpnMac->interface_count++;
  if (VpnMac->interface_slots_used <= slot) VpnMac->interface_slots_used = slot + 1;
  NdisReleaseSpinLock(&VpnMac->mode_lock);
  // The parameters this slot was last given apply before its first frame;
  // an interface whose parameters cannot be read does not open.
  NTSTATUS restored = VpnSavedRestoreInterface(a);
  if (restored != STATUS_SUCCESS) {
    NdisAcquireSpinLock(&VpnMac->mode_lock);
    VpnMac->interfaces[slot] = nullptr;
    VpnMac->interface_count--;
    NdisReleaseSpinLock(&VpnMac->mode_lock);
    VpnDeAllocatePacketPool(a);
    return NDIS_STATUS_FAILURE;
  }
  a->initialized = true;
  // The receive thread starts with the interface; a failure leaves the
  // start to the next receive-complete.
  a->state = VPN_STATE_OPEN;
  if (VpnMac->transparency_mode) VpnStartTransparencyTimer();
  VpnStartReadThread(a);
  return NDIS_STATUS_SUCCESS;
}

void VpnUnInitializeAdapter(VpnAdapter* a) {
  // Everything that still refers to the record ends first: the receive
  // thread, the learning timer, queued receives, pending sends and traces.
  a->state = VPN_STATE_CLOSING;
  VpnStopReadThread(a);
  bool cancelled;
  NdisCancelTimer(&a->learning_timer, &cancelled);
  VpnRecoverReceive(a);
  VpnFreeReceiveRecords(a);
  VpnAbortSends(a, NDIS_STATUS_REQUEST_ABORTED, true);
  VpnTracePurge(a);
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  if (VpnMac->interfaces[a->slot] == a) {
    VpnMac->interfaces[a->slot] = nullptr;
    VpnMac->interface_count--;
  }
  NdisReleaseSpinLock(&VpnMac->mode_lock);
  // The last interface with the SYN flag takes protection with it.
  if (a->syn_flag && VpnMac->syn_protection) {
    a->syn_flag = 0;
    VpnSynFlagCleared();
  }
  VpnDeAllocatePacketPool(a);
  free_addresses(a);
  VpnXparencyDbDeleteAll(a);
  free_record(a);
}

NDIS_STATUS VpnCloseAdapter(NDIS_HANDLE binding) {
  auto* a = static_cast<VpnAdapter*>(binding);
  a->state = VPN_STATE_CLOSING;
  NDIS_STATUS status;
  NdisCloseAdapter(&status, a->lower_binding);
  if (status == NDIS_STATUS_SUCCESS) VpnUnInitializeAdapter(a);
  return status;
}

void VpnProtoCloseAdapterComplete(NDIS_HANDLE binding, NDIS_STATUS status) {
  auto* a = static_cast<VpnAdapter*>(binding);
  NdisCompleteCloseAdapter(a->upper_binding, status);
  if (status == NDIS_STATUS_SUCCESS) VpnUnInitializeAdapter(a);
}

VpnAdapter* FindInstance(uint32_t key) {
  for (uint32_t slot = 0; slot < VPN_MAX_INTERFACES; slot++) {
    VpnAdapter* a = VpnMac->interfaces[slot];
    if (a == nullptr) continue;
    if (a->current_address == key || a->slot == key) return a;
    for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
      if (e->address == key) {
        a->current_address = key;
        return a;
      }
    }
  }
  return nullptr;
}

NDIS_STATUS SaveIpAddress(VpnAdapter* a, uint32_t address, uint32_t mask) {
  VpnAddressEntry* e = a->address_list;
  while (e != nullptr && e->address != address) e = e->next;
  if (e == nullptr) {
    void* p;
    NDIS_STATUS status = VpnAllocateMemory(&p, sizeof(VpnAddressEntry));
    if (status != NDIS_STATUS_SUCCESS) return status;
    e = static_cast<VpnAddressEntry*>(p);
    e->address = address;
    e->mask = 0xFFFFFFFFu;
    e->broadcast = 0;
    e->next = a->address_list;
    a->address_list = e;
  }
  if (mask != 0xFFFFFFFFu && mask != e->mask) {
    e->mask = mask;
    e->broadcast = ~mask | address;
  }
  return NDIS_STATUS_SUCCESS;
}

void VpnIpAddressDiscovery(VpnAdapter* a, const uint8_t* frame, UINT length) {
  const uint8_t* arp = nullptr;
  switch (a->medium) {
    case NdisMedium802_3:
    case NdisMediumWan:
      if (length >= 42 && frame[12] == 0x08 && frame[13] == 0x06) arp = frame + 14;
      break;
    case NdisMedium802_5: {
      const uint8_t* type = VpnTrFrameEtherType(frame, length);
      if (type != nullptr && type[0] == 0x08 && type[1] == 0x06) arp = VpnTrFrameArpOffset(frame, length);
      break;
    }
    case NdisMediumFddi: {
      const uint8_t* type = VpnFddiFrameEtherType(frame, length);
      if (type != nullptr && type[0] == 0x08 && type[1] == 0x06) arp = VpnFddiFrameArpOffset(frame, length);
      break;
    }
    default: break;
  }
  if (arp == nullptr) return;
  uint32_t address;
  memcpy(&address, arp + 14, 4);
  if (address == 0) return;
  if (!a->address_known) {
    a->current_address = address;
    a->address_known = 1;
    SaveIpAddress(a, address, 0xFFFFFFFFu);
    NdisSetTimer(&a->learning_timer, VPN_LEARNING_WINDOW_MS);
  } else {
    SaveIpAddress(a, address, 0xFFFFFFFFu);
  }
}

void IpAddressLearningComplete(void*, void* context, void*, void*) {
  static_cast<VpnAdapter*>(context)->learning_done = 1;
}

}  // namespace ostrel::vpn
