// Where the C++ library linked into libzanc puts a thrown exception: from
// malloc, or, when malloc fails, from a reserve of fixed slots in the
// library's zeroed data.
//
// The C++ library's own routines for this made a 72 kB reserve from malloc
// in a constructor at every start: a block in the application heap that
// every program carried and almost none used, placing whatever a start
// allocated after it on pages of their own. The reserve here is zeroed data
// that nothing touches until malloc fails, so a start makes and writes
// nothing for it. Defining these four entries keeps the library's own
// object out of the link; their layout is the C++ ABI's (a header of 0x80
// bytes ahead of the thrown object, a dependent exception of 0x70 bytes),
// the figures the C++ library's own routines use.
#include "emulation/runtime/zan_cxxalloc.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace ostrel::zan {
namespace {

// The header the C++ runtime keeps ahead of every thrown object (the
// reference count and the exception record), and the record of an
// exception rethrown from a std::exception_ptr.
constexpr size_t kHeader = 0x80;
constexpr size_t kDependent = 0x70;

// Slot 0 is bit 0; a set bit is a slot in use.
std::atomic<uint64_t> g_reserve_used{0};
alignas(64) unsigned char g_reserve_slots[kExceptionReserveSlots][kExceptionReserveSlotSize];

static_assert(kExceptionReserveSlots == 64, "one bit a slot in one word");
static_assert(kExceptionReserveSlotSize % 16 == 0, "every slot as aligned as malloc's blocks");

void* memory_for(size_t bytes) {
  void* memory = malloc(bytes);
  if (!memory) memory = exception_reserve_take(bytes);
  return memory;
}

void give_back(void* memory) {
  if (exception_reserve_holds(memory))
    exception_reserve_give(memory);
  else
    free(memory);
}

}  // namespace

void* exception_reserve_take(size_t bytes) {
  if (bytes > kExceptionReserveSlotSize) return nullptr;
  uint64_t used = g_reserve_used.load(std::memory_order_relaxed);
  while (~used != 0) {
    int slot = __builtin_ctzll(~used);
    if (g_reserve_used.compare_exchange_weak(used, used | (uint64_t{1} << slot), std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return g_reserve_slots[slot];
  }
  return nullptr;
}

bool exception_reserve_holds(const void* memory) {
  auto at = reinterpret_cast<uintptr_t>(memory);
  auto first = reinterpret_cast<uintptr_t>(g_reserve_slots);
  return at >= first && at < first + sizeof g_reserve_slots;
}

void exception_reserve_give(void* memory) {
  size_t slot = static_cast<size_t>(static_cast<unsigned char*>(memory) - &g_reserve_slots[0][0]) / kExceptionReserveSlotSize;
  g_reserve_used.fetch_and(~(uint64_t{1} << slot), std::memory_order_release);
}

// Counted a bit at a time: the processor's count instruction is not assumed,
// and the library routine for it would come from the shared libgcc_s,
// loaded at every start for this alone.
size_t exception_reserve_in_use() {
  size_t count = 0;
  for (uint64_t used = g_reserve_used.load(); used != 0; used &= used - 1) ++count;
  return count;
}

}  // namespace ostrel::zan

// The C++ ABI's entries; hidden in libzanc by its version script, as the
// C++ library's own were.
extern "C" {

void* __cxa_allocate_exception(size_t thrown_size) noexcept {
  using namespace ostrel::zan;
  // A size this large is no object: refuse it as a failed allocation.
  if (thrown_size > SIZE_MAX - kHeader) std::terminate();
  void* memory = memory_for(thrown_size + kHeader);
  if (!memory) std::terminate();
  memset(memory, 0, kHeader);
  return static_cast<unsigned char*>(memory) + kHeader;
}

void __cxa_free_exception(void* thrown) noexcept {
  ostrel::zan::give_back(static_cast<unsigned char*>(thrown) - ostrel::zan::kHeader);
}

void* __cxa_allocate_dependent_exception() noexcept {
  using namespace ostrel::zan;
  void* memory = memory_for(kDependent);
  if (!memory) std::terminate();
  memset(memory, 0, kDependent);
  return memory;
}

void __cxa_free_dependent_exception(void* dependent) noexcept { ostrel::zan::give_back(dependent); }

}  // extern "C"
