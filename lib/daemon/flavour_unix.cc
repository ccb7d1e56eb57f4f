#include "lib/daemon/flavour.h"

namespace ostrel {

bool flavour_is_native() { return false; }

}  // namespace ostrel
