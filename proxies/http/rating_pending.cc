// The content-ratings check while this build loads no ratings tables: no
// user type exists, so every check refuses as for an unknown user type and
// a rule that asks for ratings admits nothing.
#include "proxies/http/http.h"

namespace ostrel {

int rating_check(const char*, const char*, char* reason) {
  reason[0] = '\0';
  return -1;
}

}  // namespace ostrel
