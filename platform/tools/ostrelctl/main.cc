// ostrelctl: starts the daemons under the stop event and stops them.
#include "platform/tools/ostrelctl.h"

int main(int argc, char** argv) { return ostrel::ostrelctl_main(argc, argv); }
