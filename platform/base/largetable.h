// A large zero-initialised table of which a process's start writes little
// or nothing goes to the large-data section, placed after the small
// variables: the few pages that a start writes then hold those variables
// side by side instead of apart between tables, and each page a start
// first writes costs a fault.
#pragma once

#define OSTREL_LARGE_TABLE __attribute__((section(".lbss")))
