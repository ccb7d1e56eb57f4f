// The device "\Device\Vpn": its dispatch routines, the control-code
// dispatch with its two handler tables, and the common codes.
#include <arpa/inet.h>

#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

namespace {

using VpnIoctlHandler = NTSTATUS (*)(IRP* irp, IO_STACK_LOCATION* stack);

uint32_t in_length(IO_STACK_LOCATION* s) { return s->Parameters.DeviceIoControl.InputBufferLength; }
uint32_t out_length(IO_STACK_LOCATION* s) { return s->Parameters.DeviceIoControl.OutputBufferLength; }
uint8_t* buffer(IRP* irp) { return static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer); }

// The interface named by the 4-byte key at the start of the input (host
// byte order) or null.
VpnAdapter* key_interface(IRP* irp) {
  uint32_t key;
  memcpy(&key, buffer(irp), 4);
  return FindInstance(htonl(key));
}

void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

NTSTATUS VpnSetDebugMask(IRP*, IO_STACK_LOCATION*) { return STATUS_ACCESS_DENIED; }

NTSTATUS VpnGetInterfaceStatus(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4 || out_length(s) < 144) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  uint8_t* o = buffer(irp);
  memset(o, 0, 144);
  put32(o + 0, a->state);
  put32(o + 4, a->last_status);
  put32(o + 8, a->max_frame_size);
  put32(o + 12, a->max_lookahead);
  o[16] = a->address_known;
  memcpy(o + 20, &a->current_address, 4);
  put32(o + 24, a->medium);
  put32(o + 28, a->icmp_reply_mode);
  o[32] = VpnMac->transparency_mode;
  o[33] = a->port_scan_flag;
  o[34] = a->syn_flag;
  o[35] = a->multicast_flag;
  o[36] = VpnMac->tunnel_mode;
  o[37] = VpnMac->verbose;
  o[38] = VpnMac->gateway_mode;
  o[39] = VpnMac->client_mode;
  memcpy(o + 40, &a->input_filter_set, 2);
  memcpy(o + 42, &a->output_filter_set, 2);
  put32(o + 44, a->trace_mode);
  put32(o + 48, a->receive_pool_shortages);
  put32(o + 52, a->receive_memory_shortages);
  put32(o + 56, a->send_pool_shortages);
  put32(o + 60, a->send_memory_shortages);
  const VpnStatistics& st = a->stats;
  put64(o + 72, st.packets_received);
  put64(o + 80, st.packets_sent);
  put64(o + 88, st.bytes_received);
  put64(o + 96, st.bytes_sent);
  put64(o + 104, st.tunnel_packets_received);
  put64(o + 112, st.tunnel_packets_sent);
  put64(o + 120, st.tunnel_bytes_received);
  put64(o + 128, st.tunnel_bytes_sent);
  put32(o + 136, VpnTunnelDbCount());
  put32(o + 140, VpnTransparencyEntryCount());
  irp->IoStatus.Information = 144;
  return STATUS_SUCCESS;
}

NTSTATUS VpnGetErrorLog(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4 || out_length(s) < 96) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  memcpy(buffer(irp), a->error_counters, 96);
  irp->IoStatus.Information = 96;
  return STATUS_SUCCESS;
}

NTSTATUS VpnGetMacName(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  uint32_t room = out_length(s);
  if (room < a->own_name.Length) return STATUS_INFO_LENGTH_MISMATCH;
  uint8_t* o = buffer(irp);
  memcpy(o, a->own_name.Buffer, a->own_name.Length);
  uint32_t n = a->own_name.Length;
  if (room - n >= a->lower_name.Length) {
    memcpy(o + n, a->lower_name.Buffer, a->lower_name.Length);
    n += a->lower_name.Length;
  }
  irp->IoStatus.Information = n;
  return STATUS_SUCCESS;
}

uint32_t address_list_size(VpnAdapter* a) {
  if (!a->address_known) return 0;
  uint32_t n = 4;
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) n += 12;
  return n;
}

