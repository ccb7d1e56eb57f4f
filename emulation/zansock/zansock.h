// The socket add-in's attach, which the library's constructor calls once the
// runtime has attached (zan_entry.cc).
#pragma once

namespace ostrel::zansock {

// Registers the "Socket" file type under the library's path, makes the
// blocking-socket events and takes over standard descriptors that are
// sockets.
void socket_addin_attach();

}  // namespace ostrel::zansock
