/* The start stub linked into every program built with zancc. The linker
   hands it the program's entry (main is wrapped): it fills the start record
   and calls ZanPreMain, which calls the program's main and ends the process
   with exit. A program chooses its globbing mode, default file mode,
   allocation-failure handler and extra routines by defining the weak words
   of zan.h. ZAN_STUB_IMPORT_VERSION and ZAN_STUB_RECORD_SIZE build the
   variants that tests use. */
#include <errno.h>
#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include "zan.h"

#ifndef ZAN_STUB_IMPORT_VERSION
#define ZAN_STUB_IMPORT_VERSION ZAN_IMPORT_VERSION
#endif
#ifndef ZAN_STUB_RECORD_SIZE
#define ZAN_STUB_RECORD_SIZE sizeof(ZanStartRecord)
#endif

extern char** environ;

extern void (*zan_initialiser)(void) __attribute__((weak));
extern void (*zan_early_routine)(void) __attribute__((weak));
extern void (*zan_exit_routine)(void) __attribute__((weak));

int __real_main(int argc, char** argv, char** envp);
int __wrap_main(int argc, char** argv, char** envp);

static ZanStartRecord zan_start_record;

int __wrap_main(int argc, char** argv, char** envp) {
  ZanStartRecord* r = &zan_start_record;
  (void)argc;
  (void)argv;
  (void)envp;
  r->size = (uint32_t)(ZAN_STUB_RECORD_SIZE);
  r->environ_location = &environ;
  r->errno_location = &errno;
  r->optarg_location = &optarg;
  r->opterr_location = &opterr;
  r->optind_location = &optind;
  r->optopt_location = &optopt;
  r->tzname_standard = tzname[0];
  r->tzname_daylight = tzname[1];
  r->default_file_mode = &zan_default_file_mode ? zan_default_file_mode : 64;
  r->globbing_mode = &zan_globbing_mode ? zan_globbing_mode : 0;
  r->main = __real_main;
  r->initialiser = &zan_initialiser ? zan_initialiser : 0;
  r->allocation_failure_handler = &zan_allocation_failure_handler ? &zan_allocation_failure_handler : 0;
  r->matherr = 0;
  r->early_routine = &zan_early_routine ? zan_early_routine : 0;
  r->exit_routine = &zan_exit_routine ? zan_exit_routine : 0;
  ZanPreMain(ZAN_STUB_IMPORT_VERSION, r);
}
