// Requests, resets and status indications passed between the upper
// protocol and the real adapter, and what the driver learns from them.
#include <cstring>

#include "driver/vpn/VpnDriver.h"

namespace ostrel::vpn {

NDIS_STATUS VpnRequest(NDIS_HANDLE binding, NDIS_REQUEST* request) {
  auto* a = static_cast<VpnAdapter*>(binding);
  NDIS_STATUS status;
  NdisRequest(&status, a->lower_binding, request);
  if (status == NDIS_STATUS_SUCCESS) VpnOIDDiscovery(a, request);
  return status;
}

void VpnProtoRequestComplete(NDIS_HANDLE binding, NDIS_REQUEST* request, NDIS_STATUS status) {
  auto* a = static_cast<VpnAdapter*>(binding);
  if (status == NDIS_STATUS_SUCCESS) VpnOIDDiscovery(a, request);
  NdisCompleteRequest(a->upper_binding, request, status);
}

void VpnOIDDiscovery(VpnAdapter* a, NDIS_REQUEST* request) {
  if (request->InformationBuffer == nullptr || request->InformationBufferLength < 4) return;
  uint32_t value;
  memcpy(&value, request->InformationBuffer, 4);
  switch (request->Oid) {
    case OID_GEN_MEDIA_IN_USE: a->medium = value; break;
    case OID_GEN_MAXIMUM_LOOKAHEAD: a->max_lookahead = value; break;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
      a->max_frame_size = value;
      if (a->medium == NdisMedium802_5 || a->medium == NdisMediumFddi) a->max_frame_size -= 8;
      break;
    default: break;
  }
}

NDIS_STATUS VpnReset(NDIS_HANDLE binding) {
  auto* a = static_cast<VpnAdapter*>(binding);
  a->state = VPN_STATE_RESETTING;
  NDIS_STATUS status;
  NdisReset(&status, a->lower_binding);
  VpnRecoverSend(a);
  VpnRecoverReceive(a);
  if (status == NDIS_STATUS_SUCCESS) a->state = VPN_STATE_OPEN;
  return status;
}

void VpnProtoResetComplete(NDIS_HANDLE binding, NDIS_STATUS status) {
  auto* a = static_cast<VpnAdapter*>(binding);
  NdisCompleteReset(a->upper_binding, status);
  if (status == NDIS_STATUS_SUCCESS) a->state = VPN_STATE_OPEN;
}

void VpnProtoStatus(NDIS_HANDLE binding, NDIS_STATUS status, void* buffer, UINT size) {
  auto* a = static_cast<VpnAdapter*>(binding);
  if (status == NDIS_STATUS_WAN_LINE_UP && buffer != nullptr) {
    // The line-up block points at the protocol buffer; the address is its
    // u32 at offset 4.
    const uint8_t* protocol_buffer = nullptr;
    if (size >= sizeof protocol_buffer) memcpy(&protocol_buffer, buffer, sizeof protocol_buffer);
    if (protocol_buffer != nullptr) {
      uint32_t address;
      memcpy(&address, protocol_buffer + 4, 4);
      if (!a->address_known) {
        a->current_address = address;
        a->address_known = 1;
      }
      SaveIpAddress(a, address, 0xFFFFFFFFu);
    }
  }
  a->last_status = status;
  NdisIndicateStatus(a->upper_binding, status, buffer, size);
}

void VpnProtoStatusComplete(NDIS_HANDLE binding) {
  NdisIndicateStatusComplete(static_cast<VpnAdapter*>(binding)->upper_binding);
}

NDIS_STATUS VpnQueryGlobalStatistics(NDIS_HANDLE, NDIS_REQUEST*) { return NDIS_STATUS_INVALID_OID; }

}  // namespace ostrel::vpn
