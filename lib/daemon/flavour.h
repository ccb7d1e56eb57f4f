// The daemon library is built twice from one source tree: the native flavour
// (programs over the platform layer) and the UNIX flavour (the emulation
// programs). The few places where the two behave differently ask here; the
// answer comes from flavour_native.cc or flavour_unix.cc, whichever the
// library was linked with.
#pragma once

namespace ostrel {

// True in the native flavour.
bool flavour_is_native();

// Puts a socket in non-blocking mode (on) or back in blocking mode:
// ioctlsocket(FIONBIO) in the native flavour, fcntl in the UNIX flavour.
// 0, or -1 on failure.
int flavour_set_nonblocking(int sock, bool on);

}  // namespace ostrel
