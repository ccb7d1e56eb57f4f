// vpnctl: raw requests to the driver's device "\\.\Vpn", for scripts.
//   vpnctl ioctl CODE [INPUT-HEX|- [OUTPUT-SIZE]]
//   vpnctl read SIZE
//   vpnctl write HEX
// Prints "status=0x%08X bytes=%u data=<lowercase hex>" with the NT status.
// Exit 0 on success, 1 on another status, 2 when the device cannot be
// opened (or the arguments are bad).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/device.h"
#include "platform/base/error.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "platform/base/usage.h"

namespace {

bool parse_hex(const char* text, std::vector<unsigned char>* out) {
  if (strcmp(text, "-") == 0) return true;
  size_t n = strlen(text);
  if (n % 2 != 0) return false;
  for (size_t i = 0; i < n; i += 2) {
    char byte[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    long v = strtol(byte, &end, 16);
    if (*end != '\0' || !isxdigit(static_cast<unsigned char>(byte[0]))) return false;
    out->push_back(static_cast<unsigned char>(v));
  }
  return true;
}

bool parse_number(const char* text, unsigned long max, unsigned long* v) {
  char* end = nullptr;
  if (*text == '\0' || *text == '-') return false;
  *v = strtoul(text, &end, 0);
  return *end == '\0' && *v <= max;
}

constexpr const char* kUsage =
    "usage: vpnctl ioctl CODE [INPUT-HEX|- [OUTPUT-SIZE]] | vpnctl read SIZE | vpnctl write HEX\n";

int usage() {
  fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (ostrel::answer_help(argc, argv, kUsage)) return 0;
  using namespace ostrel;
  if (argc < 3) return usage();
  DWORD kind;
  unsigned long code = 0, room = 0;
  std::vector<unsigned char> input;
  if (strcmp(argv[1], "ioctl") == 0 && argc <= 5) {
    kind = DEVICE_REQUEST_CONTROL;
    if (!parse_number(argv[2], 0xFFFFFFFFul, &code)) return usage();
    if (argc >= 4 && !parse_hex(argv[3], &input)) return usage();
    if (argc == 5 && !parse_number(argv[4], DEVICE_MAX_TRANSFER, &room)) return usage();
  } else if (strcmp(argv[1], "read") == 0 && argc == 3) {
    kind = DEVICE_REQUEST_READ;
    if (!parse_number(argv[2], DEVICE_MAX_TRANSFER, &room)) return usage();
  } else if (strcmp(argv[1], "write") == 0 && argc == 3) {
    kind = DEVICE_REQUEST_WRITE;
    if (!parse_hex(argv[2], &input)) return usage();
  } else {
    return usage();
  }
  if (input.size() > DEVICE_MAX_TRANSFER) return usage();
  HANDLE device = CreateFileA("\\\\.\\Vpn", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (device == INVALID_HANDLE_VALUE) {
    fprintf(stderr, "vpnctl: cannot open \\\\.\\Vpn (error %u)\n", GetLastError());
    return 2;
  }
  std::vector<unsigned char> output(room);
  DWORD status = 0, bytes = 0;
  if (!device_call(device, kind, static_cast<DWORD>(code), input.data(), static_cast<DWORD>(input.size()),
                   output.data(), static_cast<DWORD>(room), &status, &bytes)) {
    fprintf(stderr, "vpnctl: the device did not answer (error %u)\n", GetLastError());
    CloseHandle(device);
    return 2;
  }
  CloseHandle(device);
  printf("status=0x%08X bytes=%u data=", status, bytes);
  if (kind != DEVICE_REQUEST_WRITE) {
    for (DWORD i = 0; i < bytes; i++) printf("%02x", output[i]);
  }
  printf("\n");
  return status == 0 ? 0 : 1;
}
