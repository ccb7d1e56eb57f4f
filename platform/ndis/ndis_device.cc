// Device objects, IRPs, and serving a device to other processes.
#include "platform/ndis/ndis_device.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/files/device.h"

namespace ostrel {

namespace {

struct Names {
  std::mutex lock;
  std::map<std::string, DEVICE_OBJECT*> devices;  // "\Device\X"
  std::map<std::string, std::string> links;       // "X" -> "\Device\X"
};

Names& names() {
  static Names* n = new Names;
  return *n;
}

const char* DOS_DEVICES = "\\DosDevices\\";

}  // namespace

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->stack; }
void IoCompleteRequest(IRP* irp, int) { irp->completed = true; }

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t, const char* name, uint32_t type, uint32_t, bool,
                        DEVICE_OBJECT** device) {
  *device = nullptr;
  std::lock_guard<std::mutex> g(names().lock);
  if (names().devices.count(name) != 0) return STATUS_OBJECT_NAME_COLLISION;
  auto* d = new DEVICE_OBJECT;
  d->DriverObject = driver;
  d->DeviceType = type;
  d->name = name;
  names().devices[name] = d;
  driver->DeviceObject = d;
  *device = d;
  return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device) {
  if (device == nullptr) return;
  std::lock_guard<std::mutex> g(names().lock);
  names().devices.erase(device->name);
  if (device->DriverObject != nullptr && device->DriverObject->DeviceObject == device)
    device->DriverObject->DeviceObject = nullptr;
  delete device;
}

