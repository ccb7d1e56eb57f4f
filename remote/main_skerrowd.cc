#include "remote/skerrowd.h"

int main(int argc, char** argv) { return ostrel::skerrowd_main(argc, argv); }
