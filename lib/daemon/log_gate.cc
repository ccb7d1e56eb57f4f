// The rotation gate: how a line is written without the log-file mutex and
// yet never lands in a file that a rotation has moved or copied.
//
// Every process that writes the log maps one small section of the drive
// root ("OstrelLogGate"): a rotation word and a row of writer slots, each
// on a cache line of its own. A writer takes a free slot (its process id
// goes in), then looks at the rotation word; when no rotation is under
// way it writes its line and empties the slot. A rotator, holding the
// log-file mutex, puts its process id in the rotation word, then waits
// until every slot is empty before it moves the file. Both sides store
// before they look (sequentially consistent), so either the writer sees
// the rotation and takes the mutex instead, or the rotator sees the writer
// and waits for its line. A line costs no system call beyond its write.
//
// A writer that dies in its slot must not stop rotations for ever: a slot
// whose process has ended is emptied by the rotator, and the wait for the
// living ones is bounded. A rotator that dies leaves its word raised:
// writers then take the mutex, and the first that gets it (abandoned)
// lowers the word of a process other than its own.

#include <atomic>
#include <cstdint>

#include "lib/daemon/log.h"
#include "lib/daemon/log_internal.h"
#include "platform/base/error.h"
#include "platform/sync/section.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {

namespace {

constexpr const char* LOG_GATE_NAME = "OstrelLogGate";
constexpr size_t GATE_LINE = 64;
constexpr uint32_t GATE_SLOTS = 255;
// Slots after its own that a writer tries before it takes the mutex.
constexpr uint32_t GATE_PROBES = 4;
// How long a rotation waits for living writers to leave their slots.
constexpr DWORD GATE_DRAIN_MS = 5000;
// How often, while it waits, the rotation looks whether a writer's
// process still lives.
constexpr DWORD GATE_LIVENESS_MS = 20;

// The section: line 0 holds the rotation word, lines 1.. the slots.
constexpr size_t GATE_SIZE = GATE_LINE * (1 + GATE_SLOTS);

std::atomic_ref<uint32_t> gate_word(void* view, size_t line) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(static_cast<char*>(view) + line * GATE_LINE));
}

bool process_lives(DWORD pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) return false;
  bool lives = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return lives;
}

}  // namespace

struct LogGate {
  HANDLE section;
  void* view;
};

LogGate* log_gate_open() {
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                      static_cast<DWORD>(GATE_SIZE), LOG_GATE_NAME);
  if (section == nullptr) return nullptr;
  void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, GATE_SIZE);
  if (view == nullptr) {
    CloseHandle(section);
    return nullptr;
  }
  return new LogGate{section, view};
}

void log_gate_close(LogGate* gate) {
  if (gate == nullptr) return;
  UnmapViewOfFile(gate->view);
  CloseHandle(gate->section);
  delete gate;
}

uint32_t* log_gate_enter(LogGate* gate) {
  if (gate == nullptr) return nullptr;
  DWORD pid = GetCurrentProcessId();
  // Threads of every process spread over the slots by their thread id.
  uint32_t first = (static_cast<uint32_t>(GetCurrentThreadId()) * 2654435761u) % GATE_SLOTS;
  for (uint32_t probe = 0; probe < GATE_PROBES; ++probe) {
    size_t line = 1 + (first + probe) % GATE_SLOTS;
    std::atomic_ref<uint32_t> slot = gate_word(gate->view, line);
    uint32_t empty = 0;
    if (slot.load(std::memory_order_relaxed) != 0 || !slot.compare_exchange_strong(empty, pid)) continue;
    if (gate_word(gate->view, 0).load() != 0) {
      slot.store(0, std::memory_order_release);
      return nullptr;
    }
    return reinterpret_cast<uint32_t*>(static_cast<char*>(gate->view) + line * GATE_LINE);
  }
  return nullptr;
}

void log_gate_leave(uint32_t* slot) {
  if (slot != nullptr) std::atomic_ref<uint32_t>(*slot).store(0, std::memory_order_release);
}

void log_gate_clear_stale(LogGate* gate) {
  if (gate == nullptr) return;
  std::atomic_ref<uint32_t> rotating = gate_word(gate->view, 0);
  uint32_t seen = rotating.load();
  if (seen != 0 && seen != GetCurrentProcessId()) rotating.compare_exchange_strong(seen, 0);
}

bool log_rotation_begin(LOG_ROTATION* rotation) {
  LogGate* gate = log_gate_open();
  rotation->gate = gate;
  if (gate == nullptr) return false;
  gate_word(gate->view, 0).store(GetCurrentProcessId());
  DWORD start = GetTickCount();
  DWORD looked = start;
  bool drained = true;
  for (size_t line = 1; line <= GATE_SLOTS; ++line) {
    std::atomic_ref<uint32_t> slot = gate_word(gate->view, line);
    for (int spins = 0;; ++spins) {
      uint32_t writer = slot.load();
      if (writer == 0) break;
      DWORD now = GetTickCount();
      if (now - looked >= GATE_LIVENESS_MS) {
        looked = now;
        if (!process_lives(writer)) {
          slot.compare_exchange_strong(writer, 0);
          continue;
        }
      }
      if (now - start >= GATE_DRAIN_MS) {
        drained = false;
        break;
      }
      // A line's write takes microseconds: yield a few times, then sleep.
      Sleep(spins < 64 ? 0 : 1);
    }
  }
  return drained;
}

void log_rotation_end(LOG_ROTATION* rotation) {
  LogGate* gate = rotation->gate;
  rotation->gate = nullptr;
  if (gate == nullptr) return;
  gate_word(gate->view, 0).store(0);
  log_gate_close(gate);
}

}  // namespace ostrel
