// zankeeper: the emulation kernel service "Zantrix Kernel".
#include "emulation/kernel/zk_service.h"

int main(int argc, char** argv) { return ostrel::zan::zankeeper_main(argc, argv); }
