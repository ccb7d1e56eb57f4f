// The floating-point unit's state at a program's start.
#pragma once

namespace ostrel {

// Resets the floating-point unit to its default state (round to nearest,
// extended precision, no exception flags) with every exception masked but
// division by zero, which traps. Uses no library: a program that takes no
// other maths then loads no maths library at its start.
void fpu_reset_trapping_divide_by_zero();

}  // namespace ostrel
