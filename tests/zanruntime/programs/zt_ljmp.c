/* Long jumps, the same source built natively and over the runtime (where a
   handler runs on a thread of its own, so its jump moves the primary
   thread). Each mode runs once per process: a handler's plain longjmp
   leaves its signal blocked in the native build.
   "alarm-recv": a SIGALRM handler's longjmp leaves a recv on a connected
   TCP socket (127.0.0.1 in the test's network namespace) that gets no data.
   "alarm-pause", "alarm-read": the same out of pause and out of a read of
   an empty pipe.
   "usr1-sleep": prints "ready" and sleeps 20 s; a SIGUSR1 from another
   process ("kill PID") long-jumps it out.
   "kill PID": sends SIGUSR1 to PID.
   "sigmask": siglongjmp restores the mask only when sigsetjmp saved it.
   "in-handler": a handler's longjmp to a buffer of its own is a plain jump
   and the handler then returns; one to a buffer outside it leaves it.
   "third": (runtime only) a thread's longjmp to another thread's buffer
   stops the process. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static jmp_buf g_top;
static sigjmp_buf g_sigtop;
static volatile int g_caught;

static void jump_back(int s) {
  g_caught = s;
  longjmp(g_top, 7);
}

static void on_signal(int s, void (*handler)(int)) {
  struct sigaction a;
  memset(&a, 0, sizeof a);
  a.sa_handler = handler;
  sigemptyset(&a.sa_mask);
  sigaction(s, &a, NULL);
}

static int connected_pair(int* server) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0) return -1;
  socklen_t n = sizeof a;
  getsockname(l, (struct sockaddr*)&a, &n);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr*)&a, sizeof a) != 0) return -1;
  *server = accept(l, NULL, NULL);
  close(l);
  return c;
}

/* Blocks in the call of the mode until SIGALRM long-jumps out of it. */
static int fds[2] = {-1, -1}, server = -1;

static int alarm_out_of(const char* what) {
  if (strcmp(what, "recv") == 0) {
    fds[0] = connected_pair(&server);
    if (fds[0] < 0 || server < 0) return 1;
  } else if (strcmp(what, "read") == 0) {
    if (pipe(fds) != 0) return 1;
  }
  on_signal(SIGALRM, jump_back);
  int r = setjmp(g_top);
  if (r == 0) {
    alarm(1);
    char c;
    if (strcmp(what, "recv") == 0) {
      printf("recv returned %d\n", (int)recv(fds[0], &c, 1, 0));
    } else if (strcmp(what, "read") == 0) {
      printf("read returned %d\n", (int)read(fds[0], &c, 1));
    } else {
      printf("pause returned %d\n", pause());
    }
    return 1;
  }
  printf("%s left by SIGALRM, setjmp %d caught %d\n", what, r, g_caught == SIGALRM);
  /* The descriptors still work after the jump. */
  if (strcmp(what, "recv") == 0) {
    char c = 0;
    int sent = (int)send(server, "x", 1, 0);
    int got = (int)recv(fds[0], &c, 1, 0);
    printf("then send %d recv %d %c\n", sent, got, c);
  } else if (strcmp(what, "read") == 0) {
    char c = 0;
    int wrote = (int)write(fds[1], "y", 1);
    int got = (int)read(fds[0], &c, 1);
    close(fds[1]);
    int end = (int)read(fds[0], &c, 1);
    printf("then write %d read %d %c, at the end %d\n", wrote, got, c, end);
  }
  return 0;
}

static int usr1_sleep(void) {
  on_signal(SIGUSR1, jump_back);
  int r = setjmp(g_top);
  if (r == 0) {
    printf("ready\n");
    fflush(stdout);
    unsigned left = sleep(20);
    printf("sleep returned %u\n", left);
    return 1;
  }
  printf("sleep left by SIGUSR1, setjmp %d caught %d\n", r, g_caught == SIGUSR1);
  return 0;
}

static int blocked(int s) {
  sigset_t now;
  sigprocmask(SIG_BLOCK, NULL, &now);
  return sigismember(&now, s);
}

static int sigmask_rows(void) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  for (volatile int save = 1; save >= 0; --save) {
    sigprocmask(SIG_UNBLOCK, &usr1, NULL);
    volatile int jumped = 0;
    if (sigsetjmp(g_sigtop, save) == 0) {
      sigprocmask(SIG_BLOCK, &usr1, NULL);
      jumped = 1;
      siglongjmp(g_sigtop, 1);
    }
    printf("saved %d: jumped %d, SIGUSR1 blocked %d\n", save, jumped, blocked(SIGUSR1));
  }
  return 0;
}

static volatile int g_inner;

/* Jumps within itself first, then out to g_sigtop. */
static void jump_inside_then_out(int s) {
  jmp_buf own;
  (void)s;
  if (setjmp(own) == 0) longjmp(own, 3);
  g_inner++;
  if (g_inner == 2) siglongjmp(g_sigtop, 5);
}

static int in_handler(void) {
  on_signal(SIGUSR1, jump_inside_then_out);
  raise(SIGUSR1);
  printf("handler returned after its inner jump: %d\n", g_inner);
  int r = sigsetjmp(g_sigtop, 1);
  if (r == 0) {
    raise(SIGUSR1);
    printf("raise returned\n");
    return 1;
  }
  printf("left the handler, sigsetjmp %d, inner %d, SIGUSR1 blocked %d\n", r, g_inner, blocked(SIGUSR1));
  return 0;
}

static jmp_buf g_thread_buffer;
static volatile int g_thread_saved;

static void* save_and_wait(void* unused) {
  (void)unused;
  if (setjmp(g_thread_buffer) == 0) {
    g_thread_saved = 1;
    for (;;) pause();
  }
  return NULL;
}

static void* jump_to_other(void* unused) {
  (void)unused;
  longjmp(g_thread_buffer, 1);
  return NULL;
}

static int third_thread(void) {
  pthread_t saver, jumper;
  pthread_create(&saver, NULL, save_and_wait, NULL);
  while (!g_thread_saved) usleep(1000);
  pthread_create(&jumper, NULL, jump_to_other, NULL);
  pthread_join(jumper, NULL);
  printf("the jump returned\n");
  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const char* mode = argc > 1 ? argv[1] : "";
  if (strncmp(mode, "alarm-", 6) == 0) return alarm_out_of(mode + 6);
  if (strcmp(mode, "usr1-sleep") == 0) return usr1_sleep();
  if (strcmp(mode, "kill") == 0 && argc > 2) return kill(atoi(argv[2]), SIGUSR1) == 0 ? 0 : 1;
  if (strcmp(mode, "sigmask") == 0) return sigmask_rows();
  if (strcmp(mode, "in-handler") == 0) return in_handler();
  if (strcmp(mode, "third") == 0) return third_thread();
  fprintf(stderr, "unknown mode\n");
  return 2;
}
