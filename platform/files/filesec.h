// File security: the security descriptor of a file, the access check over
// a descriptor, and the attributes kept with a file.
//
// A file's descriptor is the one stored with it (an extended attribute,
// written by CreateFileA or CreateDirectoryA with a descriptor and by
// SetFileSecurityA). A file without one has a descriptor made from its host
// owner, group and mode: owner, group and Everyone entries with the rights
// of the three classes (an entry only for a class that has a right; the
// owner also reads and changes the descriptor and the attributes), and
// Administrators with every right, so root keeps its power over host files.
// Host users and groups are this computer's accounts (platform/security/security.h).
//
// Who asks is the process's current host identity: its effective uid, its
// effective gid and its supplementary groups, as SIDs (caller_access_identity).
// Root (effective uid 0) is also LocalSystem and a member of Administrators.
//
// Storing a descriptor sets the file's host mode bits to no more than the
// descriptor grants the file's host owner, group and Everyone, so a direct
// host call cannot do more than the descriptor allows. The host lets only
// a reader of a file read what is stored with it: a descriptor stored with
// a file that the caller may not read cannot be read, and every check over
// it refuses; the file's host owner, who may always read and change its
// descriptor, reads and stores it with its own read and write bits lifted
// for that moment.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/security/security.h"
#include "platform/security/token.h"
#include "platform/base/types.h"

namespace ostrel {

// File rights (directories: list, add file, add subdirectory, traverse,
// delete child at the same places).
constexpr DWORD FILE_READ_DATA = 0x0001u;
constexpr DWORD FILE_LIST_DIRECTORY = 0x0001u;
constexpr DWORD FILE_WRITE_DATA = 0x0002u;
constexpr DWORD FILE_ADD_FILE = 0x0002u;
constexpr DWORD FILE_APPEND_DATA = 0x0004u;
constexpr DWORD FILE_ADD_SUBDIRECTORY = 0x0004u;
constexpr DWORD FILE_READ_EA = 0x0008u;
constexpr DWORD FILE_WRITE_EA = 0x0010u;
constexpr DWORD FILE_EXECUTE = 0x0020u;
constexpr DWORD FILE_TRAVERSE = 0x0020u;
constexpr DWORD FILE_DELETE_CHILD = 0x0040u;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080u;
constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100u;
constexpr DWORD READ_CONTROL = 0x00020000u;
constexpr DWORD WRITE_DAC = 0x00040000u;
constexpr DWORD WRITE_OWNER = 0x00080000u;
constexpr DWORD FILE_GENERIC_READ = 0x00120089u;
constexpr DWORD FILE_GENERIC_WRITE = 0x00120116u;
constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0u;
constexpr DWORD FILE_ALL_ACCESS = 0x001F01FFu;
constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
constexpr DWORD MAXIMUM_ALLOWED = 0x02000000u;
constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20u;

struct GENERIC_MAPPING {
  DWORD GenericRead;
  DWORD GenericWrite;
  DWORD GenericExecute;
  DWORD GenericAll;
};
// The mapping of files and directories.
inline constexpr GENERIC_MAPPING FILE_GENERIC_MAPPING = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                                                         FILE_ALL_ACCESS};
// Replaces the generic bits of *mask by the rights they stand for.
void MapGenericMask(DWORD* mask, const GENERIC_MAPPING* mapping);

struct PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  LUID_AND_ATTRIBUTES Privilege[1];
};

// The descriptor of a file or directory (information: OWNER, GROUP and
// DACL_SECURITY_INFORMATION) into the caller's buffer: the descriptor
// first, then the owner, group and access list it points at, all inside
// the buffer (it stays valid while the buffer stays where it is). A buffer
// too small gives ERROR_INSUFFICIENT_BUFFER with the size in *needed. A
// stored descriptor that cannot be read gives ERROR_ACCESS_DENIED.
BOOL GetFileSecurityA(const char* path, DWORD information, void* descriptor, DWORD length, DWORD* needed);
// Replaces the parts named by information of the file's descriptor and
// stores the result with the file. The caller needs WRITE_DAC (the owner
// has it) for the access list and the group, WRITE_OWNER for the owner.
// Only root gives a file away: anyone else may make only one of its own
// identities (its user or a group of its) the owner, else
// ERROR_INVALID_OWNER.
constexpr DWORD ERROR_INVALID_OWNER = 1307;
BOOL SetFileSecurityA(const char* path, DWORD information, void* descriptor);
// Whether the identity of token (a token of this process's own user: the
// process's current host identity; another host user's: that user with
// the host's groups of the user; a logon's: its account with Everyone) is
// granted desired (generic bits mapped by mapping) by the
// descriptor. The first entry that decides a right wins; entries of other
// kinds than allow and deny, and inherit-only entries, are skipped; a
// descriptor without an access list or with a null one grants every
// right; the owner may always read and change the access list.
// MAXIMUM_ALLOWED asks for everything granted. TRUE when the check ran:
// *status tells the result, with ERROR_ACCESS_DENIED when refused.
BOOL AccessCheck(void* descriptor, HANDLE token, DWORD desired, const GENERIC_MAPPING* mapping,
                 PRIVILEGE_SET* privileges, DWORD* privileges_length, DWORD* granted, BOOL* status);
