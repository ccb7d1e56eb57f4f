// The native calls the emulation runtime makes where the Win32 calls offer
// nothing: opening a file or directory by its NT name, a second name for a
// file (hard link), a file's index, a handle's object type name, another
// process's basic information, image name and memory, thread alerts, and
// NT status codes with their Win32 errors. Each call honours
// platform_fail_next under its own name: armed, it returns
// STATUS_UNSUCCESSFUL with the armed error as the thread's last error.
//
// Names are counted strings of 16-bit characters; only ASCII names are
// taken. NT paths are "\??\X:\..." or "\DosDevices\X:\..." (X: a drive of
// drives.h), or a name relative to an open directory.
#pragma once

#include <cstdint>

#include "platform/base/ntstatus.h"
#include "platform/base/types.h"

namespace ostrel {

using USHORT = uint16_t;
using WCHAR = char16_t;

// The Win32 error of an NT status (ERROR_MR_MID_NOT_FOUND when it has none).
ULONG RtlNtStatusToDosError(NTSTATUS status);

struct UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  WCHAR* Buffer;
};
struct ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  char* Buffer;
};
// Counted strings allocated here; the Free calls release them.
BOOL RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* out, const char* text);
void RtlFreeUnicodeString(UNICODE_STRING* text);
NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* out, const UNICODE_STRING* text, BOOL allocate);
void RtlFreeAnsiString(ANSI_STRING* text);
// "C:\x" as "\??\C:\x" (a Win32 path taken whole by GetFullPathNameA
// first); FALSE for a path that has no NT name (a share).
BOOL RtlDosPathNameToNtPathName_U(const WCHAR* dos_path, UNICODE_STRING* nt_path, WCHAR** file_part, void* reserved);

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  UNICODE_STRING* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};

constexpr ULONG FILE_DIRECTORY_FILE = 0x1u;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x10u;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x20u;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x40u;

// Opens an existing file or directory; the handle is a file handle of
// file.h (CloseHandle closes it).
NTSTATUS NtOpenFile(HANDLE* file, DWORD access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io, ULONG share,
                    ULONG options);

// Information classes of files.
constexpr int FileInternalInformation = 6;
constexpr int FileLinkInformation = 11;
struct FILE_INTERNAL_INFORMATION {
  int64_t IndexNumber;  // as GetFileInformationByHandle gives it
};
struct FILE_LINK_INFORMATION {
  BOOL ReplaceIfExists;
  HANDLE RootDirectory;  // null: FileName is an NT path
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};
// FileInternalInformation only.
NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length, int info_class);
// FileLinkInformation only: a new name of the file (a hard link). An
// existing name gives STATUS_OBJECT_NAME_COLLISION unless it may be
// replaced; a name on another drive STATUS_NOT_SAME_DEVICE; a name on a
// FAT drive STATUS_INVALID_DEVICE_REQUEST (the volume keeps no links); a
// file the host does not let the caller link (protected links)
// STATUS_PRIVILEGE_NOT_HELD.
NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length, int info_class);

// Object type name of a handle (class 2): "Event", "Mutant", "Semaphore",
// "Section", "File" (files, directories, pipes, consoles, devices),
// "Process", "Thread", "Token", "IoCompletion". The type name's characters
// follow the record in information. A length too small gives
// STATUS_INFO_LENGTH_MISMATCH and the length needed in *returned.
constexpr int ObjectTypeInformation = 2;
struct OBJECT_TYPE_INFORMATION {
  UNICODE_STRING TypeName;
  ULONG Reserved[22];
};
NTSTATUS NtQueryObject(HANDLE handle, int info_class, void* information, ULONG length, ULONG* returned);

// Another process (or the current process's pseudo handle).
// ProcessBasicInformation: PebBaseAddress is the address of the process's
// parameter area (its argument and environment strings).
// ProcessImageFileName: a UNICODE_STRING followed by its characters, the
// host path of the program the process runs.
constexpr int ProcessBasicInformation = 0;
constexpr int ProcessImageFileName = 27;
struct PROCESS_BASIC_INFORMATION {
  NTSTATUS ExitStatus;
  void* PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
NTSTATUS NtQueryInformationProcess(HANDLE process, int info_class, void* information, ULONG length,
                                   ULONG* returned);
// Copies size bytes at address of the process; a part only gives
// STATUS_PARTIAL_COPY, nothing STATUS_ACCESS_VIOLATION.
NTSTATUS NtReadVirtualMemory(HANDLE process, const void* address, void* buffer, size_t size, size_t* read);

// Alerts: an alerted thread's next (or current) alertable wait ends with
// WAIT_IO_COMPLETION and takes the alert; other waits do not see it.
NTSTATUS NtAlertThread(HANDLE thread);
// Alerts and resumes once; *previous (optional) gets the suspend count.
NTSTATUS NtAlertResumeThread(HANDLE thread, ULONG* previous);

}  // namespace ostrel
