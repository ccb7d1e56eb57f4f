#include "remote/rulekeeper.h"

int main(int argc, char** argv) { return ostrel::rulekeeper_main(argc, argv); }
