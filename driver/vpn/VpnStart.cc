// Driver start and unload, the registry value, and the memory accounting.
#include <cstring>
#include <new>
#include <string>

#include "driver/vpn/VpnDriver.h"
#include "platform/system/registry.h"

namespace ostrel::vpn {

VpnGlobal* VpnMac = nullptr;

NTSTATUS ReadRegistry(const char* registry_path, uint32_t* value) {
  std::string path;
  try {
    path = std::string(registry_path) + "\\Parameters";
  } catch (...) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *value = 0;
  HKEY key;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc != ERROR_SUCCESS) return STATUS_OBJECT_NAME_NOT_FOUND;
  DWORD type = 0, data = 0, size = sizeof data;
  rc = RegQueryValueExA(key, "TransparencyTimer", nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return STATUS_OBJECT_NAME_NOT_FOUND;
  *value = data;
  return STATUS_SUCCESS;
}

NDIS_STATUS VpnAllocateMemory(void** pointer, UINT size) {
  *pointer = nullptr;
  VpnGlobal* g = VpnMac;
  if (g == nullptr) return STATUS_UNSUCCESSFUL;
  if (g->allocated_bytes.load() > VPN_MEMORY_RELIEF) {
    // Relieve memory: trace records of every interface, then reassembly.
    g->relief_runs++;
    for (uint32_t slot = 0; slot < VPN_MAX_INTERFACES; slot++) {
      if (VpnAdapter* a = g->interfaces[slot]) VpnTracePurge(a);
    }
    VpnIpAssemblyDrain();
  }
  if (g->allocated_bytes.load() + size > VPN_MEMORY_CEILING) return NDIS_STATUS_RESOURCES;
  NDIS_STATUS status = NdisAllocateMemory(pointer, size, 0, ~0ull);
  if (status != NDIS_STATUS_SUCCESS) return status;
  g->allocated_bytes += size;
  return NDIS_STATUS_SUCCESS;
}

void VpnFreeMemory(void* pointer, UINT size) {
  if (pointer == nullptr) return;
  NdisFreeMemory(pointer, size, 0);
  if (VpnMac != nullptr) VpnMac->allocated_bytes -= size;
}

namespace {

void register_characteristics(NDIS_PROTOCOL_CHARACTERISTICS* p, NDIS_MAC_CHARACTERISTICS* m) {
  p->MajorNdisVersion = 3;
  p->MinorNdisVersion = 0;
  p->OpenAdapterCompleteHandler = VpnProtoOpenAdapterComplete;
  p->CloseAdapterCompleteHandler = VpnProtoCloseAdapterComplete;
  p->SendCompleteHandler = VpnProtoSendComplete;
  p->TransferDataCompleteHandler = VpnProtoTransferDataComplete;
  p->ResetCompleteHandler = VpnProtoResetComplete;
  p->RequestCompleteHandler = VpnProtoRequestComplete;
  p->ReceiveHandler = VpnProtoReceive;
  p->ReceiveCompleteHandler = VpnProtoReceiveComplete;
  p->StatusHandler = VpnProtoStatus;
  p->StatusCompleteHandler = VpnProtoStatusComplete;
  m->MajorNdisVersion = 3;
  m->MinorNdisVersion = 0;
  m->OpenAdapterHandler = VpnOpenAdapter;
  m->CloseAdapterHandler = VpnCloseAdapter;
  m->SendHandler = VpnSend;
  m->TransferDataHandler = VpnTransferData;
  m->ResetHandler = VpnReset;
  m->RequestHandler = VpnRequest;
  m->QueryGlobalStatisticsHandler = VpnQueryGlobalStatistics;
  m->UnloadMacHandler = VpnUnloadMac;
  m->AddAdapterHandler = VpnAddAdapter;
  m->RemoveAdapterHandler = VpnRemoveAdapter;
}

// Releases what start made, in reverse; safe on a partly started driver.
void cleanup(VpnGlobal* g) {
  NDIS_STATUS s;
  VpnEventLogShutdown();
  VpnTraceShutdown();
  VpnIpAssemblyShutdown();
  VpnForwardShutdown();
  VpnTransparencyShutdown();
  VpnSynShutdown();
  VpnFilterDbDeleteAll();
  VpnGroupDbDeleteAll();
  VpnSpoofDbShutdown();
  VpnTunnelDbDeleteAll();
  VpnIoQueueShutdown();
  if (g->link_created) IoDeleteSymbolicLink(VPN_LINK_NAME);
  if (g->device != nullptr) IoDeleteDevice(g->device);
  ndis_free_named_event(g->read_event);
  ndis_free_named_event(g->log_event);
  ndis_free_named_event(g->trace_event);
  if (g->protocol_handle != nullptr) NdisDeregisterProtocol(&s, g->protocol_handle);
  if (g->mac_handle != nullptr) NdisDeregisterMac(&s, g->mac_handle);
  NDIS_HANDLE wrapper = g->wrapper;
  VpnMac = nullptr;
  g->~VpnGlobal();
  NdisFreeMemory(g, sizeof(VpnGlobal), 0);
  NdisTerminateWrapper(wrapper, nullptr);
}

}  // namespace

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const char* registry_path) {
  uint32_t timer = 0;
  ReadRegistry(registry_path, &timer);
  NDIS_HANDLE wrapper;
  NdisInitializeWrapper(&wrapper, driver, nullptr, nullptr);
  void* block;
  if (NdisAllocateMemory(&block, sizeof(VpnGlobal), 0, ~0ull) != NDIS_STATUS_SUCCESS) {
    NdisTerminateWrapper(wrapper, nullptr);
    return STATUS_UNSUCCESSFUL;
  }
  memset(block, 0, sizeof(VpnGlobal));
  auto* g = new (block) VpnGlobal();
  g->allocated_bytes = sizeof(VpnGlobal);
  NdisAllocateSpinLock(&g->mode_lock);
  NdisAllocateSpinLock(&g->filter_lock);
  g->wrapper = wrapper;
  VpnMac = g;
  VpnFilterDbInit();
  VpnGroupDbInit();
  VpnSpoofDbInit();
  VpnPortScanInit();
  VpnTunnelDbInit();
  VpnFragStatsInit();
  g->driver = driver;
  g->transparency_timer = timer;

  NDIS_PROTOCOL_CHARACTERISTICS pc;
  NDIS_MAC_CHARACTERISTICS mc;
  register_characteristics(&pc, &mc);
  NDIS_STATUS status;
  if (!ndis_string_create(&pc.Name, VPN_PROTOCOL_NAME) || !ndis_string_create(&mc.Name, VPN_MAC_NAME)) {
    ndis_string_free(&pc.Name);
    cleanup(g);
    return STATUS_UNSUCCESSFUL;
  }
  NdisRegisterProtocol(&status, &g->protocol_handle, &pc, sizeof pc);
  ndis_string_free(&pc.Name);
  if (status != NDIS_STATUS_SUCCESS) {
    g->protocol_handle = nullptr;
    ndis_string_free(&mc.Name);
    cleanup(g);
    return STATUS_UNSUCCESSFUL;
  }
  NdisRegisterMac(&status, &g->mac_handle, wrapper, g, &mc, sizeof mc);
  ndis_string_free(&mc.Name);
  if (status != NDIS_STATUS_SUCCESS) {
    g->mac_handle = nullptr;
    cleanup(g);
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS nt = IoCreateDevice(driver, 0, VPN_DEVICE_NAME, FILE_DEVICE_DATALINK, 0, false, &g->device);
  if (nt != STATUS_SUCCESS) {
    g->device = nullptr;
    cleanup(g);
    return nt;
  }
  driver->MajorFunction[IRP_MJ_CREATE] = VpnDispatchCreate;
  driver->MajorFunction[IRP_MJ_CLOSE] = VpnDispatchClose;
  driver->MajorFunction[IRP_MJ_READ] = VpnDispatchRead;
  driver->MajorFunction[IRP_MJ_WRITE] = VpnDispatchWrite;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = VpnDispatchDeviceControl;
  nt = IoCreateSymbolicLink(VPN_LINK_NAME, VPN_DEVICE_NAME);
  if (nt != STATUS_SUCCESS) {
    cleanup(g);
    return nt;
  }
  g->link_created = true;

  g->tunnel_mode = 0;
  g->transparency_mode = 1;
  g->gateway_mode = 0;
  g->client_mode = 0;
  g->filtering = 1;
  g->fragment_filtering = 1;
  g->tcp_reset = 1;
  g->verbose = 1;
  g->syn_protection = 0;
  g->port_scan = 0;
  g->client_peer = 0;

  g->read_event = IoCreateNotificationEvent("\\BaseNamedObjects\\VpnSignalEvent", &g->read_event_handle);
  if (g->read_event != nullptr) KeClearEvent(g->read_event);
  g->log_event = IoCreateNotificationEvent("\\BaseNamedObjects\\VpnLoggingEvent", &g->log_event_handle);
  if (g->log_event != nullptr) KeClearEvent(g->log_event);
  if (g->read_event == nullptr || g->log_event == nullptr) {
    cleanup(g);
    return STATUS_UNSUCCESSFUL;
  }
  VpnEventLogInit();
  // Without its event the trace queue stays not set up; the driver runs on.
  VpnTraceQueueInit();
  VpnIpAssemblyInitialize();
  VpnInitTransparencyDatabase(g->transparency_timer);
  VpnForwardInitQueue();
  VpnSynInit();
  // What the driver was last given, before any interface passes a frame.
  VpnSavedRestoreFilters();
  return STATUS_SUCCESS;
}

void VpnUnloadMac(NDIS_HANDLE) {
  // Deregisters both registrations and frees the global block, and with
  // them the device, the link and the events that start made.
  VpnDriverUnload(nullptr);
}

void VpnDriverUnload(DRIVER_OBJECT*) {
  VpnGlobal* g = VpnMac;
  if (g == nullptr) return;
  cleanup(g);
}

}  // namespace ostrel::vpn