NTSTATUS VpnGetIpAddressListSize(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4 || out_length(s) < 4) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  put32(buffer(irp), address_list_size(a));
  irp->IoStatus.Information = 4;
  return STATUS_SUCCESS;
}

NTSTATUS VpnGetIpAddressList(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  uint32_t size = address_list_size(a);
  if (size > out_length(s)) return STATUS_INFO_LENGTH_MISMATCH;
  if (size == 0) return STATUS_SUCCESS;
  uint8_t* o = buffer(irp);
  memcpy(o, &a->current_address, 4);
  uint32_t n = 4;
  for (VpnAddressEntry* e = a->address_list; e != nullptr; e = e->next) {
    memcpy(o + n, &e->address, 4);
    memcpy(o + n + 4, &e->mask, 4);
    memcpy(o + n + 8, &e->broadcast, 4);
    n += 12;
  }
  irp->IoStatus.Information = n;
  return STATUS_SUCCESS;
}

NTSTATUS VpnGetAllocatedMemoryCount(IRP* irp, IO_STACK_LOCATION* s) {
  if (out_length(s) < 4) return STATUS_INFO_LENGTH_MISMATCH;
  uint64_t held = VpnMac->allocated_bytes.load();
  put32(buffer(irp), held > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(held));
  irp->IoStatus.Information = 4;
  return STATUS_SUCCESS;
}

NTSTATUS VpnClearInterfaceStats(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  VpnZeroAdapterStats(a);
  return STATUS_SUCCESS;
}

NTSTATUS VpnGetLogEvent(IRP* irp, IO_STACK_LOCATION* s) {
  uint32_t bytes = 0;
  NTSTATUS status = VpnEventLogDeQueue(buffer(irp), out_length(s), &bytes);
  irp->IoStatus.Information = bytes;
  return status;
}

NTSTATUS VpnSetLogThresholdCode(IRP* irp, IO_STACK_LOCATION* s) { return VpnSetLogThreshold(buffer(irp), in_length(s)); }

// Sets trace mode `mode`: with an empty input on every interface, slot 0,
// 1, 2, ... up to the first empty slot (an enable stops at its first
// error); with a key on that interface.
NTSTATUS set_trace(IRP* irp, IO_STACK_LOCATION* s, uint32_t mode) {
  uint32_t n = in_length(s);
  if (n == 0) {
    for (uint32_t slot = 0; slot < VPN_MAX_INTERFACES && VpnMac->interfaces[slot] != nullptr; slot++) {
      NTSTATUS status = VpnTraceSetMode(VpnMac->interfaces[slot], mode);
      if (status != STATUS_SUCCESS && mode != VPN_TRACE_OFF) return status;
    }
    return STATUS_SUCCESS;
  }
  if (n < 4 || (mode == VPN_TRACE_OFF && n != 4)) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  return VpnTraceSetMode(a, mode);
}

NTSTATUS VpnFullTraceEnable(IRP* irp, IO_STACK_LOCATION* s) { return set_trace(irp, s, VPN_TRACE_FULL); }
NTSTATUS VpnPartialTraceEnable(IRP* irp, IO_STACK_LOCATION* s) { return set_trace(irp, s, VPN_TRACE_PARTIAL); }
NTSTATUS VpnTraceDisable(IRP* irp, IO_STACK_LOCATION* s) { return set_trace(irp, s, VPN_TRACE_OFF); }

NTSTATUS VpnGetTraceData(IRP* irp, IO_STACK_LOCATION* s) {
  VpnAdapter* a = in_length(s) == 4 ? key_interface(irp) : nullptr;
  uint32_t bytes = 0;
  NTSTATUS status = VpnTraceDequeue(a, buffer(irp), out_length(s), &bytes);
  irp->IoStatus.Information = bytes;
  return status;
}

NTSTATUS VpnGetFragStats(IRP* irp, IO_STACK_LOCATION* s) {
  uint32_t bytes = 0;
  NTSTATUS status = VpnQueryFragStatistics(buffer(irp), out_length(s), &bytes);
  irp->IoStatus.Information = bytes;
  return status;
}

