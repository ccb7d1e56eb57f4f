// Devices served over local stream sockets under the drive root.
#include "platform/files/device.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/base/error.h"
#include "platform/sync/handles.h"
#include "platform/base/paths.h"

namespace ostrel {

namespace {

constexpr uint32_t DEVICE_TAG = 0x44455643u;  // "DEVC"
constexpr const char* DEVICE_DIR = "/Velmor/Ostrel/devices";

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    ssize_t n = recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

const char* device_part(const char* path) {
  if (path == nullptr) return nullptr;
  if ((path[0] == '\\' || path[0] == '/') && (path[1] == '\\' || path[1] == '/') && path[2] == '.' &&
      (path[3] == '\\' || path[3] == '/')) {
    return path + 4;
  }
  return nullptr;
}

bool name_ok(const char* name) {
  if (*name == '\0' || strlen(name) > 64) return false;
  for (const char* p = name; *p; p++) {
    bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' ||
              *p == '-';
    if (!ok) return false;
  }
  return true;
}

bool socket_address(const char* name, sockaddr_un* sun) {
  std::string path = device_socket_path(name);
  if (path.size() >= sizeof sun->sun_path) return false;
  memset(sun, 0, sizeof *sun);
  sun->sun_family = AF_UNIX;
  memcpy(sun->sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

bool device_is_name(const char* path) {
  const char* name = device_part(path);
  return name != nullptr && strncasecmp(name, "pipe", 4) != 0;
}

std::string device_socket_path(const char* name) { return map_path(std::string(DEVICE_DIR) + "/" + name); }

bool device_served(const char* path) {
  const char* name = device_part(path);
  if (name == nullptr || !name_ok(name)) return false;
  struct stat st;
  return stat(device_socket_path(name).c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

HANDLE device_open(const char* path, DWORD access, DWORD share, DWORD disposition) {
  const char* name = device_part(path);
  if (name == nullptr || !name_ok(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  sockaddr_un sun;
  if (!socket_address(name, &sun)) {
    SetLastError(ERROR_BAD_PATHNAME);
    return INVALID_HANDLE_VALUE;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    set_last_error_from_errno(errno);
    return INVALID_HANDLE_VALUE;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  uint32_t greeting = 0;
  if (!read_all(fd, &greeting, sizeof greeting)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if (greeting != 0) {
    close(fd);
    SetLastError(greeting);
    return INVALID_HANDLE_VALUE;
  }
  HandleInfo info;
  info.kind = HandleKind::kCustom;
  info.tag = DEVICE_TAG;
  info.fd = fd;
  info.access = access;
  HANDLE h = handle_insert(info);
  if (h == nullptr) {
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  return h;
}

bool device_is_handle(HANDLE handle) {
  HandleInfo info;
  return handle_lookup(handle, &info) && info.kind == HandleKind::kCustom && info.tag == DEVICE_TAG;
}

bool device_call(HANDLE device, DWORD kind, DWORD code, const void* input, DWORD input_size, void* output,
                 DWORD output_size, DWORD* status, DWORD* returned) {
  if (returned != nullptr) *returned = 0;
  HandleInfo info;
  if (!handle_lookup(device, &info) || info.kind != HandleKind::kCustom || info.tag != DEVICE_TAG) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (input_size > DEVICE_MAX_TRANSFER || output_size > DEVICE_MAX_TRANSFER || (input_size && !input) ||
      (output_size && !output)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t header[4] = {kind, code, input_size, output_size};
  if (!write_all(info.fd, header, sizeof header) || (input_size && !write_all(info.fd, input, input_size))) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  // A write's reply carries the bytes taken and no data.
  uint32_t reply[2];
  bool data = kind != DEVICE_REQUEST_WRITE;
  if (!read_all(info.fd, reply, sizeof reply) || (data && reply[1] > output_size) ||
      (data && reply[1] && !read_all(info.fd, output, reply[1]))) {
    SetLastError(ERROR_BROKEN_PIPE);
    return false;
  }
  if (status != nullptr) *status = reply[0];
  if (returned != nullptr) *returned = reply[1];
  return true;
}

BOOL DeviceIoControl(HANDLE device, DWORD code, const void* input, DWORD input_size, void* output,
                     DWORD output_size, DWORD* returned, void* overlapped) {
  if (returned != nullptr) *returned = 0;
  if (platform_should_fail("DeviceIoControl")) return FALSE;
  DWORD status = 0, count = 0;
  if (!device_call(device, DEVICE_REQUEST_CONTROL, code, input, input_size, output, output_size, &status, &count))
    return FALSE;
  if (status >= 0x80000000u) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  if (returned != nullptr) *returned = count;
  return TRUE;
}

BOOL device_read_write(HANDLE device, DWORD kind, void* buffer, DWORD size, DWORD* count) {
  DWORD status = 0, n = 0;
  bool read = kind == DEVICE_REQUEST_READ;
  if (!device_call(device, kind, 0, read ? nullptr : buffer, read ? 0 : size, read ? buffer : nullptr,
                   read ? size : 0, &status, &n))
    return FALSE;
  if (status >= 0x80000000u) {
    SetLastError(RtlNtStatusToDosError(status));
    return FALSE;
  }
  if (count != nullptr) *count = n;
  return TRUE;
}

int device_listen(const char* name) {
  if (!name_ok(name)) return -1;
  std::string dir = map_path(DEVICE_DIR);
  std::string parent = dir.substr(0, dir.rfind('/'));
  std::string grand = parent.substr(0, parent.rfind('/'));
  mkdir(grand.c_str(), 0755);
  mkdir(parent.c_str(), 0755);
  mkdir(dir.c_str(), 0700);
  sockaddr_un sun;
  if (!socket_address(name, &sun)) return -1;
  unlink(sun.sun_path);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 || listen(fd, 16) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool device_write_greeting(int fd, DWORD error) {
  uint32_t word = error;
  return write_all(fd, &word, sizeof word);
}

bool device_read_request(int fd, DEVICE_REQUEST* request) {
  uint32_t header[4];
  if (!read_all(fd, header, sizeof header)) return false;
  if (header[0] > DEVICE_REQUEST_WRITE || header[2] > DEVICE_MAX_TRANSFER || header[3] > DEVICE_MAX_TRANSFER)
    return false;
  request->kind = header[0];
  request->code = header[1];
  request->output_room = header[3];
  request->input.assign(header[2], '\0');
  return header[2] == 0 || read_all(fd, request->input.data(), header[2]);
}

bool device_write_reply(int fd, DWORD status, const void* output, DWORD output_size) {
  uint32_t reply[2] = {status, output_size};
  return write_all(fd, reply, sizeof reply) && (output_size == 0 || write_all(fd, output, output_size));
}

}  // namespace ostrel

namespace ostrel {

bool device_write_reply_count(int fd, DWORD status, DWORD count) {
  uint32_t reply[2] = {status, count};
  return write_all(fd, reply, sizeof reply);
}

}  // namespace ostrel
