// Sections in the shared object table (sync.cc), for section.cc: a section
// is a named or unnamed table object whose memory is a backing file; a view
// holds the object like a handle does.
#pragma once

#include <cstdint>
#include <string>

#include "platform/sync/handles.h"
#include "platform/base/types.h"

namespace ostrel {

// Creates a section of size bytes (or opens the one of that name, last error
// ERROR_ALREADY_EXISTS). Security attributes with a DACL (null or not) make
// it a shared section, which the broker may hand to other users' processes
// within what the DACL grants them.
HANDLE sync_section_create(const char* name, uint64_t size, uint32_t access, const SECURITY_ATTRIBUTES* sa);
HANDLE sync_section_open(const char* name, uint32_t access);

// One hold of this process on a section, taken for a view.
struct SectionHold {
  void* segment = nullptr;
  uint32_t object = 0;
  uint32_t generation = 0;
  uint64_t size = 0;
  std::string backing;  // name of the backing file in the table's folder
  int fd = -1;          // a shared section's memory (owned by the hold)
};
bool sync_section_hold(HANDLE section, SectionHold* out);
// Opens the backing file of a hold by its name in the table's checked
// folder, without following a link, and checks its owner, mode and size;
// -1 with the last error set (a refusal is logged).
int sync_section_open_file(const SectionHold& hold, bool writable);

// The folder that holds the current drive root's table and section files:
// /run/ostrel for a root owned by root, ROOT/.ostrel-objects for one owned
// by an ordinary user; for a process of another user than these two,
// /run/user/UID/ostrel-objects when the user has a runtime directory, else
// /run/ostrel-users/UID when the broker made it (sync_trust.cc), else
// /dev/shm/ostrel-user-UID (made when missing; empty when it fails its
// check).
std::string sync_object_folder();
void sync_section_unhold(const SectionHold& hold);
// Calls fn for the hold of each view this process has mapped (section.cc;
// the list is locked meanwhile).
void section_for_each_view_hold(void (*fn)(const SectionHold& hold, void* context), void* context);
// The same hold counted once more for this process: the child of a process
// copy, whose views came with the copy.
bool sync_section_rehold(const SectionHold& hold);
// The hold of a section handed over by the broker (sync_broker.h).
bool brokered_section_hold(const HandleInfo& info, SectionHold* out);

}  // namespace ostrel