NTSTATUS VpnClearFragStats(IRP*, IO_STACK_LOCATION*) {
  VpnResetFragStatistics();
  return STATUS_SUCCESS;
}

// A mode switch: one byte of the global state, changed under the mode lock.
NTSTATUS set_mode(uint8_t* mode, uint8_t value) {
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  if (*mode != value) *mode = value;
  NdisReleaseSpinLock(&VpnMac->mode_lock);
  return STATUS_SUCCESS;
}

// The interface-parameters record: key, counts of address and
// transparency pairs, flags and filter sets, then the pairs.
NTSTATUS VpnIoctlSetIfParms(IRP* irp, IO_STACK_LOCATION* s) {
  uint32_t n = in_length(s);
  if (n < 40) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAdapter* a = key_interface(irp);
  if (a == nullptr) return STATUS_NO_SUCH_DEVICE;
  NTSTATUS checked = VpnCheckIfParms(buffer(irp), n);
  if (checked != STATUS_SUCCESS) return checked;
  VpnSavedIfParms(a->slot, buffer(irp), n);
  return VpnApplyIfParms(a, buffer(irp), n);
}

NTSTATUS VpnIoctlTransparencyEnable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->transparency_mode, 1); }
NTSTATUS VpnIoctlTransparencyDisable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->transparency_mode, 0); }

NTSTATUS VpnIoctlTransparencyLookup(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) != 12 || out_length(s) != 4) return STATUS_INFO_LENGTH_MISMATCH;
  put32(buffer(irp), VpnTransparencyQuery(buffer(irp)));
  irp->IoStatus.Information = 4;
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlTransparencyGetEntryCount(IRP* irp, IO_STACK_LOCATION* s) {
  if (out_length(s) != 4) return STATUS_INFO_LENGTH_MISMATCH;
  put32(buffer(irp), VpnTransparencyEntryCount());
  irp->IoStatus.Information = 4;
  return STATUS_SUCCESS;
}

// The thresholds are checked before protection is switched on.
NTSTATUS VpnIoctlAntiSynEnable(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) != 16) return STATUS_INFO_LENGTH_MISMATCH;
  VpnAntiSynThresholds t;
  memcpy(&t, buffer(irp), 16);
  NTSTATUS status = VpnSynSwitchOn();
  if (status != STATUS_SUCCESS) return status;
  return VpnSetAntiSynThresholds(t);
}

NTSTATUS VpnIoctlAntiSynDisable(IRP*, IO_STACK_LOCATION*) {
  if (VpnMac->syn_protection) VpnSynSwitchOff();
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlFilterEnable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->filtering, 1); }
NTSTATUS VpnIoctlFilterDisable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->filtering, 0); }
NTSTATUS VpnIoctlFilterFragEnable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->fragment_filtering, 1); }
NTSTATUS VpnIoctlFilterFragDisable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->fragment_filtering, 0); }
NTSTATUS VpnIoctlFilterTcpResetEnable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->tcp_reset, 1); }
NTSTATUS VpnIoctlFilterTcpResetDisable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->tcp_reset, 0); }

