// ostrelreg: sets, queries and deletes keys and values of the registry
// store under the drive root (see platform/ostrelreg.h).
#include "platform/ostrelreg.h"

int main(int argc, char** argv) { return ostrel::ostrelreg_main(argc, argv); }
