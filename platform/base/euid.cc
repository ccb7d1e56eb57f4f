// The kept effective user id. Thread-local, so a scope on one thread never
// answers for another; a fork child inherits the value with the ids it
// belongs to.
#include "platform/base/euid.h"

#include <unistd.h>

namespace ostrel {

namespace {

thread_local int t_depth = 0;
thread_local uid_t t_euid = 0;

}  // namespace

uid_t platform_geteuid() { return t_depth > 0 ? t_euid : geteuid(); }

void euid_refresh() {
  if (t_depth > 0) t_euid = geteuid();
}

EuidKept::EuidKept() {
  if (t_depth++ == 0) t_euid = geteuid();
}

EuidKept::~EuidKept() { --t_depth; }

}  // namespace ostrel