NTSTATUS VpnIoctlFilterAddOne(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) != 40) return STATUS_INFO_LENGTH_MISMATCH;
  VpnFilterRule rule;
  if (!VpnFilterRuleFromBytes(buffer(irp), &rule) || !VpnFilterDbAdd(rule)) return STATUS_UNSUCCESSFUL;
  VpnSavedFilterAdd(buffer(irp));
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlFilterDelAll(IRP*, IO_STACK_LOCATION*) {
  if (!VpnFilterDbDeleteAll()) return STATUS_UNSUCCESSFUL;
  VpnSavedFilterClear();
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlGroupAddOne(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) != 20) return STATUS_INFO_LENGTH_MISMATCH;
  const uint8_t* in = buffer(irp);
  uint32_t address, mask;
  uint16_t group;
  memcpy(&address, in + 8, 4);
  memcpy(&mask, in + 12, 4);
  memcpy(&group, in + 16, 2);
  if (!VpnGroupDbAdd(group, address, mask)) return STATUS_UNSUCCESSFUL;
  VpnSavedGroupAdd(in);
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlGroupDelAll(IRP*, IO_STACK_LOCATION*) {
  if (!VpnGroupDbDeleteAll()) return STATUS_UNSUCCESSFUL;
  VpnSavedGroupClear();
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlSpoofAddOne(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) != 12) return STATUS_INFO_LENGTH_MISMATCH;
  const uint8_t* in = buffer(irp);
  uint32_t interface_address, network, mask;
  memcpy(&interface_address, in, 4);
  memcpy(&network, in + 4, 4);
  memcpy(&mask, in + 8, 4);
  return VpnSpoofDbAdd(interface_address, network, mask) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VpnIoctlSpoofDelAll(IRP*, IO_STACK_LOCATION*) {
  return VpnSpoofDbDeleteAll() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VpnIoctlPortScanEnable(IRP*, IO_STACK_LOCATION*) {
  VpnPortScanEnable();
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlPortScanDisable(IRP*, IO_STACK_LOCATION*) {
  VpnPortScanDisable();
  return STATUS_SUCCESS;
}

// A port above 1024 or a protocol other than TCP and UDP is accepted and
// changes nothing.
NTSTATUS VpnIoctlPortScanAddOne(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4) return STATUS_INFO_LENGTH_MISMATCH;
  const uint8_t* in = buffer(irp);
  uint16_t port;
  memcpy(&port, in, 2);
  VpnPortScanEnablePort(in[2], port);
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlPortScanDelAll(IRP*, IO_STACK_LOCATION*) {
  VpnPortScanInit();
  return STATUS_SUCCESS;
}

// Gateway mode on and client mode off, unless gateway mode is on already.
NTSTATUS VpnIoctlSetOstrel(IRP*, IO_STACK_LOCATION*) {
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  if (!VpnMac->gateway_mode) {
    VpnMac->gateway_mode = 1;
    VpnMac->client_mode = 0;
  }
  NdisReleaseSpinLock(&VpnMac->mode_lock);
  return STATUS_SUCCESS;
}

// Client mode with its peer; a second call keeps the first peer.
NTSTATUS VpnIoctlSetFledgel(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) < 4) return STATUS_INFO_LENGTH_MISMATCH;
  NdisAcquireSpinLock(&VpnMac->mode_lock);
  if (!VpnMac->client_mode) {
    VpnMac->gateway_mode = 0;
    VpnMac->client_mode = 1;
    memcpy(&VpnMac->client_peer, buffer(irp), 4);
  }
  NdisReleaseSpinLock(&VpnMac->mode_lock);
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlTunnelEnable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->tunnel_mode, 1); }
NTSTATUS VpnIoctlTunnelDisable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->tunnel_mode, 0); }

NTSTATUS VpnIoctlTunnelAddOne(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) != VPN_TUNNEL_RECORD_BYTES) return STATUS_INFO_LENGTH_MISMATCH;
  uint32_t id;
  memcpy(&id, buffer(irp) + 8, 4);
  VpnTunnelDbDeleteId(id);
  return VpnTunnelDbAdd(buffer(irp)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VpnIoctlTunnelDelOne(IRP* irp, IO_STACK_LOCATION* s) {
  if (in_length(s) != 4) return STATUS_INFO_LENGTH_MISMATCH;
  uint32_t id;
  memcpy(&id, buffer(irp), 4);
  VpnTunnelDbDeleteId(id);
  return STATUS_SUCCESS;
}

NTSTATUS VpnIoctlTunnelDelAll(IRP*, IO_STACK_LOCATION*) {
  return VpnTunnelDbDeleteAll() ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS VpnDebugIoQueueCode(IRP* irp, IO_STACK_LOCATION* s) { return VpnDebugIoQueue(buffer(irp), in_length(s)); }
NTSTATUS VpnPurgeReadIoQueueCode(IRP*, IO_STACK_LOCATION*) { return VpnPurgeReadIoQueue(); }
NTSTATUS VpnPurgeWriteIoQueueCode(IRP*, IO_STACK_LOCATION*) { return VpnPurgeWriteIoQueue(); }

NTSTATUS VpnIoctlVerboseEnable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->verbose, 1); }
NTSTATUS VpnIoctlVerboseDisable(IRP*, IO_STACK_LOCATION*) { return set_mode(&VpnMac->verbose, 0); }

