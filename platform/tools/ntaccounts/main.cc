// ntaccounts: keeps the account stand-in's domains, trusts, accounts and
// groups under the drive root (see platform/tools/ntaccounts.h).
#include "platform/tools/ntaccounts.h"

int main(int argc, char** argv) { return ostrel::ntaccounts_main(argc, argv); }
