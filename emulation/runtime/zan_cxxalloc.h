// The reserve that a thrown exception's memory comes from when malloc fails
// (zan_cxxalloc.cc): fixed slots in zeroed data, untouched until used.
#pragma once

#include <cstddef>

namespace ostrel::zan {

// 64 slots of 1 kB: an exception object of up to 896 bytes (its header
// takes the rest), 64 at once.
inline constexpr size_t kExceptionReserveSlots = 64;
inline constexpr size_t kExceptionReserveSlotSize = 1024;

// A free slot for BYTES, null when none is free or BYTES exceeds a slot.
void* exception_reserve_take(size_t bytes);
// Whether MEMORY lies in the reserve.
bool exception_reserve_holds(const void* memory);
// Frees the slot MEMORY, which exception_reserve_take gave.
void exception_reserve_give(void* memory);
// Slots in use.
size_t exception_reserve_in_use();

}  // namespace ostrel::zan
