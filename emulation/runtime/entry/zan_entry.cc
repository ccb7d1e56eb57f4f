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

// Linked after every other object of the library, this variable follows
// their small variables (the large tables lie apart, in the large-data
// section).
char g_variables_end;

// Before the library's other constructors (and the heaps they make): a
// program's start runs through most of this library's code and much of the
// C library's, and writes nearly every page of this library's small
// variables, each run of pages first reached a fault of its own. Mapped in
// one call each, they cost none.
__attribute__((constructor(101))) void zan_map_ahead() { ostrel::process_start_map_ahead(&g_variables_end); }

__attribute__((constructor)) void zan_constructor(int argc, char** argv, char**) {
  zan_library_attach(argc, argv);
  ostrel::zansock::socket_addin_attach();
}

__attribute__((destructor)) void zan_destructor() { zan_library_detach(); }

}  // namespace
