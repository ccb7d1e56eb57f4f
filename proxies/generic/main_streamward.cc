// streamward: the generic TCP proxy.
#include "proxies/generic/generic.h"

int main(int argc, char** argv) { return ostrel::stream_main(argc, argv); }
