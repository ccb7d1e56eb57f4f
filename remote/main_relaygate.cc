#include "remote/relaygate.h"

int main(int argc, char** argv) { return ostrel::relaygate_main(argc, argv); }
