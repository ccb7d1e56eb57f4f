// A multi-connection proxy stand-in for the control daemon's tests: it
// registers connections with the daemon library's control server and
// reports on standard output what the control daemon makes of them.
//   start-up:  "port P", then "id N" for each of the first connections
//   stdin:     "reg" registers one more ("id N"); "unreg N" ends one
//   kills:     "killed N" for every connection that a KILL or KILLALL ends
// It ends at the end of its standard input, or after five minutes.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <list>

#include "lib/daemon/csvr.h"
#include "lib/daemon/log.h"
#include "lib/daemon/threads.h"
#include "platform/net/winsock.h"

using namespace ostrel;

namespace {

std::list<CSVR_INFO> g_blocks;

// Runs under the control server's chain lock: a plain write only.
void report_kill(CSVR_INFO* info) {
  char line[32];
  int n = snprintf(line, sizeof line, "killed %u\n", info->id);
  (void)!write(1, line, static_cast<size_t>(n));
}

void add_one() {
  CSVR_INFO& b = g_blocks.emplace_back();
  memset(&b, 0, sizeof b);
  b.kill = report_kill;
  csvr_register(&b);
  printf("id %u\n", b.id);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  alarm(300);
  WSADATA data;
  WSAStartup(MAKEWORD(1, 1), &data);
  thread_lib_init();
  openlog("csvr_testd", 1, LOG_LOCAL0);
  int first = argc > 1 ? atoi(argv[1]) : 1;
  if (first < 1) first = 1;
  CSVR_INFO& b = g_blocks.emplace_back();
  memset(&b, 0, sizeof b);
  b.kill = report_kill;
  csvr_register(&b);
  printf("port %d\nid %u\n", csvr_port(), b.id);
  fflush(stdout);
  for (int i = 1; i < first; i++) add_one();
  char line[128];
  while (fgets(line, sizeof line, stdin)) {
    if (strncmp(line, "reg", 3) == 0) {
      add_one();
    } else if (strncmp(line, "unreg ", 6) == 0) {
      uint32_t id = static_cast<uint32_t>(strtoul(line + 6, nullptr, 10));
      for (auto it = g_blocks.begin(); it != g_blocks.end(); ++it) {
        if (it->id == id) {
          csvr_unregister(&*it);
          g_blocks.erase(it);
          printf("unreg %u\n", id);
          fflush(stdout);
          break;
        }
      }
    }
  }
  return 0;
}
