// A one-connection proxy stand-in for the control daemon's tests: it
// registers a connection on the query port under a process id (its own, or
// the one given) and waits to be ended.
//   oneconn_proxy MODE [ID]
//   MODE "term": SIGTERM ends it; "ignore": SIGTERM is reported ("term")
//   and ignored, so only SIGKILL ends it.
// It prints the daemon's answer, then "ready"; it ends by itself after two
// minutes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

void report_term(int) { (void)!write(1, "term\n", 5); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "ignore") == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = report_term;
    sigaction(SIGTERM, &sa, nullptr);
  }
  unsigned long id = argc > 2 ? strtoul(argv[2], nullptr, 10) : static_cast<unsigned long>(getpid());
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(419);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  char request[128];
  int n = snprintf(request, sizeof request, "Vtelnet 192.0.2.5 client *+ server %lu\n", id);
  if (write(s, request, static_cast<size_t>(n)) != n) return 4;
  char answer[128];
  ssize_t got = read(s, answer, sizeof answer - 1);
  if (got <= 0) return 5;
  answer[got] = '\0';
  printf("%sready\n", answer);
  fflush(stdout);
  for (int i = 0; i < 1200; i++) usleep(100000);
  return 0;
}
