// The NDIS stand-in on its own: pools, chains, failures on demand, timers on
// the manual clock, events, the binding calls between a protocol and a MAC,
// and device IRPs.
#include "platform/ndis/ndis.h"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/ndis/ndis_device.h"
#include "platform/ndis/ndis_fake.h"
#include "platform/files/device.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

TEST(NdisPools, FixedSizeAndReused) {
  NDIS_STATUS s;
  NDIS_HANDLE pool;
  NdisAllocatePacketPool(&s, &pool, 2, 4);
  ASSERT_EQ(s, NDIS_STATUS_SUCCESS);
  NDIS_PACKET *a, *b, *c;
  NdisAllocatePacket(&s, &a, pool);
  NdisAllocatePacket(&s, &b, pool);
  NdisAllocatePacket(&s, &c, pool);
  EXPECT_EQ(s, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(ndis_packet_pool_in_use(pool), 2u);
  NdisFreePacket(a);
  NdisAllocatePacket(&s, &c, pool);
  EXPECT_EQ(s, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(c, a);
  NdisFreePacket(b);
  NdisFreePacket(c);
  EXPECT_EQ(ndis_packet_pool_in_use(pool), 0u);
  NdisFreePacketPool(pool);
}

// A receive thread that may wait for descriptors: the allocation calls the
// hook first (which here hands the held packet back from another thread)
// and gets the packet freed meanwhile; with nobody freeing, a stop or the
// limit ends the wait with the shortage as before; other threads never wait.
TEST(NdisPools, AllocationWaitsForAFreedPacketWhereAllowed) {
  NDIS_STATUS s;
  NDIS_HANDLE pool;
  NdisAllocatePacketPool(&s, &pool, 1, 4);
  NDIS_PACKET* held;
  NdisAllocatePacket(&s, &held, pool);
  ASSERT_EQ(s, NDIS_STATUS_SUCCESS);

  struct Hook {
    NDIS_PACKET* to_free = nullptr;
    std::atomic<bool>* stop = nullptr;
    int calls = 0;
    std::thread helper;
  };
  std::atomic<bool> stop{false};
  Hook hook;
  NdisAllocationWait wait;
  wait.before = [](void* c) {
    auto* h = static_cast<Hook*>(c);
    h->calls++;
    NDIS_PACKET* p = h->to_free;
    std::atomic<bool>* st = h->stop;
    h->helper = std::thread([p, st] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (p != nullptr) NdisFreePacket(p);
      if (st != nullptr) *st = true;
    });
  };
  wait.context = &hook;
  wait.stop = &stop;
  wait.limit_ms = 60000;

  struct Case {
    const char* id;
    bool frees, stops;
    unsigned limit_ms;
    bool gets;
  } cases[] = {
      {"freed-meanwhile", true, false, 60000, true},
      {"stopped", false, true, 60000, false},
      {"limit-passes", false, false, 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    stop = false;
    hook.calls = 0;
    hook.to_free = c.frees ? held : nullptr;
    hook.stop = c.stops ? &stop : nullptr;
    wait.limit_ms = c.limit_ms;
    ndis_set_allocation_wait(&wait);
    NDIS_PACKET* got = nullptr;
    NdisAllocatePacket(&s, &got, pool);
    ndis_set_allocation_wait(nullptr);
    hook.helper.join();
    EXPECT_EQ(hook.calls, 1);
    EXPECT_EQ(s == NDIS_STATUS_SUCCESS, c.gets);
    if (c.gets) {
      EXPECT_EQ(got, held);
      held = got;
    } else {
      EXPECT_EQ(got, nullptr);
    }
    EXPECT_EQ(ndis_packet_pool_in_use(pool), 1u);
  }
  // Without the wait set the shortage is immediate and the hook not called.
  hook.calls = 0;
  NDIS_PACKET* none;
  NdisAllocatePacket(&s, &none, pool);
  EXPECT_EQ(s, NDIS_STATUS_RESOURCES);
  EXPECT_EQ(hook.calls, 0);
  NdisFreePacket(held);
  NdisFreePacketPool(pool);
}

// The processor of the one real-time system thread is known while exactly
// one such thread lives; with none or two there is no answer.
TEST(NdisThreads, RealtimeThreadProcessorOnlyWhileThereIsOne) {
  EXPECT_EQ(ndis_realtime_thread_cpu(), -1);
  std::mutex mu;
  std::condition_variable cv;
  int raised = 0;
  bool release = false;
  auto body = [&] {
    KeSetPriorityThread(16);
    std::unique_lock<std::mutex> g(mu);
    raised++;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
  };
  std::thread one(body);
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return raised == 1; });
  }
  EXPECT_GE(ndis_realtime_thread_cpu(), 0);
  std::thread two(body);
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return raised == 2; });
  }
  EXPECT_EQ(ndis_realtime_thread_cpu(), -1);
  {
    std::lock_guard<std::mutex> g(mu);
    release = true;
  }
  cv.notify_all();
  one.join();
  two.join();
  EXPECT_EQ(ndis_realtime_thread_cpu(), -1);
}

