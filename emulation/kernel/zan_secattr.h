// Security attributes of the emulation's kernel objects. The descriptors are
// built as the system describes them (a present null DACL for objects open
// to every emulated process); what protects the objects here is that their
// platform backing is the owner's only (0600 files, 0700 directories).
#pragma once

#include "platform/security/security.h"
#include "platform/base/types.h"

namespace ostrel::zan {

// Well-known SIDs, kept after first use: 0 LocalSystem, 1 World,
// 2 Administrators; null for any other index.
PSID ZanQuerySid(int index);
// Attributes (not inheritable) over a descriptor whose DACL grants
// GENERIC_ALL to LocalSystem, Administrators and World; 1 or 0.
int ZanCreateAllAccessSecAttr(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor);
// Gives this process's own process object a present null DACL.
int unsecure_current_process();
// Attributes (not inheritable) over a descriptor with a present null DACL;
// a failure panics.
void ZanInitSecAttr(SECURITY_ATTRIBUTES* attributes, SECURITY_DESCRIPTOR* descriptor);

}  // namespace ostrel::zan
