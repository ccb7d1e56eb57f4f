// File handles.
#pragma once

#include <cstdint>

#include "platform/files/filesec.h"
#include "platform/base/types.h"

namespace ostrel {

constexpr DWORD FILE_SHARE_READ = 0x1u;
constexpr DWORD FILE_SHARE_WRITE = 0x2u;
constexpr DWORD FILE_SHARE_DELETE = 0x4u;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
// A handle opened with FILE_APPEND_DATA (filesec.h) alone, or beside
// GENERIC_READ, writes at the end of the file only, each write in one step
// there.
// Writes reach the disk before WriteFile returns.
constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
// The file is removed when the handle is closed (a regular file that its
// path still names then).
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
// Directories open only with this flag.
constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;
// A FIFO of the host opens without waiting for its other end, and its
// reads and writes do not wait either (the host's non-blocking open: a
// writer without a reader fails with ERROR_GEN_FAILURE); other files are
// not changed by it.
constexpr DWORD FILE_FLAG_NO_WAIT = 0x00100000u;
constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4u;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80u;
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Paths are the system's own: a leading '/' or '\' resolves under the drive
// root (paths.h); a drive letter names its drive (drives.h), C: the drive
// root. "NUL:" (or "NUL") is the null device; "CONIN$" and "CONOUT$" the
// console (console.h). CREATE_ALWAYS and TRUNCATE_EXISTING cut regular
// files only: a device or a FIFO of the host opens as it is.
// Opens of a regular file honour each other's sharing modes, across handles
// and processes, as long as the other open file is open: an open fails with
// ERROR_SHARING_VIOLATION (and cuts nothing) when it asks for read, write
// or delete access that an open of the file does not share, or does not
// share an access that an open of the file has. Read is GENERIC_READ,
// GENERIC_EXECUTE, FILE_READ_DATA or FILE_EXECUTE; write GENERIC_WRITE,
// FILE_WRITE_DATA or FILE_APPEND_DATA; delete DELETE or
// FILE_FLAG_DELETE_ON_CLOSE; GENERIC_ALL all three. An open with none of
// them is never refused and refuses nothing.
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
HANDLE CreateFileA(const char* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* sa,
                   DWORD disposition, DWORD flags, HANDLE template_file);
BOOL ReadFile(HANDLE file, void* buffer, DWORD size, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD size, DWORD* written, void* overlapped);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
DWORD GetFileSize(HANDLE file, DWORD* size_high);
BOOL FlushFileBuffers(HANDLE file);
// Ends the file at its current file pointer.
BOOL SetEndOfFile(HANDLE file);
BOOL DeleteFileA(const char* path);
BOOL MoveFileA(const char* from, const char* to);

// Byte-range locks on a file handle: exclusive (LOCKFILE_EXCLUSIVE_LOCK) or
// shared, of length bytes (64 bits, high and low) at the offset in the
// OVERLAPPED record (platform/net/completion.h). Without
// LOCKFILE_FAIL_IMMEDIATELY the call waits for a conflicting lock to go.
// A lock ends with UnlockFileEx of its range, with the last handle of its
// open file, or with its process. While it holds, ReadFile through another
// open of the file fails with ERROR_LOCK_VIOLATION over an exclusive lock,
// and WriteFile over any lock. A conflict gives ERROR_LOCK_VIOLATION.
constexpr DWORD LOCKFILE_FAIL_IMMEDIATELY = 0x1u;
constexpr DWORD LOCKFILE_EXCLUSIVE_LOCK = 0x2u;
constexpr DWORD ERROR_LOCK_VIOLATION = 33;
constexpr DWORD ERROR_NOT_LOCKED = 158;
BOOL LockFileEx(HANDLE file, DWORD flags, DWORD reserved, DWORD length_low, DWORD length_high, void* overlapped);
BOOL UnlockFileEx(HANDLE file, DWORD reserved, DWORD length_low, DWORD length_high, void* overlapped);

// The identity of an open file: its volume and 64-bit index (high, low).
struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh, nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh, nFileIndexLow;
};
// The index is the inode with the device folded into its high half, so two
// files of two devices do not share one (record locks key on it); the
// volume serial number is the device folded to 32 bits, as
// GetVolumeInformationA reports it.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* info);
uint64_t file_index(uint64_t device, uint64_t inode);
DWORD file_volume_serial(uint64_t device);
// Whether a path still names an open file (not renamed away, replaced or
// removed since), in two halves for a caller that asks it often: the open
// file's identity, taken once, and whether PATH names a file of that
// identity now (one look at the path).
struct FILE_IDENTITY {
  uint64_t device;
  uint64_t index;
};
BOOL file_identity(HANDLE file, FILE_IDENTITY* identity);
BOOL file_path_has_identity(const char* path, const FILE_IDENTITY* identity);
// The same look for a path asked about before every line of a log: the
// path's directory is opened once, and each look finds only the last
// component there, without mapping the path again. A look answers FALSE
// once the drive root was reset since the watch was opened (the caller
// opens a new one). The directory is the one the path named when the watch
// was opened. Null (error set) when it cannot be opened: the caller looks
// with file_path_has_identity.
struct FILE_PATH_WATCH;
FILE_PATH_WATCH* file_path_watch_open(const char* path);
void file_path_watch_close(FILE_PATH_WATCH* watch);
BOOL file_path_watch_has_identity(const FILE_PATH_WATCH* watch, const FILE_IDENTITY* identity);