TEST(NdisPools, ChainsInOrder) {
  NDIS_STATUS s;
  NDIS_HANDLE pp, bp;
  NdisAllocatePacketPool(&s, &pp, 1, 4);
  NdisAllocateBufferPool(&s, &bp, 3);
  char one[] = "ab", two[] = "cde", three[] = "f";
  NDIS_PACKET* p;
  NDIS_BUFFER *b1, *b2, *b3;
  NdisAllocatePacket(&s, &p, pp);
  NdisAllocateBuffer(&s, &b1, bp, one, 2);
  NdisAllocateBuffer(&s, &b2, bp, two, 3);
  NdisAllocateBuffer(&s, &b3, bp, three, 1);
  NdisChainBufferAtBack(p, b2);
  NdisChainBufferAtFront(p, b1);
  NdisChainBufferAtBack(p, b3);
  UINT count, total;
  NDIS_BUFFER* first;
  NdisQueryPacket(p, nullptr, &count, &first, &total);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(total, 6u);
  EXPECT_EQ(first, b1);
  char out[8] = {};
  EXPECT_EQ(ndis_packet_copy_out(p, 1, 4, out), 4u);
  EXPECT_STREQ(out, "bcde");
  NDIS_BUFFER* x;
  NdisUnchainBufferAtBack(p, &x);
  EXPECT_EQ(x, b3);
  NdisUnchainBufferAtFront(p, &x);
  EXPECT_EQ(x, b1);
  NdisUnchainBufferAtFront(p, &x);
  EXPECT_EQ(x, b2);
  NdisUnchainBufferAtFront(p, &x);
  EXPECT_EQ(x, nullptr);
  for (NDIS_BUFFER* b : {b1, b2, b3}) NdisFreeBuffer(b);
  NdisFreePacket(p);
  NdisFreeBufferPool(bp);
  NdisFreePacketPool(pp);
}

