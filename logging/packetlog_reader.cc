// The reader and flush threads of the driver's packet log: records are
// fetched one at a time from the device, folded and written as numbered
// lines. The reader's lock is always taken before the log's own locks,
// never the other way round.
#include <cstring>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "logging/logwriter.h"
#include "logging/packetlog.h"
#include "platform/files/device.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

HANDLE device = INVALID_HANDLE_VALUE;
HANDLE logging_event = nullptr;
HANDLE reader_lock = nullptr;
DWORD quantum_ms = 60000;
PacketLogState state;

// A record's line is built already (fixed text, numbers and names from the
// driver); its first digit gives the line's priority. It is logged as text:
// a '%' in a name stays a '%'.
void write_line(const std::string& line, void*) { log_numbered_line(line.c_str()); }

void lock() { WaitForSingleObject(reader_lock, INFINITE); }
void unlock() { ReleaseMutex(reader_lock); }

DWORD reader_thread(void*) {
  uint32_t threshold[2] = {
      static_cast<uint32_t>(config_get_int("evrelayd.kernel_message_max", 10)),
      static_cast<uint32_t>(config_get_int("evrelayd.kernel_message_timeout", 120)),
  };
  DWORD returned = 0;
  if (!DeviceIoControl(device, VPN_SET_LOG_THRESHOLD, threshold, sizeof threshold, nullptr, 0, &returned, nullptr))
    log_numbered("401 Internal error: unable to set kernel logging thresholds");
  lock();
  packetlog_reset(&state);
  unlock();
  bool queue_was_empty = false;
  for (;;) {
    if (queue_was_empty) WaitForSingleObject(logging_event, quantum_ms);
    unsigned char buffer[VPN_LOG_EVENT_SIZE] = {};
    returned = 0;
    if (DeviceIoControl(device, VPN_GET_LOG_EVENT, nullptr, 0, buffer, sizeof buffer, &returned, nullptr)) {
      queue_was_empty = returned == 0;
      if (queue_was_empty) continue;
      VpnLogEvent event = packetlog_decode(buffer);
      lock();
      packetlog_take(&state, event, write_line, nullptr);
      unlock();
      continue;
    }
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF) {
      queue_was_empty = true;
      continue;
    }
    nt_map_error(error);
    log_numbered("401 Internal Error: logging ioctl failed (%m)\n");
    // A broken device gives one line per quantum, not a busy loop.
    Sleep(quantum_ms);
    queue_was_empty = false;
  }
  return 0;
}

DWORD flush_thread(void*) {
  lock();
  int seconds = packetlog_period(state);
  unlock();
  for (;;) {
    Sleep(static_cast<DWORD>(seconds) * 1000);
    lock();
    seconds = packetlog_tick(&state, write_line, nullptr);
    unlock();
  }
  return 0;
}

}  // namespace

bool packetlog_start(DWORD sleep_quantum_ms) {
  quantum_ms = sleep_quantum_ms;
  device = CreateFileA(VPN_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: unable to open VPN device (%m)");
    return false;
  }
  logging_event = OpenEventA(SYNCHRONIZE, FALSE, VPN_LOGGING_EVENT_NAME);
  if (logging_event == nullptr) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: unable to open kernel logging event (%m)");
    CloseHandle(device);
    device = INVALID_HANDLE_VALUE;
    return false;
  }
  reader_lock = CreateMutexA(nullptr, FALSE, nullptr);
  if (reader_lock == nullptr) {
    nt_map_error(GetLastError());
    log_numbered("401 Internal error: unable to create flush mutex (%m)");
    CloseHandle(logging_event);
    CloseHandle(device);
    logging_event = nullptr;
    device = INVALID_HANDLE_VALUE;
    return false;
  }
  HANDLE thread = CreateThread(nullptr, 0, reader_thread, nullptr, 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

bool packetlog_start_flush() {
  HANDLE thread = CreateThread(nullptr, 0, flush_thread, nullptr, 0, nullptr);
  if (thread == nullptr) return false;
  CloseHandle(thread);
  return true;
}

void packetlog_flush_pending() {
  if (reader_lock == nullptr) return;
  lock();
  packetlog_flush(&state, write_line, nullptr);
  unlock();
}

}  // namespace ostrel