// Writes SIZE bytes at the end of FILE as WriteFile does (one write, byte
// range locks of other opens honoured) and leaves the file position after
// them; *start gets the offset where they begin, for a caller that cuts a
// short write back. A caller that keeps other writers out (a mutex) gets
// the bytes in one piece at the end.
BOOL file_append(HANDLE file, const void* buffer, DWORD size, DWORD* written, uint64_t* start);

// Puts FILE's open into append mode: from then on each write goes to the
// end of the file as the file is at that moment, in one piece with respect
// to the writes of other opens and processes, without a lock around it.
BOOL file_set_append(HANDLE file);
// One write of SIZE bytes at the end of FILE (whose open is in append
// mode), in one piece with respect to other appenders; the file position
// is not kept up to date. When fewer bytes are written (a full disk), *end
// gets the offset just after those that were, so a caller can cut them
// back; it is UINT64_MAX otherwise, or when the offset cannot be had (other
// bytes were appended after them meanwhile). Byte-range locks of other
// opens are not looked at: this is for files that are never locked by
// range.
BOOL file_append_whole(HANDLE file, const void* buffer, DWORD size, DWORD* written, uint64_t* end);

// The permission bits (0666 at first; the process's umask still applies)
// of the files that CreateFileA creates on the calling thread from now on;
// returns the bits before.
unsigned file_set_creation_mode(unsigned mode);

// Descriptor behind a file handle (for code that must hand it to poll).
int handle_to_fd(HANDLE file);
// For the platform: records on fd (a regular file open for reading) an open
// that would delete the file and shares nothing, as CreateFileA records its
// opens; false with ERROR_SHARING_VIOLATION while another open holds the
// file. The record ends when fd is closed.
bool file_claim_for_delete(int fd);

// What a handle's descriptor is: a disk file or directory, a character
// device (a terminal, the null device), a pipe or socket; UNKNOWN for a
// handle without one (an event) and, with ERROR_INVALID_HANDLE, for an
// unknown handle.
constexpr DWORD FILE_TYPE_UNKNOWN = 0;
constexpr DWORD FILE_TYPE_DISK = 1;
constexpr DWORD FILE_TYPE_CHAR = 2;
constexpr DWORD FILE_TYPE_PIPE = 3;
constexpr DWORD FILE_TYPE_REMOTE = 0x8000;
DWORD GetFileType(HANDLE file);

}  // namespace ostrel
