// wardhub: the control daemon. Everything is in the library.
#include "wardhub/server.h"

int main(int argc, char** argv) { return ostrel::wardhub_main(argc, argv); }