TEST(NdisFailures, EachAllocationCanBeMadeToFail) {
  void* m;
  platform_fail_next("NdisAllocateMemory", 8);
  EXPECT_NE(NdisAllocateMemory(&m, 10, 0, ~0ull), NDIS_STATUS_SUCCESS);
  uint64_t before = ndis_memory_in_use();
  ASSERT_EQ(NdisAllocateMemory(&m, 10, 0, ~0ull), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(ndis_memory_in_use(), before + 10);
  NdisFreeMemory(m, 10, 0);
  EXPECT_EQ(ndis_memory_in_use(), before);

  NDIS_STATUS s;
  NDIS_HANDLE pool;
  platform_fail_next("NdisAllocatePacketPool", 8);
  NdisAllocatePacketPool(&s, &pool, 4, 4);
  EXPECT_EQ(s, NDIS_STATUS_RESOURCES);
  NdisAllocatePacketPool(&s, &pool, 4, 4);
  NDIS_PACKET* p;
  platform_fail_next("NdisAllocatePacket", 8);
  NdisAllocatePacket(&s, &p, pool);
  EXPECT_EQ(s, NDIS_STATUS_RESOURCES);
  NdisFreePacketPool(pool);

  SystemThread* t;
  platform_fail_next("PsCreateSystemThread", 8);
  EXPECT_NE(PsCreateSystemThread(&t, [](void*) {}, nullptr), STATUS_SUCCESS);
  HANDLE h;
  platform_fail_next("IoCreateNotificationEvent", 8);
  EXPECT_EQ(IoCreateNotificationEvent("\\BaseNamedObjects\\NdisTestFail", &h), nullptr);
}

struct Fired {
  std::atomic<int> count{0};
};
void fire(void*, void* ctx, void*, void*) { static_cast<Fired*>(ctx)->count++; }

TEST(NdisTimers, RunOnTheManualClockAndCancel) {
  ndis_clock_manual();
  Fired f;
  NDIS_TIMER t1, t2;
  NdisInitializeTimer(&t1, fire, &f);
  NdisInitializeTimer(&t2, fire, &f);
  NdisSetTimer(&t1, 1000);
  NdisSetTimer(&t2, 2000);
  ndis_clock_advance(999);
  EXPECT_EQ(f.count, 0);
  ndis_clock_advance(1);
  EXPECT_EQ(f.count, 1);
  bool cancelled = false;
  NdisCancelTimer(&t2, &cancelled);
  EXPECT_TRUE(cancelled);
  ndis_clock_advance(5000);
  EXPECT_EQ(f.count, 1);
  NdisCancelTimer(&t1, &cancelled);
  EXPECT_FALSE(cancelled);
}

TEST(NdisEvents, SynchronizationEventWakesOneWaitAndClears) {
  KEVENT e;
  KeInitializeEvent(&e, SynchronizationEvent, false);
  EXPECT_FALSE(KeWaitForSingleObject(&e, 10));
  KeSetEvent(&e);
  EXPECT_TRUE(KeWaitForSingleObject(&e, 10));
  EXPECT_FALSE(KeWaitForSingleObject(&e, 10));
}

// Waiters asleep before the set: a notification event wakes every one of
// them; a synchronization event lets one through per set.
TEST(NdisEvents, SetWakesSleepingWaiters) {
  KEVENT n;
  KeInitializeEvent(&n, NotificationEvent, false);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++)
    waiters.emplace_back([&] {
      if (KeWaitForSingleObject(&n, -1)) woken++;
    });
  while (n.waiters.load() < 3) std::this_thread::yield();
  KeSetEvent(&n);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_TRUE(KeWaitForSingleObject(&n, 0));

  KEVENT s;
  KeInitializeEvent(&s, SynchronizationEvent, false);
  std::atomic<int> passed{0};
  waiters.clear();
  for (int i = 0; i < 2; i++)
    waiters.emplace_back([&] {
      if (KeWaitForSingleObject(&s, 5000)) passed++;
    });
  while (s.waiters.load() < 2) std::this_thread::yield();
  KeSetEvent(&s);
  while (passed.load() < 1) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(passed.load(), 1);
  KeSetEvent(&s);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(passed.load(), 2);
  EXPECT_FALSE(KeWaitForSingleObject(&s, 0));
}

TEST(NdisEvents, NamedNotificationEventIsTheDriveRootsEvent) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("ndisev", false));
  HANDLE h;
  KEVENT* e = IoCreateNotificationEvent("\\BaseNamedObjects\\NdisTestSignal", &h);
  ASSERT_NE(e, nullptr);
  HANDLE user = OpenEventA(SYNCHRONIZE, FALSE, "NdisTestSignal");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(WaitForSingleObject(user, 0), WAIT_TIMEOUT);
  KeSetEvent(e);
  EXPECT_EQ(WaitForSingleObject(user, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(user, 0), WAIT_OBJECT_0);  // notification: stays set
  KeClearEvent(e);
  EXPECT_EQ(WaitForSingleObject(user, 0), WAIT_TIMEOUT);
  CloseHandle(user);
  ndis_free_named_event(e);
  EXPECT_EQ(IoCreateNotificationEvent("NdisTestSignal", &h), nullptr);  // not a kernel object name
}

