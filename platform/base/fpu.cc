#include "platform/base/fpu.h"

#include <cstdint>

#if !defined(__x86_64__) && !defined(__i386__)
#include <fenv.h>
#endif

namespace ostrel {

void fpu_reset_trapping_divide_by_zero() {
#if defined(__x86_64__) || defined(__i386__)
  // x87: the default control word (0x37f: all masked, extended precision,
  // round to nearest) less the zero-divide mask (bit 2); SSE: the default
  // MXCSR (0x1f80) less its zero-divide mask (bit 9). The pending flags are
  // cleared first, or the unmasked trap would fire at the next instruction.
  uint16_t control = 0x037f & ~0x0004;
  uint32_t mxcsr = 0x1f80 & ~0x0200u;
  __asm__ volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(control), "m"(mxcsr));
#else
  fesetenv(FE_DFL_ENV);
  feenableexcept(FE_DIVBYZERO);
#endif
}

}  // namespace ostrel
