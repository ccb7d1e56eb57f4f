// Drop folders: the trash folder at the root of a drive, into which any
// process moves a file that it removes while another still has it open,
// and which the kernel service empties.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace ostrel {

// Makes the folder PATH (Win32) when it is missing: hidden, mode 1733 (any
// user may add entries and pass through; only its owner and root may list
// or remove them). TRUE when the folder is there and may be trusted: a
// directory and not a link, owned by root or by the owner of the folder
// that holds it, mode 1733 (a trusted owner's folder of another mode is
// given that mode). *created tells whether it was made now. FALSE with
// ERROR_ACCESS_DENIED for a folder that may not be trusted.
BOOL drop_folder_ensure(const char* path, BOOL* created);

// What a sweep could not do, for the caller's log: taking an entry over
// for its removal, removing a directory, deleting anything else.
enum class DropSweepFailure { kTakeOver, kRemoveDirectory, kDeleteFile };
using DropSweepReport = std::function<void(DropSweepFailure what, const std::string& path, DWORD error)>;

// Empties the folder PATH (Win32), keeping the folder: FALSE when it is
// missing, not a directory or a link. Entries are reached by name inside
// the folder's own open descriptors and links are never followed, so the
// sweep stays inside the folder: a link (or any entry that is neither a
// file nor a directory) is removed as a name; a directory is emptied the
// same way, then removed; a file is deleted unless another open still holds
// it (then it is left for the next sweep, without a report). Before a file
// or directory is removed it is taken over: when its stored access list
// does not let GRANTEE (a SID) delete it, an entry allowing GRANTEE delete
// alone is put first and the rest kept; when the removal then fails the
// entry goes again, so the list is as it was. Paths in reports are the
// entries' Win32 paths, whole.
BOOL drop_folder_sweep(const char* path, const std::vector<BYTE>& grantee, const DropSweepReport& report);

}  // namespace ostrel
