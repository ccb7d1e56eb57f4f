/* Sockets, the same source built natively and over the runtime (127.0.0.1
   in a network namespace of the test's own).
   "calls": a refused connect, a port from bind to port 0, a non-blocking
   connect and its writability, shutdown of the write side, a peek.
   "mixed": a pipe and a listening socket in one select: each is reported
   alone when it alone is ready. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

static const char* name_of(int e) {
  switch (e) {
    case 0: return "0";
    case ECONNREFUSED: return "ECONNREFUSED";
    case EINPROGRESS: return "EINPROGRESS";
    case EINTR: return "EINTR";
    default: return "other";
  }
}

static struct sockaddr_in loopback(int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

static int listener(int* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(0);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 8) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(s, (struct sockaddr*)&a, &n);
  *port = ntohs(a.sin_port);
  return s;
}

static int calls(void) {
  int port = 0;
  int l = listener(&port);
  printf("bound port %d\n", port > 0);
  /* A port nobody listens on: the listener's own, once it is closed. */
  int spare = 0;
  int gone = listener(&spare);
  close(gone);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(spare);
  errno = 0;
  int r = connect(c, (struct sockaddr*)&a, sizeof a);
  printf("refused %d %s\n", r, name_of(errno));
  close(c);

  c = socket(AF_INET, SOCK_STREAM, 0);
  fcntl(c, F_SETFL, O_NONBLOCK);
  a = loopback(port);
  errno = 0;
  r = connect(c, (struct sockaddr*)&a, sizeof a);
  printf("nonblocking connect %d %s\n", r, r == 0 ? "0" : name_of(errno));
  fd_set w;
  FD_ZERO(&w);
  FD_SET(c, &w);
  struct timeval tv = {5, 0};
  r = select(c + 1, NULL, &w, NULL, &tv);
  int error = -1;
  socklen_t n = sizeof error;
  getsockopt(c, SOL_SOCKET, SO_ERROR, &error, &n);
  printf("writable %d %d error %d\n", r, FD_ISSET(c, &w) != 0, error);
  fcntl(c, F_SETFL, 0);

  int s = accept(l, NULL, NULL);
  if (send(c, "hello", 5, 0) != 5) return 1;
  char buffer[16];
  long got = recv(s, buffer, sizeof buffer, MSG_PEEK);
  long again = recv(s, buffer, sizeof buffer, 0);
  printf("peek %ld then %ld\n", got, again);
  shutdown(c, SHUT_WR);
  printf("after shutdown %ld\n", (long)read(s, buffer, sizeof buffer));
  if (write(s, "back", 4) != 4) return 1;
  printf("reply %ld\n", (long)read(c, buffer, sizeof buffer));
  close(s);
  close(c);
  close(l);
  return 0;
}

static void show(int r, fd_set* set, int p, int l) {
  printf("select %d pipe %d listener %d\n", r, FD_ISSET(p, set) != 0, FD_ISSET(l, set) != 0);
}

static int mixed(void) {
  int port = 0;
  int l = listener(&port);
  int p[2];
  if (l < 0 || pipe(p) != 0) return 1;
  int top = (l > p[0] ? l : p[0]) + 1;
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  if (connect(c, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(p[0], &set);
  FD_SET(l, &set);
  struct timeval tv = {5, 0};
  show(select(top, &set, NULL, NULL, &tv), &set, p[0], l);
  int s = accept(l, NULL, NULL);
  if (write(p[1], "line\n", 5) != 5) return 1;
  FD_ZERO(&set);
  FD_SET(p[0], &set);
  FD_SET(l, &set);
  tv.tv_sec = 5;
  show(select(top, &set, NULL, NULL, &tv), &set, p[0], l);
  /* At once again: nothing of the last call is left busy. */
  FD_ZERO(&set);
  FD_SET(p[0], &set);
  FD_SET(l, &set);
  tv.tv_sec = 5;
  show(select(top, &set, NULL, NULL, &tv), &set, p[0], l);
  close(s);
  close(c);
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) return 2;
  if (strcmp(argv[1], "calls") == 0) return calls();
  if (strcmp(argv[1], "mixed") == 0) return mixed();
  return 2;
}
