// The native calls over the host: names through the drive table, links with
// linkat(2), process information from /proc, memory with
// process_vm_readv(2), alerts through the thread records.
#include "platform/files/ntnative.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/curdir.h"
#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/base/procstat.h"
#include "platform/files/file.h"
#include "platform/system/registry.h"
#include "platform/sync/handles.h"
#include "platform/process/procinfo.h"
#include "platform/process/thread.h"
#include "platform/security/token.h"

namespace ostrel {
namespace {

constexpr ULONG kErrorPartialCopy = 299;
constexpr ULONG kErrorNoAccess = 998;
constexpr ULONG kErrorDirectory = 267;
constexpr ULONG kErrorBadLength = 24;
constexpr ULONG kErrorNoSystemResources = 1450;

// Tags of the custom handle kinds whose type name is not "File".
constexpr uint32_t kTokenTag = 0x544F4B4Eu;  // "TOKN"
constexpr uint32_t kPortTag = 0x49435054u;   // completion port

struct StatusError {
  NTSTATUS status;
  ULONG error;
};
constexpr StatusError kStatusErrors[] = {
    {STATUS_SUCCESS, ERROR_SUCCESS},
    {STATUS_PARTIAL_COPY, kErrorPartialCopy},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, kErrorBadLength},
    {STATUS_ACCESS_VIOLATION, kErrorNoAccess},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_INSUFFICIENT_RESOURCES, kErrorNoSystemResources},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_PRIVILEGE_NOT_HELD, ERROR_PRIVILEGE_NOT_HELD},
    {STATUS_FILE_IS_A_DIRECTORY, ERROR_ACCESS_DENIED},
    {STATUS_NOT_SAME_DEVICE, ERROR_NOT_SAME_DEVICE},
    {STATUS_NOT_A_DIRECTORY, kErrorDirectory},
    {STATUS_PROCESS_IS_TERMINATING, ERROR_ACCESS_DENIED},
};

NTSTATUS status_of_errno(int e) {
  switch (e) {
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return STATUS_ACCESS_DENIED;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EXDEV: return STATUS_NOT_SAME_DEVICE;
    case ENOMEM: return STATUS_NO_MEMORY;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case ESRCH: return STATUS_PROCESS_IS_TERMINATING;
    case EFAULT: return STATUS_ACCESS_VIOLATION;
    case EBADF: return STATUS_INVALID_HANDLE;
    default: return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS armed_failure(const char* function) {
  return platform_should_fail(function) ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
}

bool narrow(const WCHAR* text, size_t count, std::string* out) {
  out->clear();
  for (size_t i = 0; i < count; ++i) {
    if (text[i] == 0 || text[i] > 0x7F) return false;
    out->push_back(static_cast<char>(text[i]));
  }
  return true;
}

size_t wide_length(const WCHAR* text) {
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

bool make_unicode(const std::string& text, UNICODE_STRING* out) {
  if (text.size() >= 0x7FFF) return false;
  auto* buffer = static_cast<WCHAR*>(malloc((text.size() + 1) * sizeof(WCHAR)));
  if (!buffer) return false;
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<unsigned char>(text[i]);
  buffer[text.size()] = 0;
  out->Buffer = buffer;
  out->Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
  out->MaximumLength = static_cast<USHORT>((text.size() + 1) * sizeof(WCHAR));
  return true;
}

// The host path of an open descriptor.
bool fd_path(int fd, std::string* path) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n < 0) return false;
  target[n] = '\0';
  *path = target;
  return true;
}

// The host path of an NT name, alone or below an open directory.
NTSTATUS host_path_of(HANDLE root, const std::string& name, std::string* host) {
  if (root) {
    int fd = handle_fd_of(root);
    std::string dir;
    if (fd < 0 || !fd_path(fd, &dir)) return STATUS_INVALID_HANDLE;
    if (name.empty() || name[0] == '\\') return STATUS_OBJECT_NAME_INVALID;
    std::string rest = name;
    for (char& c : rest)
      if (c == '\\') c = '/';
    *host = (dir == "/" ? "" : dir) + "/" + rest;
    return STATUS_SUCCESS;
  }
  std::string rest;
  if (name.compare(0, 4, "\\??\\") == 0) rest = name.substr(4);
  else if (name.compare(0, 12, "\\DosDevices\\") == 0) rest = name.substr(12);
  else return STATUS_OBJECT_PATH_NOT_FOUND;
  if (rest.size() < 3 || !isalpha(static_cast<unsigned char>(rest[0])) || rest[1] != ':' || rest[2] != '\\')
    return STATUS_OBJECT_NAME_INVALID;
  std::string mapped = drive_map(rest[0], rest.substr(2));
  if (mapped.empty()) return STATUS_OBJECT_PATH_NOT_FOUND;
  *host = mapped;
  return STATUS_SUCCESS;
}

NTSTATUS name_of(const OBJECT_ATTRIBUTES* attributes, std::string* name) {
  if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer) return STATUS_INVALID_PARAMETER;
  const UNICODE_STRING* u = attributes->ObjectName;
  if (!narrow(u->Buffer, u->Length / sizeof(WCHAR), name)) return STATUS_OBJECT_NAME_INVALID;
  return STATUS_SUCCESS;
}

