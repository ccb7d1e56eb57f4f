// The library's constructor and destructor. This object is linked after
// every other one of libzanc, the static libraries included, so the
// constructor runs when every static object of the library is made, and
// the destructor before any of them goes.
#include "emulation/runtime/zan_runtime.h"

// Referenced by the link of libzanc, so the linker takes this object from
// its archive.
extern "C" {
int zan_entry_anchor = 1;
}

namespace {

__attribute__((constructor)) void zan_constructor(int argc, char** argv, char**) { zan_library_attach(argc, argv); }

__attribute__((destructor)) void zan_destructor() { zan_library_detach(); }

}  // namespace
