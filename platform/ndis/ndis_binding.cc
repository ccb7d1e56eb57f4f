// Registration of MACs, adapters and protocols, configuration and binding
// information, open blocks, and the calls that cross a binding both ways.
#include <strings.h>

#include <list>
#include <memory>

#include "platform/base/error.h"
#include "platform/ndis/ndis.h"

namespace ostrel {

namespace {

struct Wrapper {
  int unused = 0;
};

struct Protocol {
  NDIS_PROTOCOL_CHARACTERISTICS chars;
  std::string name;
};

struct Mac {
  NDIS_MAC_CHARACTERISTICS chars;
  NDIS_HANDLE ctx = nullptr;
  std::string name;
};

struct Adapter {
  Mac* mac = nullptr;
  NDIS_HANDLE ctx = nullptr;
  std::string name;
  void (*shutdown)(void*) = nullptr;
  void* shutdown_ctx = nullptr;
};

struct Configuration {
  std::string binding;
  NDIS_STRING binding_string;
};

// The open block: one protocol's binding to one adapter.
struct Open {
  uint32_t magic = 0x4F50454Eu;  // "OPEN"
  Protocol* protocol = nullptr;
  NDIS_HANDLE protocol_ctx = nullptr;
  Adapter* adapter = nullptr;
  NDIS_HANDLE mac_binding = nullptr;
};

struct Library {
  std::mutex lock;
  std::list<std::unique_ptr<Protocol>> protocols;
  std::list<std::unique_ptr<Mac>> macs;
  std::list<std::unique_ptr<Adapter>> adapters;
  std::list<std::unique_ptr<Configuration>> configurations;
};

Library& lib() {
  static Library* l = new Library;
  return *l;
}

template <typename T>
void erase_ptr(std::list<std::unique_ptr<T>>& list, T* p) {
  list.remove_if([p](const std::unique_ptr<T>& e) { return e.get() == p; });
}

Open* open_of(NDIS_HANDLE h) {
  auto* o = static_cast<Open*>(h);
  return (o != nullptr && o->magic == 0x4F50454Eu) ? o : nullptr;
}

void free_open(Open* o) {
  o->magic = 0;
  delete o;
}

}  // namespace

void NdisInitializeWrapper(NDIS_HANDLE* wrapper, void*, void*, void*) { *wrapper = new Wrapper; }
void NdisTerminateWrapper(NDIS_HANDLE wrapper, void*) { delete static_cast<Wrapper*>(wrapper); }

void NdisRegisterProtocol(NDIS_STATUS* status, NDIS_HANDLE* protocol, NDIS_PROTOCOL_CHARACTERISTICS* chars,
                          UINT) {
  *protocol = nullptr;
  if (platform_should_fail("NdisRegisterProtocol") || chars->MajorNdisVersion != 3) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  auto p = std::make_unique<Protocol>();
  p->chars = *chars;
  p->chars.Name = NDIS_STRING{};
  p->name = ndis_string_text(chars->Name);
  std::lock_guard<std::mutex> g(lib().lock);
  *protocol = p.get();
  lib().protocols.push_back(std::move(p));
  *status = NDIS_STATUS_SUCCESS;
}

void NdisDeregisterProtocol(NDIS_STATUS* status, NDIS_HANDLE protocol) {
  std::lock_guard<std::mutex> g(lib().lock);
  erase_ptr(lib().protocols, static_cast<Protocol*>(protocol));
  *status = NDIS_STATUS_SUCCESS;
}

void NdisRegisterMac(NDIS_STATUS* status, NDIS_HANDLE* mac, NDIS_HANDLE, NDIS_HANDLE mac_ctx,
                     NDIS_MAC_CHARACTERISTICS* chars, UINT) {
  *mac = nullptr;
  if (platform_should_fail("NdisRegisterMac") || chars->MajorNdisVersion != 3) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  auto m = std::make_unique<Mac>();
  m->chars = *chars;
  m->chars.Name = NDIS_STRING{};
  m->ctx = mac_ctx;
  m->name = ndis_string_text(chars->Name);
  std::lock_guard<std::mutex> g(lib().lock);
  for (const auto& e : lib().macs) {
    if (strcasecmp(e->name.c_str(), m->name.c_str()) == 0) {
      *status = NDIS_STATUS_FAILURE;
      return;
    }
  }
  *mac = m.get();
  lib().macs.push_back(std::move(m));
  *status = NDIS_STATUS_SUCCESS;
}

void NdisDeregisterMac(NDIS_STATUS* status, NDIS_HANDLE mac) {
  std::lock_guard<std::mutex> g(lib().lock);
  erase_ptr(lib().macs, static_cast<Mac*>(mac));
  *status = NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisRegisterAdapter(NDIS_HANDLE* adapter, NDIS_HANDLE mac, NDIS_HANDLE mac_adapter_ctx, NDIS_HANDLE,
                                NDIS_STRING* name, void*) {
  *adapter = nullptr;
  if (platform_should_fail("NdisRegisterAdapter")) return NDIS_STATUS_FAILURE;
  auto a = std::make_unique<Adapter>();
  a->mac = static_cast<Mac*>(mac);
  a->ctx = mac_adapter_ctx;
  a->name = ndis_string_text(*name);
  std::lock_guard<std::mutex> g(lib().lock);
  for (const auto& e : lib().adapters) {
    if (strcasecmp(e->name.c_str(), a->name.c_str()) == 0) return NDIS_STATUS_FAILURE;
  }
  *adapter = a.get();
  lib().adapters.push_back(std::move(a));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS NdisDeregisterAdapter(NDIS_HANDLE adapter) {
  std::lock_guard<std::mutex> g(lib().lock);
  erase_ptr(lib().adapters, static_cast<Adapter*>(adapter));
  return NDIS_STATUS_SUCCESS;
}

void NdisRegisterAdapterShutdownHandler(NDIS_HANDLE adapter, void* ctx, void (*handler)(void*)) {
  auto* a = static_cast<Adapter*>(adapter);
  a->shutdown = handler;
  a->shutdown_ctx = ctx;
}

void NdisOpenConfiguration(NDIS_STATUS* status, NDIS_HANDLE* configuration, NDIS_HANDLE configuration_ctx) {
  *configuration = configuration_ctx;
  *status = configuration_ctx != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void NdisReadBindingInformation(NDIS_STATUS* status, NDIS_STRING** binding, NDIS_HANDLE configuration) {
  auto* c = static_cast<Configuration*>(configuration);
  *binding = nullptr;
  if (c == nullptr || c->binding.empty()) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  *binding = &c->binding_string;
  *status = NDIS_STATUS_SUCCESS;
}

void NdisCloseConfiguration(NDIS_HANDLE) {}

NDIS_STATUS ndis_add_adapter(const std::string& mac_name, const std::string& name, const std::string& binding) {
  Mac* mac = nullptr;
  Configuration* config = nullptr;
  {
    std::lock_guard<std::mutex> g(lib().lock);
    for (const auto& m : lib().macs) {
      if (strcasecmp(m->name.c_str(), mac_name.c_str()) == 0) mac = m.get();
    }
    if (mac == nullptr || mac->chars.AddAdapterHandler == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
    auto c = std::make_unique<Configuration>();
    c->binding = binding;
    if (!ndis_string_create(&c->binding_string, binding)) return NDIS_STATUS_RESOURCES;
    config = c.get();
    lib().configurations.push_back(std::move(c));
  }
  NDIS_STRING n;
  if (!ndis_string_create(&n, name)) return NDIS_STATUS_RESOURCES;
  NDIS_STATUS status = mac->chars.AddAdapterHandler(mac->ctx, config, &n);
  ndis_string_free(&n);
  return status;
}

NDIS_STATUS ndis_remove_adapter(const std::string& name) {
  Adapter* a = nullptr;
  {
    std::lock_guard<std::mutex> g(lib().lock);
    for (const auto& e : lib().adapters) {
      if (strcasecmp(e->name.c_str(), name.c_str()) == 0) a = e.get();
    }
  }
  if (a == nullptr) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  if (a->mac->chars.RemoveAdapterHandler != nullptr) a->mac->chars.RemoveAdapterHandler(a->ctx);
  return NDIS_STATUS_SUCCESS;
}

void ndis_unload_mac(const std::string& mac_name) {
  Mac* mac = nullptr;
  {
    std::lock_guard<std::mutex> g(lib().lock);
    for (const auto& m : lib().macs) {
      if (strcasecmp(m->name.c_str(), mac_name.c_str()) == 0) mac = m.get();
    }
  }
  if (mac != nullptr && mac->chars.UnloadMacHandler != nullptr) mac->chars.UnloadMacHandler(mac->ctx);
}

void ndis_reset_library() {
  std::lock_guard<std::mutex> g(lib().lock);
  lib().protocols.clear();
  lib().macs.clear();
  lib().adapters.clear();
  for (auto& c : lib().configurations) ndis_string_free(&c->binding_string);
  lib().configurations.clear();
}

// ---- protocol side ---------------------------------------------------------------
void NdisOpenAdapter(NDIS_STATUS* status, NDIS_STATUS* open_error, NDIS_HANDLE* binding, UINT* selected_medium,
                     NDIS_MEDIUM* media, UINT media_count, NDIS_HANDLE protocol, NDIS_HANDLE protocol_ctx,
                     NDIS_STRING* adapter_name, UINT open_options, void* addressing) {
  *binding = nullptr;
  if (open_error) *open_error = NDIS_STATUS_SUCCESS;
  Adapter* adapter = nullptr;
  {
    std::lock_guard<std::mutex> g(lib().lock);
    std::string name = ndis_string_text(*adapter_name);
    for (const auto& e : lib().adapters) {
      if (strcasecmp(e->name.c_str(), name.c_str()) == 0) adapter = e.get();
    }
  }
  if (adapter == nullptr) {
    *status = NDIS_STATUS_ADAPTER_NOT_FOUND;
    return;
  }
  auto* o = new Open;
  o->protocol = static_cast<Protocol*>(protocol);
  o->protocol_ctx = protocol_ctx;
  o->adapter = adapter;
  *binding = o;
  NDIS_STATUS err = NDIS_STATUS_SUCCESS;
  NDIS_STATUS s = adapter->mac->chars.OpenAdapterHandler(&err, &o->mac_binding, selected_medium, media,
                                                         media_count, o, adapter->ctx, open_options, addressing);
  if (open_error) *open_error = err;
  if (s != NDIS_STATUS_SUCCESS && s != NDIS_STATUS_PENDING) {
    *binding = nullptr;
    free_open(o);
  }
  *status = s;
}

void NdisCloseAdapter(NDIS_STATUS* status, NDIS_HANDLE binding) {
  Open* o = open_of(binding);
  if (o == nullptr) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  NDIS_STATUS s = o->adapter->mac->chars.CloseAdapterHandler(o->mac_binding);
  if (s == NDIS_STATUS_SUCCESS) free_open(o);
  *status = s;
}

void NdisSend(NDIS_STATUS* status, NDIS_HANDLE binding, NDIS_PACKET* packet) {
  Open* o = open_of(binding);
  *status = o == nullptr ? NDIS_STATUS_FAILURE : o->adapter->mac->chars.SendHandler(o->mac_binding, packet);
}

void NdisTransferData(NDIS_STATUS* status, NDIS_HANDLE binding, NDIS_HANDLE receive_ctx, UINT offset, UINT count,
                      NDIS_PACKET* packet, UINT* transferred) {
  Open* o = open_of(binding);
  if (transferred) *transferred = 0;
  if (o == nullptr) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  UINT done = 0;
  *status = o->adapter->mac->chars.TransferDataHandler(o->mac_binding, receive_ctx, offset, count, packet, &done);
  if (transferred) *transferred = done;
}

NDIS_RECEIVE_HOLD* NdisHoldReceive(NDIS_HANDLE binding, NDIS_HANDLE receive_ctx) {
  Open* o = open_of(binding);
  if (o == nullptr || o->adapter->mac->chars.HoldReceiveHandler == nullptr) return nullptr;
  return o->adapter->mac->chars.HoldReceiveHandler(o->mac_binding, receive_ctx);
}

void NdisRequest(NDIS_STATUS* status, NDIS_HANDLE binding, NDIS_REQUEST* request) {
  Open* o = open_of(binding);
  *status = o == nullptr ? NDIS_STATUS_FAILURE : o->adapter->mac->chars.RequestHandler(o->mac_binding, request);
}

void NdisReset(NDIS_STATUS* status, NDIS_HANDLE binding) {
  Open* o = open_of(binding);
  *status = o == nullptr ? NDIS_STATUS_FAILURE : o->adapter->mac->chars.ResetHandler(o->mac_binding);
}

// ---- MAC side ---------------------------------------------------------------------
void NdisIndicateReceive(NDIS_STATUS* status, NDIS_HANDLE open, NDIS_HANDLE receive_ctx, void* header,
                         UINT header_size, void* lookahead, UINT lookahead_size, UINT packet_size) {
  Open* o = open_of(open);
  *status = (o == nullptr || o->protocol->chars.ReceiveHandler == nullptr)
                ? NDIS_STATUS_NOT_ACCEPTED
                : o->protocol->chars.ReceiveHandler(o->protocol_ctx, receive_ctx, header, header_size, lookahead,
                                                    lookahead_size, packet_size);
}

void NdisIndicateReceiveComplete(NDIS_HANDLE open) {
  Open* o = open_of(open);
  if (o != nullptr && o->protocol->chars.ReceiveCompleteHandler) o->protocol->chars.ReceiveCompleteHandler(o->protocol_ctx);
}

void NdisCompleteSend(NDIS_HANDLE open, NDIS_PACKET* packet, NDIS_STATUS status) {
  Open* o = open_of(open);
  if (o != nullptr && o->protocol->chars.SendCompleteHandler)
    o->protocol->chars.SendCompleteHandler(o->protocol_ctx, packet, status);
}

void NdisCompleteTransferData(NDIS_HANDLE open, NDIS_PACKET* packet, NDIS_STATUS status, UINT transferred) {
  Open* o = open_of(open);
  if (o != nullptr && o->protocol->chars.TransferDataCompleteHandler)
    o->protocol->chars.TransferDataCompleteHandler(o->protocol_ctx, packet, status, transferred);
}

void NdisCompleteRequest(NDIS_HANDLE open, NDIS_REQUEST* request, NDIS_STATUS status) {
  Open* o = open_of(open);
  if (o != nullptr && o->protocol->chars.RequestCompleteHandler)
    o->protocol->chars.RequestCompleteHandler(o->protocol_ctx, request, status);
}

void NdisCompleteReset(NDIS_HANDLE open, NDIS_STATUS status) {
  Open* o = open_of(open);
  if (o != nullptr && o->protocol->chars.ResetCompleteHandler)
    o->protocol->chars.ResetCompleteHandler(o->protocol_ctx, status);
}

void NdisIndicateStatus(NDIS_HANDLE open, NDIS_STATUS status, void* buffer, UINT size) {
  Open* o = open_of(open);
  if (o != nullptr && o->protocol->chars.StatusHandler)
    o->protocol->chars.StatusHandler(o->protocol_ctx, status, buffer, size);
}

void NdisIndicateStatusComplete(NDIS_HANDLE open) {
  Open* o = open_of(open);
  if (o != nullptr && o->protocol->chars.StatusCompleteHandler) o->protocol->chars.StatusCompleteHandler(o->protocol_ctx);
}

void NdisCompleteOpenAdapter(NDIS_HANDLE open, NDIS_STATUS status, NDIS_STATUS open_error) {
  Open* o = open_of(open);
  if (o == nullptr) return;
  if (o->protocol->chars.OpenAdapterCompleteHandler)
    o->protocol->chars.OpenAdapterCompleteHandler(o->protocol_ctx, status, open_error);
  if (status != NDIS_STATUS_SUCCESS) free_open(o);
}

void NdisCompleteCloseAdapter(NDIS_HANDLE open, NDIS_STATUS status) {
  Open* o = open_of(open);
  if (o == nullptr) return;
  if (o->protocol->chars.CloseAdapterCompleteHandler)
    o->protocol->chars.CloseAdapterCompleteHandler(o->protocol_ctx, status);
  if (status == NDIS_STATUS_SUCCESS) free_open(o);
}

}  // namespace ostrel