const char* type_name_of(const HandleInfo& info) {
  switch (info.kind) {
    case HandleKind::kEvent: return "Event";
    case HandleKind::kMutex: return "Mutant";
    case HandleKind::kSemaphore: return "Semaphore";
    case HandleKind::kSection: return "Section";
    case HandleKind::kFile: return "File";
    case HandleKind::kProcess: return "Process";
    case HandleKind::kThread: return "Thread";
    case HandleKind::kCustom:
      if (info.tag == kTokenTag) return "Token";
      if (info.tag == kPortTag) return "IoCompletion";
      return "File";
    case HandleKind::kFree: break;
  }
  return nullptr;
}

int pid_of_process(HANDLE process) {
  if (process == GetCurrentProcess()) return static_cast<int>(getpid());
  HandleInfo info;
  if (!handle_lookup(process, &info) || info.kind != HandleKind::kProcess) return -1;
  return info.pid;
}

// Fields of /proc/PID/stat after the command (which may hold blanks).
bool stat_fields(int pid, std::vector<std::string>* fields) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  const char* rest = proc_stat_fields(path, buf, sizeof buf);
  if (!rest) return false;
  fields->clear();
  for (const char* p = rest; *p;) {
    while (isspace(static_cast<unsigned char>(*p))) ++p;
    const char* end = p;
    while (*end && !isspace(static_cast<unsigned char>(*end))) ++end;
    if (end > p) fields->emplace_back(p, end);
    p = end;
  }
  return true;
}

}  // namespace

ULONG RtlNtStatusToDosError(NTSTATUS status) {
  for (const StatusError& e : kStatusErrors)
    if (e.status == status) return e.error;
  return ERROR_MR_MID_NOT_FOUND;
}

BOOL RtlCreateUnicodeStringFromAsciiz(UNICODE_STRING* out, const char* text) {
  if (!out || !text) return FALSE;
  return make_unicode(text, out) ? TRUE : FALSE;
}

void RtlFreeUnicodeString(UNICODE_STRING* text) {
  if (!text) return;
  free(text->Buffer);
  *text = UNICODE_STRING{0, 0, nullptr};
}

NTSTATUS RtlUnicodeStringToAnsiString(ANSI_STRING* out, const UNICODE_STRING* text, BOOL allocate) {
  if (!out || !text) return STATUS_INVALID_PARAMETER;
  size_t count = text->Length / sizeof(WCHAR);
  if (allocate) {
    out->Buffer = static_cast<char*>(malloc(count + 1));
    if (!out->Buffer) return STATUS_NO_MEMORY;
    out->MaximumLength = static_cast<USHORT>(count + 1);
  } else if (out->MaximumLength < count + 1 || !out->Buffer) {
    return STATUS_INVALID_PARAMETER;
  }
  for (size_t i = 0; i < count; ++i) {
    WCHAR c = text->Buffer[i];
    out->Buffer[i] = c > 0xFF ? '?' : static_cast<char>(c);
  }
  out->Buffer[count] = '\0';
  out->Length = static_cast<USHORT>(count);
  return STATUS_SUCCESS;
}

