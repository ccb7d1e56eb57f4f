#include "launcher/farlinkd.h"

int main(int argc, char** argv) { return ostrel::farlinkd_main(argc, argv); }
