/* The test programs' main: the first argument names the mode to run. */
#ifndef ZT_MODES_H
#define ZT_MODES_H

#include <stddef.h>
#include <stdio.h>
#include <string.h>

struct zt_mode {
  const char* name;
  int (*run)(void);
};

/* Runs the mode argv[1] names, with standard output unbuffered; 2 when the
   argument is missing or names no mode. */
static inline int zt_run_mode(int argc, char** argv, const struct zt_mode* modes, size_t count) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) return 2;
  for (size_t i = 0; i < count; ++i)
    if (strcmp(argv[1], modes[i].name) == 0) return modes[i].run();
  return 2;
}

#endif
