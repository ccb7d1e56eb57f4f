#include "logging/logwriter.h"

int main() { return ostrel::evrelayd_main(); }