// Keeps the read-only, hidden, system and archive attributes with the file
// (FILE_ATTRIBUTE_NORMAL alone clears them). The caller needs
// FILE_WRITE_ATTRIBUTES.
BOOL SetFileAttributesA(const char* path, DWORD attributes);

// For the platform.

// The SIDs of an identity: the user first, then its groups.
struct AccessIdentity {
  std::vector<std::vector<BYTE>> sids;
};
// The SIDs that a host file's owner (a host user) and group stand for.
std::vector<BYTE> file_owner_sid(unsigned uid);
std::vector<BYTE> file_group_sid(unsigned gid);
// The identity that every access decision of this process uses: its
// current effective uid, effective gid and supplementary groups.
bool caller_access_identity(AccessIdentity* who);
// The identity of a host user with these groups.
bool access_identity_of(unsigned uid, const std::vector<unsigned>& gids, AccessIdentity* who);
// The rights that descriptor grants to who (the first deciding entry wins;
// generic bits in entries mapped for files).
DWORD file_rights_granted(void* descriptor, const AccessIdentity& who);

// A file's descriptor as separate parts, as it is stored.
struct FileSecurity {
  std::vector<BYTE> owner;  // empty: none
  std::vector<BYTE> group;  // empty: none
  bool dacl_present = false;
  bool dacl_null = false;   // present and null: every right
  std::vector<BYTE> dacl;   // the access list when present and not null
};
// The parts of a descriptor in memory; false with ERROR_INVALID_SECURITY_DESCR.
bool file_security_from_descriptor(void* descriptor, FileSecurity* out);
// The stored form (the self-relative layout) and back; decoding checks
// every offset and length and gives false for a damaged form.
std::vector<BYTE> file_security_encode(const FileSecurity& parts);
bool file_security_decode(const BYTE* data, size_t size, FileSecurity* out);
// A descriptor in one buffer, its pointers into the buffer, with only the
// parts that information names; the size needed.
DWORD file_security_layout(const FileSecurity& parts, DWORD information, void* buffer, DWORD length);
// The descriptor of an open file or directory (fd, which may be an O_PATH
// descriptor): 1 stored, 0 made from its host owner, group and mode, -1
// with the last error set (ERROR_ACCESS_DENIED for a stored one that
// cannot be read).
int file_security_of_fd(int fd, FileSecurity* out);
// Stores the descriptor with the file and narrows its host mode to what it
// grants; false with the last error set (ERROR_ACCESS_DENIED for a caller
// that is neither the file's host owner nor root: the mode could not follow).
bool file_security_store(int fd, const FileSecurity& parts);
// The host permission bits (0777) that a descriptor grants a file owned
// by uid and gid: the owner class what it grants the owner with Everyone,
// the group class the group with Everyone, the others Everyone.
unsigned file_security_mode(const FileSecurity& parts, unsigned uid, unsigned gid);
// The descriptor that CreateFileA and CreateDirectoryA give a new file from
// the caller's descriptor: its owner or else the caller's user, its group
// or else the caller's effective group, its access list: 1; 0 (nothing to
// store) for no descriptor or one without an access list; -1 with the last
// error set for a damaged one, which the create refuses.
int file_security_for_create(const SECURITY_ATTRIBUTES* sa, FileSecurity* out);
// Whether the caller may open fd (just opened) for access (generic bits
// mapped): a stored descriptor must grant it; a file without one has
// passed the host's own check, or (host_checked false: an O_PATH open)
// the descriptor of its mode must grant it. False with
// ERROR_ACCESS_DENIED.
bool file_open_allowed(int fd, DWORD access, bool host_checked = true);

// The attributes kept with a file (read-only, hidden, system, archive); 0
// when none are kept or they cannot be read.
DWORD file_kept_attributes_fd(int fd);
DWORD file_kept_attributes(const char* host_path);
bool file_keep_attributes_fd(int fd, DWORD attributes);

}  // namespace ostrel
