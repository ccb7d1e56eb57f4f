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

// A writable remote-management session holds the configuration directory
// (shared) for its life, so that the backups of a push still under way are
// never taken for those of an interrupted one. The descriptor to keep open,
// or -1.
int pushed_set_hold();

// The configuration directory held alone, for a restore of the backups:
// the descriptor to close after it; kPushedSetBusy while a session holds
// it; -1 when it cannot be locked at all (the restore goes on unlocked).
constexpr int kPushedSetBusy = -2;
int pushed_set_lock();

// Puts the backups of a push (the backup directory's files) back into the
// configuration directory and empties the backup directory.
void pushed_set_restore();

}  // namespace ostrel
