// A small model of kernel device objects and I/O request packets, enough for
// a driver's device: IoCreateDevice, symbolic links, dispatch routines by
// major function, buffered I/O through one system buffer, IoCompleteRequest.
//
// Requests reach a device in two ways: io_call issues one in-process (tests),
// and io_serve_device serves a linked device as "\\.\NAME" to other
// processes through platform/files/device.h, one thread per open handle:
// connecting is IRP_MJ_CREATE, each request is a read, write or device
// control IRP, and the end of the connection is IRP_MJ_CLOSE.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ndis/ndis.h"

namespace ostrel {

constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_READ = 0x03;
constexpr uint8_t IRP_MJ_WRITE = 0x04;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

constexpr uint32_t DO_BUFFERED_IO = 0x00000004u;
constexpr uint32_t FILE_DEVICE_DATALINK = 0x00000005u;
constexpr int IO_NO_INCREMENT = 0;

struct IO_STACK_LOCATION {
  uint8_t MajorFunction = 0;
  struct {
    struct {
      uint32_t Length = 0;
    } Read, Write;
    struct {
      uint32_t OutputBufferLength = 0;
      uint32_t InputBufferLength = 0;
      uint32_t IoControlCode = 0;
    } DeviceIoControl;
  } Parameters;
};

struct IRP {
  IO_STATUS_BLOCK IoStatus;
  struct {
    void* SystemBuffer = nullptr;
  } AssociatedIrp;
  IO_STACK_LOCATION stack;
  bool completed = false;
};

struct DEVICE_OBJECT;
using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);

struct DRIVER_OBJECT {
  PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  DEVICE_OBJECT* DeviceObject = nullptr;
};

struct DEVICE_OBJECT {
  DRIVER_OBJECT* DriverObject = nullptr;
  uint32_t Flags = 0;
  uint32_t DeviceType = 0;
  void* DeviceExtension = nullptr;
  std::string name;
};

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
void IoCompleteRequest(IRP* irp, int priority_boost);

// name is the device's name ("\Device\Vpn"); a taken name gives
// STATUS_OBJECT_NAME_COLLISION.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, uint32_t extension_size, const char* name, uint32_t type,
                        uint32_t characteristics, bool exclusive, DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
// link is "\DosDevices\NAME"; user mode then opens "\\.\NAME".
NTSTATUS IoCreateSymbolicLink(const char* link, const char* device_name);
NTSTATUS IoDeleteSymbolicLink(const char* link);

// The device that "\DosDevices\NAME" links to, or null.
DEVICE_OBJECT* io_find_linked_device(const char* name);
// Issues one IRP to the device: major IRP_MJ_READ, _WRITE, _DEVICE_CONTROL
// (with code), _CREATE or _CLOSE. Output gets at most output_room bytes;
// *information is the IRP's information field as completed.
NTSTATUS io_call(DEVICE_OBJECT* device, uint8_t major, uint32_t code, const void* input, uint32_t input_size,
                 void* output, uint32_t output_room, uint32_t* information);

// Serves the device linked as "\DosDevices\NAME" as "\\.\NAME". Only peers
// running as root are served; others get ERROR_ACCESS_DENIED at their open.
// At most max_handles opens at once (more are refused with
// ERROR_TOO_MANY_OPEN_FILES). Null when the socket cannot be made.
struct DeviceServer;
DeviceServer* io_serve_device(const char* name, unsigned max_handles);
// Stops serving: ends every connection (each gets its IRP_MJ_CLOSE) and
// joins the threads.
void io_stop_serving(DeviceServer* server);

}  // namespace ostrel
