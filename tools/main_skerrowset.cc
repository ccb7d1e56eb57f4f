#include "tools/skerrowset.h"

int main(int argc, char** argv) { return ostrel::skerrowset_main(argc, argv); }
