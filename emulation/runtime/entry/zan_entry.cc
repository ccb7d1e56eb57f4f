// The library's constructor and destructor. This object is linked after
// every other one of libzanc, the static libraries included, so the
// constructor runs when every static object of the library is made, and
// the destructor before any of them goes. The socket add-in, linked into
// the library, attaches right after the runtime, as a library that
// depends on it would.
#include "emulation/runtime/zan_runtime.h"
#include "emulation/zansock/zansock.h"
#include "platform/process/fork.h"

// Referenced by the link of libzanc, so the linker takes this object from
// its archive.
extern "C" {
int zan_entry_anchor = 1;
}

namespace {

// The end of the library's small variables that a program's start reads or
// writes: the link places them first among the zero-initialised ones
// (libzanc-start.ld), and the rest of them lies past this mark.
extern "C" char zan_start_variables_end[] __attribute__((visibility("hidden")));

// Before the library's other constructors (and the heaps they make): a
// program's start reaches every page of the small variables it uses, each
// run of pages first reached a fault of its own; mapped in one call, they
// cost none. Only the variables a start uses: each page made costs its
// making and its end, and a page of those the start never reaches is made
// for nothing. The code is not mapped ahead for the same reason: the
// start's routines lie side by side (libzanc-start.ld), and the two
// libraries' other pages are more than the faults it saves.
__attribute__((constructor(101))) void zan_map_ahead() { ostrel::process_start_map_ahead(zan_start_variables_end); }

__attribute__((constructor)) void zan_constructor(int argc, char** argv, char**) {
  zan_library_attach(argc, argv);
  ostrel::zansock::socket_addin_attach();
}

__attribute__((destructor)) void zan_destructor() { zan_library_detach(); }

}  // namespace