NTSTATUS IoCreateSymbolicLink(const char* link, const char* device_name) {
  if (strncmp(link, DOS_DEVICES, strlen(DOS_DEVICES)) != 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(names().lock);
  std::string short_name = link + strlen(DOS_DEVICES);
  if (names().links.count(short_name) != 0) return STATUS_OBJECT_NAME_COLLISION;
  if (names().devices.count(device_name) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
  names().links[short_name] = device_name;
  return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(const char* link) {
  if (strncmp(link, DOS_DEVICES, strlen(DOS_DEVICES)) != 0) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> g(names().lock);
  return names().links.erase(link + strlen(DOS_DEVICES)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

DEVICE_OBJECT* io_find_linked_device(const char* name) {
  std::lock_guard<std::mutex> g(names().lock);
  auto l = names().links.find(name);
  if (l == names().links.end()) return nullptr;
  auto d = names().devices.find(l->second);
  return d == names().devices.end() ? nullptr : d->second;
}

NTSTATUS io_call(DEVICE_OBJECT* device, uint8_t major, uint32_t code, const void* input, uint32_t input_size,
                 void* output, uint32_t output_room, uint32_t* information) {
  if (information) *information = 0;
  PDRIVER_DISPATCH dispatch = device->DriverObject->MajorFunction[major];
  if (dispatch == nullptr) return STATUS_NOT_IMPLEMENTED;
  IRP irp;
  irp.stack.MajorFunction = major;
  std::vector<unsigned char> system(std::max(input_size, output_room) + 1);
  if (input_size) memcpy(system.data(), input, input_size);
  irp.AssociatedIrp.SystemBuffer = system.data();
  switch (major) {
    case IRP_MJ_READ: irp.stack.Parameters.Read.Length = output_room; break;
    case IRP_MJ_WRITE: irp.stack.Parameters.Write.Length = input_size; break;
    case IRP_MJ_DEVICE_CONTROL:
      irp.stack.Parameters.DeviceIoControl.InputBufferLength = input_size;
      irp.stack.Parameters.DeviceIoControl.OutputBufferLength = output_room;
      irp.stack.Parameters.DeviceIoControl.IoControlCode = code;
      break;
    default: break;
  }
  NTSTATUS status = dispatch(device, &irp);
  uintptr_t info = irp.IoStatus.Information;
  if (major != IRP_MJ_WRITE) {
    if (info > output_room) info = output_room;
    if (info && output) memcpy(output, system.data(), info);
  }
  if (information) *information = static_cast<uint32_t>(info);
  return status;
}

// ---- serving ----------------------------------------------------------------------------
struct DeviceServer {
  std::string name;
  unsigned max_handles = 64;
  int listener = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex lock;
  std::list<std::pair<int, std::thread>> connections;
  std::vector<int> finished;  // descriptors whose threads have ended
};

namespace {

bool peer_is_root(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == 0;
}

void serve_connection(DeviceServer* server, int fd) {
  DEVICE_OBJECT* device = io_find_linked_device(server->name.c_str());
  if (device != nullptr && io_call(device, IRP_MJ_CREATE, 0, nullptr, 0, nullptr, 0, nullptr) == STATUS_SUCCESS &&
      device_write_greeting(fd, 0)) {
    DEVICE_REQUEST request;
    std::vector<unsigned char> out;
    while (!server->stopping && device_read_request(fd, &request)) {
      out.assign(request.output_room, 0);
      uint32_t info = 0;
      uint8_t major = request.kind == DEVICE_REQUEST_READ    ? IRP_MJ_READ
                      : request.kind == DEVICE_REQUEST_WRITE ? IRP_MJ_WRITE
                                                             : IRP_MJ_DEVICE_CONTROL;
      NTSTATUS status = io_call(device, major, request.code, request.input.data(),
                                static_cast<uint32_t>(request.input.size()), out.data(), request.output_room, &info);
      if (major == IRP_MJ_WRITE ? !device_write_reply_count(fd, status, info)
                                : !device_write_reply(fd, status, out.data(), info))
        break;
    }
    io_call(device, IRP_MJ_CLOSE, 0, nullptr, 0, nullptr, 0, nullptr);
  } else {
    device_write_greeting(fd, ERROR_FILE_NOT_FOUND);
  }
  std::lock_guard<std::mutex> g(server->lock);
  server->finished.push_back(fd);
}

void reap(DeviceServer* server) {
  std::lock_guard<std::mutex> g(server->lock);
  for (int fd : server->finished) {
    for (auto it = server->connections.begin(); it != server->connections.end(); ++it) {
      if (it->first == fd) {
        it->second.join();
        close(fd);
        server->connections.erase(it);
        break;
      }
    }
  }
  server->finished.clear();
}

void accept_loop(DeviceServer* server) {
  while (!server->stopping) {
    pollfd p{server->listener, POLLIN, 0};
    int n = poll(&p, 1, 200);
    reap(server);
    if (n <= 0) continue;
    int fd = accept4(server->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (!peer_is_root(fd)) {
      device_write_greeting(fd, ERROR_ACCESS_DENIED);
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> g(server->lock);
    if (server->connections.size() >= server->max_handles) {
      device_write_greeting(fd, ERROR_TOO_MANY_OPEN_FILES);
      close(fd);
      continue;
    }
    server->connections.emplace_back(fd, std::thread(serve_connection, server, fd));
  }
}

}  // namespace

DeviceServer* io_serve_device(const char* name, unsigned max_handles) {
  int listener = device_listen(name);
  if (listener < 0) return nullptr;
  auto* server = new DeviceServer;
  server->name = name;
  server->max_handles = max_handles;
  server->listener = listener;
  server->acceptor = std::thread(accept_loop, server);
  return server;
}

void io_stop_serving(DeviceServer* server) {
  if (server == nullptr) return;
  server->stopping = true;
  server->acceptor.join();
  {
    std::lock_guard<std::mutex> g(server->lock);
    for (auto& c : server->connections) shutdown(c.first, SHUT_RDWR);
  }
  for (;;) {
    std::thread t;
    int fd = -1;
    {
      std::lock_guard<std::mutex> g(server->lock);
      if (server->connections.empty()) break;
      fd = server->connections.front().first;
      t = std::move(server->connections.front().second);
      server->connections.pop_front();
    }
    t.join();
    close(fd);
  }
  close(server->listener);
  unlink(device_socket_path(server->name.c_str()).c_str());
  delete server;
}

}  // namespace ostrel
