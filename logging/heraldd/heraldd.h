// heraldd: the notification daemon and its hand-run modes.
#pragma once

namespace ostrel {

int heraldd_main(int argc, char** argv);

}  // namespace ostrel
