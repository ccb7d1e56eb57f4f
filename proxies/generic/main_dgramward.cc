// dgramward: the generic UDP proxy.
#include "proxies/generic/generic.h"

int main(int argc, char** argv) { return ostrel::dgram_main(argc, argv); }
