// NT native services of the runtime: counted strings, NT statuses as
// errors, opening by path, hard links, another process's image name and
// parameter address, file indexes, object type names and thread alerts,
// over the platform's native calls (platform/files/ntnative.h).
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulation/kernel/zan_eventlog.h"
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/drives.h"
#include "platform/base/error.h"
#include "platform/files/ntnative.h"
#include "platform/sync/sync.h"

namespace ostrel::zan {
namespace {

constexpr DWORD kEventReadProcessFailed = 0x80000BCF;
constexpr DWORD kEventQueryProcessFailed = 0x80000BD0;
constexpr ULONG kLinkOpenOptions = FILE_NON_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT;  // 0x50
constexpr ULONG kRootOpenOptions = FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_ALERT;         // 0x11
constexpr ULONG kShareAll = 7;
constexpr size_t kTypeNameSize = 32;  // what a caller's buffer holds

void set_errno_from_status(NTSTATUS status) {
  ZanSetLastErrorFromNtStatus(status);
  ZanSetErrnoFromLastError();
}

// The image path as the runtime hands it out: the Win32 form of a path in
// a drive; a program outside every drive keeps its host path.
char g_image_name[1024];

// A handle value as the event's insertion string.
int handle_number(HANDLE h) { return static_cast<int>(handle_value(h)); }

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

int ZanAnsiToCountedUnicode(const char* text, ZanCountedUnicode* out) {
  if (!RtlCreateUnicodeStringFromAsciiz(reinterpret_cast<UNICODE_STRING*>(out), text)) {
    ZanSetErrno(ZAN_ENOMEM);
    return 0;
  }
  return 1;
}

void ZanSetLastErrorFromNtStatus(uint32_t status) { SetLastError(RtlNtStatusToDosError(status)); }

void* ZanNtOpenPath(const char* path, unsigned long access, unsigned long share, unsigned long options) {
  char win32[300];
  if (!ZanPathToWin32(path, win32, 1)) return nullptr;
  UNICODE_STRING dos{}, nt{};
  if (!RtlCreateUnicodeStringFromAsciiz(&dos, win32)) {
    ZanSetErrno(ZAN_ENOMEM);
    return nullptr;
  }
  BOOL converted = RtlDosPathNameToNtPathName_U(dos.Buffer, &nt, nullptr, nullptr);
  RtlFreeUnicodeString(&dos);
  if (!converted) {
    ZanSetErrno(ZAN_ENOENT);
    return nullptr;
  }
  OBJECT_ATTRIBUTES attributes{sizeof(OBJECT_ATTRIBUTES), nullptr, &nt, 0, nullptr, nullptr};
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = NtOpenFile(&h, static_cast<DWORD>(access), &attributes, &io, static_cast<ULONG>(share),
                               static_cast<ULONG>(options));
  RtlFreeUnicodeString(&nt);
  if (!NT_SUCCESS(status)) {
    set_errno_from_status(status);
    return nullptr;
  }
  return h;
}

int ZanNtCreateHardLink(const char* existing, const char* new_path) {
  HANDLE file = ZanNtOpenPath(existing, SYNCHRONIZE, kShareAll, kLinkOpenOptions);
  if (!file) return -1;
  if (HANDLE other = ZanNtOpenPath(new_path, SYNCHRONIZE, kShareAll, kLinkOpenOptions)) {
    CloseHandle(other);
    CloseHandle(file);
    ZanSetErrno(ZAN_EEXIST);
    return -1;
  }
  char target[300];
  if (!ZanPathToWin32(new_path, target, 1)) {
    CloseHandle(file);
    return -1;
  }
  if (target[1] != ':' || strlen(target) < 4) {  // a share, or a drive's root
    CloseHandle(file);
    ZanSetErrno(ZAN_EINVAL);
    return -1;
  }
  // The root of the new name's drive, and the name below it.
  char root_path[4] = {target[0], ':', '\\', '\0'};
  HANDLE root = ZanNtOpenPath(root_path, SYNCHRONIZE, kShareAll, kRootOpenOptions);
  if (!root) {
    CloseHandle(file);
    return -1;
  }
  const char* name = target + 3;
  size_t chars = strlen(name);
  size_t size = offsetof(FILE_LINK_INFORMATION, FileName) + chars * sizeof(WCHAR) + sizeof(WCHAR);
  auto* link = static_cast<FILE_LINK_INFORMATION*>(calloc(1, size));
  if (!link) {
    CloseHandle(root);
    CloseHandle(file);
    ZanSetErrno(ZAN_ENOMEM);
    return -1;
  }
  link->ReplaceIfExists = FALSE;
  link->RootDirectory = root;
  link->FileNameLength = static_cast<ULONG>(chars * sizeof(WCHAR));
  for (size_t i = 0; i < chars; ++i) link->FileName[i] = static_cast<unsigned char>(name[i]);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtSetInformationFile(file, &io, link, static_cast<ULONG>(size), FileLinkInformation);
  free(link);
  CloseHandle(root);
  CloseHandle(file);
  if (!NT_SUCCESS(status)) {
    // Only a volume that has no links says so (ENOSYS, through the mapped
    // error); a refusal stays a refusal, for the caller must not turn it
    // into a copy.
    ZanSetLastErrorFromNtStatus(status);
    if (status == STATUS_PRIVILEGE_NOT_HELD) ZanSetErrno(ZAN_EPERM);
    else if (status == STATUS_NOT_SAME_DEVICE) ZanSetErrno(ZAN_EXDEV);
    else ZanSetErrnoFromLastError();
    return -1;
  }
  return 0;
}

const char* ZanReadProcessImageName(void* process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  NTSTATUS status = NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got);
  if (!NT_SUCCESS(status)) {
    ZanSetLastErrorFromNtStatus(status);
    ZAN_LOG_EVENT(kEventQueryProcessFailed, kLogInt, handle_number(process));
    return nullptr;
  }
  // The process's parameter area must be readable, as the image name is
  // read from the same process.
  char probe[8];
  size_t read = 0;
  status = NtReadVirtualMemory(process, basic.PebBaseAddress, probe, sizeof probe, &read);
  std::vector<char> image(sizeof(UNICODE_STRING) + 2 * sizeof g_image_name);
  if (NT_SUCCESS(status))
    status = NtQueryInformationProcess(process, ProcessImageFileName, image.data(),
                                       static_cast<ULONG>(image.size()), &got);
  if (!NT_SUCCESS(status)) {
    ZanSetLastErrorFromNtStatus(status);
    ZAN_LOG_EVENT(kEventReadProcessFailed, kLogInt, handle_number(process));
    return nullptr;
  }
  ANSI_STRING text{};
  if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&text, reinterpret_cast<UNICODE_STRING*>(image.data()), TRUE))) {
    ZanSetErrno(ZAN_ENOMEM);
    return nullptr;
  }
  std::string host(text.Buffer, text.Length);
  RtlFreeAnsiString(&text);
  std::string win32;
  if (!drive_win32_of_host(host, &win32)) win32 = host;
  if (win32.size() >= sizeof g_image_name) {
    ZanSetErrno(ZAN_ENAMETOOLONG);
    return nullptr;
  }
  memcpy(g_image_name, win32.c_str(), win32.size() + 1);
  return g_image_name;
}