// Functions 0xB00..0xB1F.
const VpnIoctlHandler ProductDispatchTable[32] = {
    VpnIoctlSetOstrel, VpnIoctlSetFledgel, VpnIoctlSetIfParms, VpnIoctlTransparencyEnable,  // B00
    VpnIoctlTransparencyDisable, VpnIoctlTransparencyLookup, VpnIoctlTransparencyGetEntryCount,
    VpnIoctlVerboseEnable,  // B04
    VpnIoctlVerboseDisable, VpnIoctlTunnelEnable, VpnIoctlTunnelDisable, VpnIoctlTunnelAddOne,  // B08
    VpnIoctlTunnelDelOne, VpnIoctlTunnelDelAll, VpnIoctlFilterEnable, VpnIoctlFilterDisable,  // B0C
    VpnIoctlFilterAddOne, VpnIoctlFilterDelAll, VpnIoctlFilterFragEnable, VpnIoctlFilterFragDisable,  // B10
    VpnIoctlFilterTcpResetEnable, VpnIoctlFilterTcpResetDisable, VpnIoctlGroupAddOne, VpnIoctlGroupDelAll,  // B14
    VpnIoctlSpoofAddOne, VpnIoctlSpoofDelAll, VpnIoctlAntiSynEnable, VpnIoctlAntiSynDisable,  // B18
    VpnIoctlPortScanEnable, VpnIoctlPortScanDisable, VpnIoctlPortScanAddOne, VpnIoctlPortScanDelAll,  // B1C
};
constexpr uint32_t ProductDispatchTableSize = sizeof ProductDispatchTable / sizeof ProductDispatchTable[0];

// Functions 0x800..0x812.
const VpnIoctlHandler CommonDispatchTable[19] = {
    VpnSetDebugMask,          // 800
    VpnGetInterfaceStatus,    // 801
    VpnGetErrorLog,           // 802
    VpnGetMacName,            // 803
    VpnDebugIoQueueCode,      // 804
    VpnPurgeReadIoQueueCode,  // 805
    VpnPurgeWriteIoQueueCode,  // 806
    VpnGetIpAddressListSize,  // 807
    VpnGetIpAddressList,      // 808
    VpnGetLogEvent,           // 809
    VpnGetFragStats,          // 80A
    VpnClearFragStats,        // 80B
    VpnGetAllocatedMemoryCount,  // 80C
    VpnClearInterfaceStats,   // 80D
    VpnFullTraceEnable,       // 80E
    VpnPartialTraceEnable,    // 80F
    VpnTraceDisable,          // 810
    VpnGetTraceData,          // 811
    VpnSetLogThresholdCode,   // 812
};
constexpr uint32_t CommonDispatchTableSize = sizeof CommonDispatchTable / sizeof CommonDispatchTable[0];

