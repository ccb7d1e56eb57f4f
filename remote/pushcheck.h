// The check of a pushed configuration set on the unit that receives it:
// before the push's signature makes the set current, its files must load
// as the control daemon loads them, or the previous files are put back.
#pragma once

#include <string>

namespace ostrel {

// True when gwpasswd, gwgroup and gateway.cf (the text the configuration
// server serves from it) load as the control daemon loads them; false with
// the system path of the first file that does not (the parser's own lines
// are logged).
bool pushed_set_loads(std::string* failed);

// Puts the backups of a push (the backup directory's files) back into the
// configuration directory and empties the backup directory.
void pushed_set_restore();

}  // namespace ostrel