uintptr_t ZanGetProcessParametersAddress(void* process) {
  PROCESS_BASIC_INFORMATION basic{};
  ULONG got = 0;
  NTSTATUS status = NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, &got);
  if (!NT_SUCCESS(status)) {
    ZanSetLastErrorFromNtStatus(status);
    return 0;
  }
  return reinterpret_cast<uintptr_t>(basic.PebBaseAddress);
}

uint64_t ZanQueryFileIndex(void* handle) {
  FILE_INTERNAL_INFORMATION internal{};
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtQueryInformationFile(handle, &io, &internal, sizeof internal, FileInternalInformation);
  if (!NT_SUCCESS(status)) {
    ZanSetLastErrorFromNtStatus(status);
    return 0;
  }
  return static_cast<uint64_t>(internal.IndexNumber);
}

int ZanQueryObjectTypeName(void* handle, char* out) {
  ULONG need = 0;
  NTSTATUS status = NtQueryObject(handle, ObjectTypeInformation, nullptr, 0, &need);
  if (status != STATUS_INFO_LENGTH_MISMATCH) {
    ZanSetLastErrorFromNtStatus(status);
    return 0;
  }
  std::vector<char> buffer(need);
  status = NtQueryObject(handle, ObjectTypeInformation, buffer.data(), need, &need);
  if (!NT_SUCCESS(status)) {
    ZanSetLastErrorFromNtStatus(status);
    return 0;
  }
  ANSI_STRING text{};
  if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(
          &text, &reinterpret_cast<OBJECT_TYPE_INFORMATION*>(buffer.data())->TypeName, TRUE))) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  if (text.Length >= kTypeNameSize) {
    RtlFreeAnsiString(&text);
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(out, text.Buffer, static_cast<size_t>(text.Length) + 1);
  RtlFreeAnsiString(&text);
  return 1;
}

int ZanAlertThread(void* thread, unsigned long* resume_count) {
  NTSTATUS status;
  if (resume_count) {
    ULONG previous = 0;
    status = NtAlertResumeThread(thread, &previous);
    *resume_count = previous;
  } else {
    status = NtAlertThread(thread);
  }
  return NT_SUCCESS(status) ? 1 : 0;
}

}  // extern "C"
