#include "proxies/gopher/gopher.h"

int main(int argc, char** argv) { return ostrel::burrowd_main(argc, argv); }