// A protocol opening a fake adapter directly: what crosses the binding.
TEST(NdisBinding, ProtocolAndMacMeetThroughTheOpenBlock) {
  FakeAdapter adapter("\\Device\\Fake0", NdisMedium802_3);
  FakeProtocol upper;
  EXPECT_EQ(upper.open("\\Device\\Fake0", {NdisMedium802_5}), NDIS_STATUS_UNSUPPORTED_MEDIA);
  EXPECT_EQ(upper.open("\\Device\\Missing"), NDIS_STATUS_ADAPTER_NOT_FOUND);
  adapter.open_pends = true;
  ASSERT_EQ(upper.open("\\Device\\Fake0", {NdisMedium802_5, NdisMedium802_3}), NDIS_STATUS_PENDING);
  EXPECT_FALSE(upper.open_completed(nullptr));
  adapter.complete_open(NDIS_STATUS_SUCCESS);
  NDIS_STATUS opened = NDIS_STATUS_FAILURE;
  EXPECT_TRUE(upper.open_completed(&opened));
  EXPECT_EQ(opened, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(upper.selected_medium, 1u);

  Frame f(60);
  for (size_t i = 0; i < f.size(); i++) f[i] = static_cast<unsigned char>(i);
  adapter.lookahead = 10;  // the protocol must transfer the rest
  EXPECT_EQ(adapter.indicate(f), NDIS_STATUS_SUCCESS);
  adapter.receive_complete();
  ASSERT_EQ(upper.received().size(), 1u);
  EXPECT_EQ(upper.received()[0], f);
  EXPECT_EQ(upper.receive_completes(), 1);

  adapter.send_status = NDIS_STATUS_PENDING;
  EXPECT_EQ(upper.send(f, 7), NDIS_STATUS_PENDING);
  EXPECT_EQ(adapter.sent().back(), f);
  EXPECT_EQ(upper.outstanding(), 1u);
  adapter.complete_sends(NDIS_STATUS_SUCCESS);
  EXPECT_EQ(upper.outstanding(), 0u);

  adapter.answers[OID_GEN_MAXIMUM_FRAME_SIZE] = 1500;
  uint32_t v = 0;
  EXPECT_EQ(upper.request(NdisRequestQueryInformation, OID_GEN_MAXIMUM_FRAME_SIZE, &v), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(v, 1500u);
  EXPECT_EQ(upper.close(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(adapter.is_open());
}

NTSTATUS echo_control(DEVICE_OBJECT*, IRP* irp) {
  IO_STACK_LOCATION* st = IoGetCurrentIrpStackLocation(irp);
  uint32_t code = st->Parameters.DeviceIoControl.IoControlCode;
  memcpy(irp->AssociatedIrp.SystemBuffer, &code, std::min<uint32_t>(4, st->Parameters.DeviceIoControl.OutputBufferLength));
  irp->IoStatus.Information = 4;
  irp->IoStatus.Status = code == 1 ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return irp->IoStatus.Status;
}

TEST(NdisDevice, IrpsReachTheLinkedDevice) {
  DRIVER_OBJECT driver;
  driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = echo_control;
  DEVICE_OBJECT* dev;
  ASSERT_EQ(IoCreateDevice(&driver, 0, "\\Device\\NdisTest", FILE_DEVICE_DATALINK, 0, false, &dev), STATUS_SUCCESS);
  EXPECT_EQ(IoCreateDevice(&driver, 0, "\\Device\\NdisTest", FILE_DEVICE_DATALINK, 0, false, &dev),
            STATUS_OBJECT_NAME_COLLISION);
  ASSERT_EQ(IoCreateSymbolicLink("\\DosDevices\\NdisTest", "\\Device\\NdisTest"), STATUS_SUCCESS);
  DEVICE_OBJECT* found = io_find_linked_device("NdisTest");
  ASSERT_NE(found, nullptr);
  uint32_t out = 0, info = 0;
  EXPECT_EQ(io_call(found, IRP_MJ_DEVICE_CONTROL, 1, nullptr, 0, &out, 4, &info), STATUS_SUCCESS);
  EXPECT_EQ(out, 1u);
  EXPECT_EQ(info, 4u);
  EXPECT_EQ(io_call(found, IRP_MJ_DEVICE_CONTROL, 2, nullptr, 0, &out, 2, &info), STATUS_ACCESS_DENIED);
  EXPECT_EQ(info, 2u);  // never more than the caller's room
  EXPECT_EQ(io_call(found, IRP_MJ_READ, 0, nullptr, 0, &out, 4, &info), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(IoDeleteSymbolicLink("\\DosDevices\\NdisTest"), STATUS_SUCCESS);
  IoDeleteDevice(found);
  EXPECT_EQ(io_find_linked_device("NdisTest"), nullptr);
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

std::atomic<int> g_opens{0}, g_closes{0};

NTSTATUS srv_create(DEVICE_OBJECT*, IRP* irp) {
  g_opens++;
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}
NTSTATUS srv_close(DEVICE_OBJECT*, IRP* irp) {
  g_closes++;
  irp->IoStatus.Information = 0;
  return STATUS_SUCCESS;
}
NTSTATUS srv_read(DEVICE_OBJECT*, IRP* irp) {
  uint32_t n = std::min<uint32_t>(IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length, 5);
  memcpy(irp->AssociatedIrp.SystemBuffer, "hello", n);
  irp->IoStatus.Information = n;
  return STATUS_SUCCESS;
}
NTSTATUS srv_write(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Information = IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length;
  return STATUS_SUCCESS;
}
NTSTATUS srv_control(DEVICE_OBJECT*, IRP* irp) {
  irp->IoStatus.Information = 0;
  return IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;  // the code is the status
}

TEST(NdisDevice, ServedToOtherHandlesWithStatusesMapped) {
  testing::DriveRoot root;
  ASSERT_TRUE(root.make("ndisdev", false));
  DRIVER_OBJECT driver;
  driver.MajorFunction[IRP_MJ_CREATE] = srv_create;
  driver.MajorFunction[IRP_MJ_CLOSE] = srv_close;
  driver.MajorFunction[IRP_MJ_READ] = srv_read;
  driver.MajorFunction[IRP_MJ_WRITE] = srv_write;
  driver.MajorFunction[IRP_MJ_DEVICE_CONTROL] = srv_control;
  DEVICE_OBJECT* dev;
  ASSERT_EQ(IoCreateDevice(&driver, 0, "\\Device\\NdisSrv", FILE_DEVICE_DATALINK, 0, false, &dev), STATUS_SUCCESS);
  ASSERT_EQ(IoCreateSymbolicLink("\\DosDevices\\NdisSrv", "\\Device\\NdisSrv"), STATUS_SUCCESS);
  EXPECT_FALSE(device_served("\\\\.\\NdisSrv"));
  DeviceServer* server = io_serve_device("NdisSrv", 1);
  ASSERT_NE(server, nullptr);
  EXPECT_TRUE(device_served("\\\\.\\NdisSrv"));
  EXPECT_FALSE(device_served("\\\\.\\Other"));
  HANDLE h = CreateFileA("\\\\.\\NdisSrv", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // One handle at most here: a second open is refused.
  HANDLE second = CreateFileA("\\\\.\\NdisSrv", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(second, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_OPEN_FILES);
  char buf[16] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(h, buf, 3, &n, nullptr));
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(buf, "hel");
  EXPECT_TRUE(WriteFile(h, "abcdef", 6, &n, nullptr));
  EXPECT_EQ(n, 6u);
  struct {
    DWORD status, win32;
  } map[] = {{0xC0000004u, 24}, {0xC0000002u, ERROR_INVALID_FUNCTION}, {0xC0000022u, ERROR_ACCESS_DENIED},
             {0xC0000001u, 31}, {0xC000000Eu, ERROR_FILE_NOT_FOUND}};
  for (auto& m : map) {
    EXPECT_FALSE(DeviceIoControl(h, m.status, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), m.win32) << std::hex << m.status;
  }
  EXPECT_TRUE(DeviceIoControl(h, 0, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(h);
  io_stop_serving(server);
  EXPECT_FALSE(device_served("\\\\.\\NdisSrv"));
  EXPECT_EQ(g_opens, 1);
  EXPECT_EQ(g_closes, 1);
  IoDeleteSymbolicLink("\\DosDevices\\NdisSrv");
  IoDeleteDevice(dev);
}

}  // namespace
}  // namespace ostrel
