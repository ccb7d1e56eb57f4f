// ostrelreg: sets, queries and deletes keys and values of the registry
// store under the drive root (see platform/tools/ostrelreg.h).
#include "platform/tools/ostrelreg.h"

int main(int argc, char** argv) { return ostrel::ostrelreg_main(argc, argv); }
