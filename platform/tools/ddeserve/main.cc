// ddeserve: a DDE test server.
//   ddeserve SERVICE TOPIC
// Names SERVICE, accepts conversations on TOPIC (any case), prints "ready"
// and then "execute TEXT" for each command it acknowledges (bytes outside
// printable ASCII as \ooo), each line flushed. Runs until it is killed.
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <string>

#include "platform/desktop/dde.h"

namespace {

using namespace ostrel;

const char* g_topic = "";
DWORD g_instance = 0;

HDDEDATA callback(UINT type, UINT, HCONV, HSZ hsz1, HSZ, HDDEDATA data, ULONG_PTR, ULONG_PTR) {
  if (type == XTYP_CONNECT) {
    char topic[256];
    DdeQueryStringA(g_instance, hsz1, topic, sizeof topic, CP_WINANSI);
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(strcasecmp(topic, g_topic) == 0));
  }
  if (type != XTYP_EXECUTE) return nullptr;
  std::string bytes(DdeGetData(data, nullptr, 0, 0), '\0');
  DdeGetData(data, reinterpret_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0);
  std::string line = "execute ";
  for (char c : bytes) {
    if (c == '\0') break;
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\') {
      line += c;
    } else {
      char esc[8];
      snprintf(esc, sizeof esc, "\\%03o", u);
      line += esc;
    }
  }
  printf("%s\n", line.c_str());
  fflush(stdout);
  return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(DDE_FACK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: ddeserve SERVICE TOPIC\n", stderr);
    return 2;
  }
  g_topic = argv[2];
  if (DdeInitializeA(&g_instance, callback, 0, 0) != DMLERR_NO_ERROR) {
    fputs("ddeserve: cannot start DDE\n", stderr);
    return 1;
  }
  HSZ service = DdeCreateStringHandleA(g_instance, argv[1], CP_WINANSI);
  if (!service || !DdeNameService(g_instance, service, nullptr, DNS_REGISTER)) {
    fprintf(stderr, "ddeserve: cannot serve %s\n", argv[1]);
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  for (;;) pause();
}
