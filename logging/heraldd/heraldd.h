// heraldd: the notification daemon and its hand-run modes.
#pragma once

namespace ostrel {

int heraldd_main(int argc, char** argv);
// The usage text, on standard output (for --help).
void heraldd_usage();

}  // namespace ostrel
