// The library's constructor and destructor. This object is linked after
// every other one of libzanc, the static libraries included, so the
// constructor runs when every static object of the library is made, and
// the destructor before any of them goes. The socket add-in, linked into
// the library, attaches right after the runtime, as a library that
// depends on it would.
#include "emulation/runtime/zan_runtime.h"
#include "emulation/zansock/zansock.h"

// Referenced by the link of libzanc, so the linker takes this object from
// its archive.
extern "C" {
int zan_entry_anchor = 1;
}

namespace {

__attribute__((constructor)) void zan_constructor(int argc, char** argv, char**) {
  zan_library_attach(argc, argv);
  ostrel::zansock::socket_addin_attach();
}

__attribute__((destructor)) void zan_destructor() { zan_library_detach(); }

}  // namespace
