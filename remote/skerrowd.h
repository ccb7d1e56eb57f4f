// skerrowd, the remote-management server of a unit: on 418 (read-write, or
// read-only in LAN-node mode), as "ostrelslave" on 415 for the controlling
// unit only, or as the read-only "Scrydeck" on a port given as argument.
#pragma once

#include <cstdint>

namespace ostrel {

// How this process serves.
struct SKERROWD_MODE {
  const char* ident;  // log ident and configuration switch
  int port;
  bool writable;
  // ostrelslave: the controlling unit's addresses (network order).
  bool controlled;
  int controllers;
  uint32_t controller[64];
};

int skerrowd_main(int argc, char** argv);

}  // namespace ostrel
