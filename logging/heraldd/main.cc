#include "logging/heraldd/heraldd.h"

int main(int argc, char** argv) { return ostrel::heraldd_main(argc, argv); }
