// relaygate, the encrypted gateway on 416: an authorised console reads from
// and writes to the control daemon's query port through the encrypted
// stream.
#pragma once

namespace ostrel {

int relaygate_main(int argc, char** argv);

}  // namespace ostrel
