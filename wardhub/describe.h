// One-line texts of rule records, for the test tool and the tests.
#pragma once

#include <string>

#include "wardhub/rules.h"

namespace ostrel {

// "any", "net 10.0.0.0/255.0.0.0", "host 10.1.2.3", "host gw1.example",
// "net .example.com"; then "@<interface>" and " ether=..." when set.
std::string describe_location(const gwloc* location);
// "#12 allow any -> host 10.1.2.3 [Mon-Fri] (telnet noauth) <3/300 5/900>"
std::string describe_rule(const gwr* rule);

}  // namespace ostrel
