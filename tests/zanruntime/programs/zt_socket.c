/* Sockets, the same source built natively and over the runtime (127.0.0.1
   in a network namespace of the test's own).
   "calls": a refused connect, a port from bind to port 0, a non-blocking
   connect and its writability, a read of nothing, shutdown of the write
   side, a peek.
   "mixed": a pipe and a listening socket in one select: each is reported
   alone when it alone is ready.
   "highpoll": the same with poll, the listener numbered 400 and the pipe's
   read end 700 (above select's 256).
   "accept": a blocking accept ended by a handled SIGALRM.
   "echo PORT": a select-based server on 127.0.0.1:PORT (a listener and up
   to eight clients) that sends every line back with the client's number;
   it ends after serving STOP clients in all (argument 3).
   "stdin": standard input and output as the socket a network server hands
   over: one line read after select, sent back.
   "names": host-name look-ups of this host's names file: a name and an
   address found, an address of the wrong length refused. */
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<zan.h>)
#include <zan.h>
#define TYPE_OF(fd) ZanFdToType(fd)
#else
#define TYPE_OF(fd) 7 /* what the runtime calls a socket */
#endif

#include "zt_alarm.h"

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
  char buffer[16];
  /* A read of nothing with nothing waiting returns at once. */
  printf("empty read %ld\n", (long)read(s, buffer, 0));
  if (send(c, "hello", 5, 0) != 5) return 1;
  long got = recv(s, buffer, sizeof buffer, MSG_PEEK);
  long again = recv(s, buffer, sizeof buffer, 0);
  printf("peek %ld then %ld\n", got, again);
  shutdown(c, SHUT_WR);
  printf("after shutdown %ld\n", (long)read(s, buffer, sizeof buffer));
  /* A duplicate keeps the connection when the first descriptor goes. */
  int d = dup(s);
  close(s);
  if (write(d, "back", 4) != 4) return 1;
  printf("reply %ld\n", (long)read(c, buffer, sizeof buffer));
  close(d);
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

static int high_poll(void) {
  int port = 0;
  int l = listener(&port);
  int p[2];
  if (l < 0 || pipe(p) != 0 || dup2(l, 400) != 400 || dup2(p[0], 700) != 700) return 1;
  close(l);
  close(p[0]);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  if (connect(c, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  struct pollfd fds[2] = {{400, POLLIN, 0}, {700, POLLIN, 0}};
  int r = poll(fds, 2, 5000);
  printf("poll %d listener %d pipe %d\n", r, fds[0].revents == POLLIN, fds[1].revents == POLLIN);
  int s = accept(400, NULL, NULL);
  if (s < 0 || write(p[1], "line\n", 5) != 5) return 1;
  r = poll(fds, 2, 5000);
  printf("poll %d listener %d pipe %d\n", r, fds[0].revents == POLLIN, fds[1].revents == POLLIN);
  close(s);
  close(c);
  return 0;
}

static int accept_interrupted(void) {
  int port = 0;
  int l = listener(&port);
  zt_alarm_after(1);
  errno = 0;
  int r = accept(l, NULL, NULL);
  printf("accept %d %s caught %d\n", r, name_of(errno), zt_alarm_caught);
  return 0;
}

static int echo(int port, int stop) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  struct sockaddr_in a = loopback(port);
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 8) != 0) return 1;
  printf("listening\n");
  int clients[8];
  int count = 0, served = 0, ended = 0;
  while (ended < stop) {
    fd_set set;
    FD_ZERO(&set);
    int top = l;
    if (count < 8) FD_SET(l, &set);
    for (int i = 0; i < count; ++i) {
      FD_SET(clients[i], &set);
      if (clients[i] > top) top = clients[i];
    }
    if (select(top + 1, &set, NULL, NULL, NULL) < 0) return 1;
    if (FD_ISSET(l, &set)) {
      clients[count] = accept(l, NULL, NULL);
      ++served;
      ++count;
    }
    for (int i = 0; i < count; ++i) {
      if (!FD_ISSET(clients[i], &set)) continue;
      char buffer[512];
      long n = read(clients[i], buffer, sizeof buffer);
      if (n <= 0) {
        /* The client closed: it is dropped. */
        close(clients[i]);
        clients[i] = clients[count - 1];
        --count;
        --i;
        ++ended;
        continue;
      }
      if (write(clients[i], buffer, (size_t)n) != n) return 1;
    }
  }
  printf("served %d\n", served);
  return 0;
}

static int from_stdin(void) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(0, &set);
  struct timeval tv = {10, 0};
  int r = select(1, &set, NULL, NULL, &tv);
  char buffer[256];
  long n = read(0, buffer, sizeof buffer);
  char reply[300];
  int m = snprintf(reply, sizeof reply, "type %d select %d got %.*s", TYPE_OF(0), r, n > 0 ? (int)n : 0, buffer);
  return write(1, reply, (size_t)m) == m ? 0 : 1;
}

#if __has_include(<zan.h>)
/* Runtime only: a blocking accept on another thread answers pulses of the
   first blocking-socket event (which announce a long jump that moves the
   thread) without ending: it still accepts the connection that comes. */
static volatile int pulse_result = -9;
static int pulse_listener;

static unsigned long accepting(void* parameter) {
  (void)parameter;
  pulse_result = accept(pulse_listener, NULL, NULL);
  return 0;
}

static int pulsed(void) {
  int port = 0;
  pulse_listener = listener(&port);
  if (!ZanCreateThread(NULL, 0, accepting, NULL, 0, NULL)) return 1;
  nap(100);
  for (int i = 0; i < 20; ++i) {
    ZanPulseBlockingSocketEvent();
    ZanWaitBlockingSocketEvent(10);
  }
  printf("still blocked after the pulses %d\n", pulse_result == -9);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = loopback(port);
  if (connect(c, (struct sockaddr*)&a, sizeof a) != 0) return 1;
  for (int i = 0; i < 3000 && pulse_result == -9; ++i) nap(10);
  printf("accepted %d\n", pulse_result >= 0);
  return 0;
}
#else
static int pulsed(void) { return 2; }
#endif

static int names(void) {
  struct hostent* h = gethostbyname("localhost");
  if (h == NULL) {
    printf("localhost not found %d\n", h_errno);
  } else {
    struct in_addr first;
    memcpy(&first, h->h_addr_list[0], 4);
    printf("localhost %s type %d length %d first %s\n", h->h_name, h->h_addrtype, h->h_length, inet_ntoa(first));
  }
  struct in_addr loop;
  loop.s_addr = htonl(INADDR_LOOPBACK);
  h = gethostbyaddr(&loop, 4, AF_INET);
  printf("127.0.0.1 %s\n", h ? h->h_name : "not found");
  h = gethostbyaddr(&loop, 3, AF_INET);
  printf("short address %s\n", h ? h->h_name : "refused");
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) return 2;
  if (strcmp(argv[1], "calls") == 0) return calls();
  if (strcmp(argv[1], "mixed") == 0) return mixed();
  if (strcmp(argv[1], "highpoll") == 0) return high_poll();
  if (strcmp(argv[1], "accept") == 0) return accept_interrupted();
  if (argc >= 4 && strcmp(argv[1], "echo") == 0) return echo(atoi(argv[2]), atoi(argv[3]));
  if (strcmp(argv[1], "stdin") == 0) return from_stdin();
  if (strcmp(argv[1], "pulse") == 0) return pulsed();
  if (strcmp(argv[1], "names") == 0) return names();
  return 2;
}