NTSTATUS complete(IRP* irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

NTSTATUS VpnCheckIfParms(const uint8_t* in, uint32_t n) {
  if (n < 40) return STATUS_INFO_LENGTH_MISMATCH;
  uint32_t n1, n2;
  uint16_t input_set, output_set;
  memcpy(&n1, in + 16, 4);
  memcpy(&n2, in + 24, 4);
  memcpy(&input_set, in + 36, 2);
  memcpy(&output_set, in + 38, 2);
  if (40 + 8 * (static_cast<uint64_t>(n1) + n2) != n) return STATUS_INFO_LENGTH_MISMATCH;
  // Bad set numbers are refused before anything changes.
  if (input_set >= 256 || output_set >= 256) return STATUS_UNSUCCESSFUL;
  return STATUS_SUCCESS;
}

NTSTATUS VpnApplyIfParms(VpnAdapter* a, const uint8_t* in, uint32_t) {
  uint32_t n1, n2, flags;
  uint16_t input_set, output_set;
  memcpy(&n1, in + 16, 4);
  memcpy(&n2, in + 24, 4);
  memcpy(&flags, in + 32, 4);
  memcpy(&input_set, in + 36, 2);
  memcpy(&output_set, in + 38, 2);
  NTSTATUS result = STATUS_SUCCESS;
  VpnXparencyDbDeleteAll(a);
  const uint8_t* pair = in + 40;
  for (uint32_t i = 0; i < n1; i++, pair += 8) {
    uint32_t address, mask;
    memcpy(&address, pair, 4);
    memcpy(&mask, pair + 4, 4);
    if (SaveIpAddress(a, address, mask) != NDIS_STATUS_SUCCESS) {
      result = STATUS_UNSUCCESSFUL;
      break;
    }
  }
  pair = in + 40 + 8 * static_cast<size_t>(n1);
  for (uint32_t i = 0; i < n2; i++, pair += 8) {
    uint32_t address, mask;
    memcpy(&address, pair, 4);
    memcpy(&mask, pair + 4, 4);
    if (!VpnXparencyDbAdd(a, address, mask)) {
      result = STATUS_UNSUCCESSFUL;
      break;
    }
  }
  a->input_filter_set = input_set;
  a->output_filter_set = output_set;
  a->multicast_flag = (flags & 0x4) != 0;
  a->icmp_reply_mode = (flags & 0x8) != 0 ? VPN_ICMP_REPLIES : VPN_ICMP_SILENT;
  a->port_scan_flag = (flags & 0x20) != 0;
  if ((flags & 0x10) != 0) {
    a->syn_flag = 1;
    if (!VpnMac->syn_protection) {
      NTSTATUS status = VpnSynSwitchOn();
      if (status != STATUS_SUCCESS) result = status;
    }
  } else {
    a->syn_flag = 0;
    if (VpnMac->syn_protection) VpnSynFlagCleared();
  }
  return result;
}

NTSTATUS VpnDispatchCreate(DEVICE_OBJECT* device, IRP* irp) {
  if (!VpnMac->queues_ready) {
    // The read and write queues to the tunnel daemon are set up on the first open.
    VpnIoQueueInit();
    VpnMac->queues_ready = true;
  }
  device->Flags |= DO_BUFFERED_IO;
  irp->IoStatus.Information = 0;
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS VpnDispatchClose(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Information = 0;
  return complete(irp, STATUS_SUCCESS);
}

NTSTATUS VpnDispatchRead(DEVICE_OBJECT*, IRP* irp) {
  uint32_t bytes = 0;
  NTSTATUS status = VpnDequeueRead(buffer(irp), IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length, &bytes);
  irp->IoStatus.Information = bytes;
  return complete(irp, status);
}

NTSTATUS VpnDispatchWrite(DEVICE_OBJECT*, IRP* irp) {
  uint32_t length = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  NTSTATUS status = VpnForwardFromVpnDaemon(buffer(irp), length);
  irp->IoStatus.Information = length;
  return complete(irp, status);
}

NTSTATUS VpnDispatchDeviceControl(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Information = 0;
  IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
  uint32_t function = (s->Parameters.DeviceIoControl.IoControlCode & 0x3FFC) >> 2;
  NTSTATUS status;
  if (function >= 0xB00 && function < 0xB00 + ProductDispatchTableSize) {
    status = ProductDispatchTable[function - 0xB00](irp, s);
  } else if (function >= 0x800 && function < 0x800 + CommonDispatchTableSize) {
    status = CommonDispatchTable[function - 0x800](irp, s);
  } else {
    status = STATUS_NOT_IMPLEMENTED;
  }
  if (status != STATUS_SUCCESS) irp->IoStatus.Information = 0;
  return complete(irp, status);
}

}  // namespace ostrel::vpn
