// Temporary files: the directory they go to, and files made there under a
// name nobody can guess, created exclusively (a name that already exists,
// a planted link included, is never opened but passed over) and private to
// their owner.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace ostrel {

// The directory for temporary files as a system path ending in '\': the
// value of TMP when it names a directory, else that of TEMP, else the drive
// root's "\tmp\" (made, open to all with the sticky bit, when missing).
// The length copied without the NUL; when size is too small, the size
// needed with the NUL (nothing copied); 0 with the last error on failure.
DWORD GetTempPathA(DWORD size, char* buffer);

// Creates a new file for reading and writing in directory (a system path)
// named prefix followed by twelve random letters and digits, mode 0600,
// never through a link; path gets its system path. The handle is not
// inherited. INVALID_HANDLE_VALUE with the last error on failure (names
// taken time after time give ERROR_FILE_EXISTS). Honours platform_fail_next
// as "CreateTempFileA".
HANDLE CreateTempFileA(const char* directory, const char* prefix, std::string* path);

// Test seam: the random part of the next names comes from source (null:
// random again).
void temp_file_name_source(std::string (*source)());

}  // namespace ostrel
