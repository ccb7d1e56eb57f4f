// zanipc: attaches to the emulation's shared section like an emulated
// process and runs the commands of its command line in order, one flushed
// line each (see zanipc.h in this directory).
#include "emulation/kernel/tools/zanipc/zanipc.h"

int main(int argc, char** argv) { return ostrel::zan::zanipc_main(argc, argv); }