void RtlFreeAnsiString(ANSI_STRING* text) {
  if (!text) return;
  free(text->Buffer);
  *text = ANSI_STRING{0, 0, nullptr};
}

BOOL RtlDosPathNameToNtPathName_U(const WCHAR* dos_path, UNICODE_STRING* nt_path, WCHAR** file_part, void*) {
  std::string dos, full;
  if (!dos_path || !nt_path || !narrow(dos_path, wide_length(dos_path), &dos) || !full_path_name(dos, &full) ||
      full[0] == '\\')
    return FALSE;
  if (!make_unicode("\\??\\" + full, nt_path)) return FALSE;
  if (file_part) {
    size_t n = nt_path->Length / sizeof(WCHAR);
    size_t last = n;
    while (last > 0 && nt_path->Buffer[last - 1] != '\\') --last;
    *file_part = last < n ? nt_path->Buffer + last : nullptr;
  }
  return TRUE;
}

NTSTATUS NtOpenFile(HANDLE* file, DWORD access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io, ULONG,
                    ULONG options) {
  if (NTSTATUS s = armed_failure("NtOpenFile")) return s;
  if (!file) return STATUS_INVALID_PARAMETER;
  *file = nullptr;
  std::string name, host;
  NTSTATUS s = name_of(attributes, &name);
  if (s == STATUS_SUCCESS) s = host_path_of(attributes->RootDirectory, name, &host);
  if (s != STATUS_SUCCESS) return s;
  bool want_write = (access & (GENERIC_WRITE | GENERIC_ALL | 0x2u | 0x4u)) != 0;
  bool want_read = (access & (GENERIC_READ | 0x1u)) != 0;
  int mode = O_CLOEXEC | O_NOCTTY;
  if (options & FILE_DIRECTORY_FILE) mode |= O_RDONLY | O_DIRECTORY;
  else if (want_write) mode |= want_read ? O_RDWR : O_WRONLY;
  else if (want_read) mode |= O_RDONLY;
  else mode |= O_PATH;
  int fd = open(host.c_str(), mode);
  if (fd < 0) {
    int e = errno;
    struct stat st;
    if (e == ENOTDIR && (options & FILE_DIRECTORY_FILE) && stat(host.c_str(), &st) == 0)
      return STATUS_NOT_A_DIRECTORY;
    return status_of_errno(e);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || ((options & FILE_NON_DIRECTORY_FILE) && S_ISDIR(st.st_mode))) {
    close(fd);
    return STATUS_FILE_IS_A_DIRECTORY;
  }
  HANDLE h = handle_register_fd(fd, HandleKind::kFile, nullptr, nullptr);
  if (!h) {
    close(fd);
    return STATUS_NO_MEMORY;
  }
  *file = h;
  if (io) *io = IO_STATUS_BLOCK{STATUS_SUCCESS, 1};
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length,
                                int info_class) {
  if (NTSTATUS s = armed_failure("NtQueryInformationFile")) return s;
  if (info_class != FileInternalInformation) return STATUS_INVALID_INFO_CLASS;
  if (!information || length < sizeof(FILE_INTERNAL_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
  int fd = handle_fd_of(file);
  struct stat st;
  if (fd < 0) return STATUS_INVALID_HANDLE;
  if (fstat(fd, &st) != 0) return status_of_errno(errno);
  auto* out = static_cast<FILE_INTERNAL_INFORMATION*>(information);
  out->IndexNumber = static_cast<int64_t>(file_index(static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)));
  if (io) *io = IO_STATUS_BLOCK{STATUS_SUCCESS, sizeof(FILE_INTERNAL_INFORMATION)};
  return STATUS_SUCCESS;
}

NTSTATUS NtSetInformationFile(HANDLE file, IO_STATUS_BLOCK* io, void* information, ULONG length, int info_class) {
  if (NTSTATUS s = armed_failure("NtSetInformationFile")) return s;
  if (info_class != FileLinkInformation) return STATUS_INVALID_INFO_CLASS;
  auto* link = static_cast<FILE_LINK_INFORMATION*>(information);
  const size_t head = offsetof(FILE_LINK_INFORMATION, FileName);
  if (!link || length < head || link->FileNameLength > length - head) return STATUS_INFO_LENGTH_MISMATCH;
  std::string name, target, existing;
  if (!narrow(link->FileName, link->FileNameLength / sizeof(WCHAR), &name)) return STATUS_OBJECT_NAME_INVALID;
  NTSTATUS s = host_path_of(link->RootDirectory, name, &target);
  if (s != STATUS_SUCCESS) return s;
  int fd = handle_fd_of(file);
  if (fd < 0 || !fd_path(fd, &existing)) return STATUS_INVALID_HANDLE;
  // A name on another drive is another device, also when both drives'
  // directories share a host file system.
  std::string target_dir = target.substr(0, target.rfind('/'));
  char letter = drive_letter_of_host(target_dir.empty() ? "/" : target_dir);
  if (drive_letter_of_host(existing) != letter) return STATUS_NOT_SAME_DEVICE;
  // A FAT volume keeps one name per file: its file system has no link
  // information to set.
  std::string file_system;
  if (letter && drive_filesystem(letter, &file_system) && file_system == "FAT") return STATUS_INVALID_DEVICE_REQUEST;
  char source[64];
  snprintf(source, sizeof source, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, source, AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    // The host refuses a link to a file the caller neither owns nor may
    // read and write (protected links): a right the caller does not hold.
    if (errno == EPERM) return STATUS_PRIVILEGE_NOT_HELD;
    if (errno != EEXIST || !link->ReplaceIfExists) return status_of_errno(errno);
    std::string temporary = target + ".link-" + std::to_string(getpid());
    if (linkat(AT_FDCWD, source, AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0) return status_of_errno(errno);
    if (rename(temporary.c_str(), target.c_str()) != 0) {
      int e = errno;
      unlink(temporary.c_str());
      return status_of_errno(e);
    }
  }
  if (io) *io = IO_STATUS_BLOCK{STATUS_SUCCESS, 0};
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryObject(HANDLE handle, int info_class, void* information, ULONG length, ULONG* returned) {
  if (NTSTATUS s = armed_failure("NtQueryObject")) return s;
  if (info_class != ObjectTypeInformation) return STATUS_INVALID_INFO_CLASS;
  HandleInfo info;
  const char* type = nullptr;
  if (handle == GetCurrentProcess()) type = "Process";
  else if (handle == GetCurrentThread()) type = "Thread";
  else if (RegIsKeyHandle(static_cast<HKEY>(handle))) type = "Key";
  else if (handle_lookup(handle, &info)) type = type_name_of(info);
  if (!type) return STATUS_INVALID_HANDLE;
  size_t chars = strlen(type);
  ULONG need = static_cast<ULONG>(sizeof(OBJECT_TYPE_INFORMATION) + (chars + 1) * sizeof(WCHAR));
  if (returned) *returned = need;
  if (!information || length < need) return STATUS_INFO_LENGTH_MISMATCH;
  auto* out = static_cast<OBJECT_TYPE_INFORMATION*>(information);
  memset(out, 0, sizeof *out);
  auto* text = reinterpret_cast<WCHAR*>(out + 1);
  for (size_t i = 0; i < chars; ++i) text[i] = static_cast<unsigned char>(type[i]);
  text[chars] = 0;
  out->TypeName = UNICODE_STRING{static_cast<USHORT>(chars * sizeof(WCHAR)),
                                 static_cast<USHORT>((chars + 1) * sizeof(WCHAR)), text};
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryInformationProcess(HANDLE process, int info_class, void* information, ULONG length,
                                   ULONG* returned) {
  if (NTSTATUS s = armed_failure("NtQueryInformationProcess")) return s;
  int pid = pid_of_process(process);
  if (pid <= 0) return STATUS_INVALID_HANDLE;
  if (info_class == ProcessBasicInformation) {
    if (returned) *returned = sizeof(PROCESS_BASIC_INFORMATION);
    if (!information || length < sizeof(PROCESS_BASIC_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
    std::vector<std::string> f;
    // After the command: state (0), ppid (1), ..., arg_start (45).
    if (!stat_fields(pid, &f) || f.size() < 46) return STATUS_PROCESS_IS_TERMINATING;
    auto* out = static_cast<PROCESS_BASIC_INFORMATION*>(information);
    *out = PROCESS_BASIC_INFORMATION{};
    out->ExitStatus = 0x103;  // still active
    out->PebBaseAddress = reinterpret_cast<void*>(static_cast<uintptr_t>(strtoull(f[45].c_str(), nullptr, 10)));
    out->UniqueProcessId = static_cast<ULONG_PTR>(pid);
    out->InheritedFromUniqueProcessId = static_cast<ULONG_PTR>(strtoul(f[1].c_str(), nullptr, 10));
    return out->PebBaseAddress ? STATUS_SUCCESS : STATUS_ACCESS_DENIED;
  }
  if (info_class == ProcessImageFileName) {
    std::string path = process_program(pid == static_cast<int>(getpid()) ? 0 : pid);
    if (path.empty()) return STATUS_ACCESS_DENIED;
    ULONG need = static_cast<ULONG>(sizeof(UNICODE_STRING) + (path.size() + 1) * sizeof(WCHAR));
    if (returned) *returned = need;
    if (!information || length < need) return STATUS_INFO_LENGTH_MISMATCH;
    auto* out = static_cast<UNICODE_STRING*>(information);
    auto* text = reinterpret_cast<WCHAR*>(out + 1);
    for (size_t i = 0; i < path.size(); ++i) text[i] = static_cast<unsigned char>(path[i]);
    text[path.size()] = 0;
    *out = UNICODE_STRING{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                          static_cast<USHORT>((path.size() + 1) * sizeof(WCHAR)), text};
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_INFO_CLASS;
}

NTSTATUS NtReadVirtualMemory(HANDLE process, const void* address, void* buffer, size_t size, size_t* read) {
  if (read) *read = 0;
  if (NTSTATUS s = armed_failure("NtReadVirtualMemory")) return s;
  int pid = pid_of_process(process);
  if (pid <= 0) return STATUS_INVALID_HANDLE;
  struct iovec local = {buffer, size};
  struct iovec remote = {const_cast<void*>(address), size};
  ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
  if (n < 0) return errno == EFAULT ? STATUS_ACCESS_VIOLATION : status_of_errno(errno);
  if (read) *read = static_cast<size_t>(n);
  return static_cast<size_t>(n) == size ? STATUS_SUCCESS : STATUS_PARTIAL_COPY;
}

NTSTATUS NtAlertThread(HANDLE thread) {
  if (NTSTATUS s = armed_failure("NtAlertThread")) return s;
  return thread_alert(thread) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

NTSTATUS NtAlertResumeThread(HANDLE thread, ULONG* previous) {
  if (NTSTATUS s = armed_failure("NtAlertResumeThread")) return s;
  if (!thread_alert(thread)) return STATUS_INVALID_HANDLE;
  DWORD count = ResumeThread(thread);
  if (count == 0xFFFFFFFFu) return STATUS_INVALID_HANDLE;
  if (previous) *previous = count;
  return STATUS_SUCCESS;
}

}  // namespace ostrel
