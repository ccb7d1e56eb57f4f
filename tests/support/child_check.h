// A check for code that runs in a forked child of a test: gtest's
// assertions cannot report from there, so a failed check names its line
// and both values on standard error and ends the child with status 1,
// which the parent's wait sees.
#pragma once

#include <unistd.h>

#include <cstdio>

#define REQUIRE_EQ(a, b)                                                            \
  do {                                                                              \
    long got_ = (a), want_ = (b);                                                   \
    if (got_ != want_) {                                                            \
      fprintf(stderr, "line %d: %s is %ld, want %ld\n", __LINE__, #a, got_, want_); \
      _exit(1);                                                                     \
    }                                                                               \
  } while (0)
