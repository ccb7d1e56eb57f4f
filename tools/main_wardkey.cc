#include "tools/wardkey.h"

int main(int argc, char** argv) { return ostrel::wardkey_main(argc, argv); }
