#include "proxies/telnet/ttyward.h"

int main(int argc, char** argv) { return ostrel::ttyward_main(argc, argv); }
