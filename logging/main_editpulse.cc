#include "logging/logwriter.h"

int main() { return ostrel::editpulse_main(); }
