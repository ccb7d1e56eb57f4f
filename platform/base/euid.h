// The process's effective user id, asked of the host once for a stretch of
// work that changes no ids (the runtime's attach asks it some thirty times).
#pragma once

#include <sys/types.h>

namespace ostrel {

// The effective user id: inside an EuidKept scope on this thread, the
// value kept at the scope's start (asked anew after any euid_refresh, on
// whichever thread); anywhere else, the host's answer now.
uid_t platform_geteuid();

// Called by the platform's own id changes: a scope open on this thread
// keeps the new value, and one open on another asks at its next use.
void euid_refresh();

// Keeps the effective user id on this thread while it lives. Only for a
// stretch in which nothing changes ids except through the platform (whose
// changes refresh it); scopes nest, the outermost asks the host.
class EuidKept {
 public:
  EuidKept();
  ~EuidKept();
  EuidKept(const EuidKept&) = delete;
  EuidKept& operator=(const EuidKept&) = delete;
};

}  // namespace ostrel
