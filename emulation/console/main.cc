// zantty: the console server of the emulation runtime (zt_start.cc).
#include "emulation/console/zt_server.h"

int main(int argc, char** argv) { return ostrel::zantty::zantty_main(argc, argv); }
