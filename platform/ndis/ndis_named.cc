// The library's calls by plain name, and the small steps every binding that
// stands in for hardware repeats (the scripted adapters and protocol of the
// tests, the Linux binding).
#include <cstring>

#include "platform/ndis/ndis.h"

namespace ostrel {

NDIS_STATUS ndis_register_mac_named(NDIS_HANDLE* mac, const std::string& name, NDIS_MAC_CHARACTERISTICS* chars) {
  ndis_string_create(&chars->Name, name);
  NDIS_STATUS status;
  NdisRegisterMac(&status, mac, nullptr, nullptr, chars, sizeof *chars);
  ndis_string_free(&chars->Name);
  return status;
}

NDIS_STATUS ndis_register_protocol_named(NDIS_HANDLE* protocol, const std::string& name,
                                         NDIS_PROTOCOL_CHARACTERISTICS* chars) {
  ndis_string_create(&chars->Name, name);
  NDIS_STATUS status;
  NdisRegisterProtocol(&status, protocol, chars, sizeof *chars);
  ndis_string_free(&chars->Name);
  return status;
}

NDIS_STATUS ndis_register_adapter_named(NDIS_HANDLE* adapter, NDIS_HANDLE mac, NDIS_HANDLE mac_adapter_ctx,
                                        const std::string& name) {
  NDIS_STRING n;
  ndis_string_create(&n, name);
  NDIS_STATUS status = NdisRegisterAdapter(adapter, mac, mac_adapter_ctx, nullptr, &n, nullptr);
  ndis_string_free(&n);
  return status;
}

NDIS_STATUS ndis_open_adapter_named(NDIS_HANDLE* binding, UINT* selected_medium, NDIS_MEDIUM* media,
                                    UINT media_count, NDIS_HANDLE protocol, NDIS_HANDLE protocol_ctx,
                                    const std::string& name) {
  NDIS_STRING n;
  ndis_string_create(&n, name);
  NDIS_STATUS status, open_error;
  NdisOpenAdapter(&status, &open_error, binding, selected_medium, media, media_count, protocol, protocol_ctx, &n, 0,
                  nullptr);
  ndis_string_free(&n);
  return status;
}

bool ndis_select_medium(const NDIS_MEDIUM* media, UINT media_count, NDIS_MEDIUM medium, UINT* selected) {
  for (UINT i = 0; i < media_count; i++) {
    if (media[i] == medium) {
      *selected = i;
      return true;
    }
  }
  return false;
}

NDIS_STATUS ndis_request_answer(NDIS_REQUEST* request, const void* value, UINT n) {
  if (request->InformationBufferLength < n) {
    request->BytesNeeded = n;
    return NDIS_STATUS_FAILURE;
  }
  memcpy(request->InformationBuffer, value, n);
  request->BytesDone = n;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace ostrel
