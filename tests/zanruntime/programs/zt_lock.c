/* fcntl and record locks, built over the runtime and natively; both builds
   must print the same lines.
   "flags FILE": status flags, descriptor flags and F_DUPFD.
   Otherwise the arguments are steps run in order, each printing one line:
     open PATH          opens PATH for reading and writing (created)
     lock T S L         F_SETLK of type T (r, w, u) at S (SEEK_SET), L bytes
     lockw T S L        the same with F_SETLKW
     get T S L          F_GETLK: the lock found (type, start, length, holder)
     peer PID           the pid that get calls "peer"
     seek S             the file position
     lockf C L          lockf with C (ulock, lock, tlock, test) and L
     close-other        opens the file again and closes that descriptor
     say TEXT           prints TEXT
     wait               reads a line from standard input
     sleep N            sleeps N seconds
     alarm N            SIGALRM in N seconds, handled (a wait it ends is
                        not restarted)
     fork-lock T S L    a child takes lock T S L, prints its result and
                        ends; the parent prints the child's status
     threads-lock       two threads take write locks 0 10 and 20 10 at
                        once, each its first lock call
     exec PATH          replaces the program by PATH, which runs the steps
                        left (the descriptor stays open) */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* name_of(int e) {
  switch (e) {
    case EAGAIN:
    case EACCES: return "refused";
    case EDEADLK: return "EDEADLK";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case EINTR: return "EINTR";
    case ENOLCK: return "ENOLCK";
    default: return "other";
  }
}

static void show(const char* what, long result) {
  printf("%s %ld%s%s\n", what, result < 0 ? -1L : result, result < 0 ? " " : "", result < 0 ? name_of(errno) : "");
  fflush(stdout);
}

static void on_alarm(int s) { (void)s; }

static short type_of(const char* t) { return t[0] == 'r' ? F_RDLCK : t[0] == 'w' ? F_WRLCK : F_UNLCK; }
static char letter_of(short t) { return t == F_RDLCK ? 'r' : t == F_WRLCK ? 'w' : t == F_UNLCK ? 'u' : '?'; }

static int set_lock(int fd, int cmd, short type, long start, long length) {
  struct flock l;
  memset(&l, 0, sizeof l);
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  return fcntl(fd, cmd, &l);
}

/* Both threads make their first lock call together. */
static pthread_barrier_t g_start;
static int g_fd;
static void* lock_range(void* start) {
  pthread_barrier_wait(&g_start);
  return (void*)(long)set_lock(g_fd, F_SETLK, F_WRLCK, (long)start, 10);
}

static int flags(const char* path) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  int fl = fcntl(fd, F_GETFL);
  printf("append %d nonblock %d rdwr %d\n", !!(fl & O_APPEND), !!(fl & O_NONBLOCK), (fl & O_ACCMODE) == O_RDWR);
  show("setfl", fcntl(fd, F_SETFL, fl | O_APPEND | O_NONBLOCK));
  fl = fcntl(fd, F_GETFL);
  printf("append %d nonblock %d rdwr %d\n", !!(fl & O_APPEND), !!(fl & O_NONBLOCK), (fl & O_ACCMODE) == O_RDWR);
  /* Appends go to the end whatever the position. */
  if (write(fd, "ab", 2) != 2) return 3;
  lseek(fd, 0, SEEK_SET);
  if (write(fd, "cd", 2) != 2) return 3;
  show("end", lseek(fd, 0, SEEK_CUR));
  show("setfl off", fcntl(fd, F_SETFL, fl & ~(O_APPEND | O_NONBLOCK)));
  fl = fcntl(fd, F_GETFL);
  printf("append %d nonblock %d\n", !!(fl & O_APPEND), !!(fl & O_NONBLOCK));
  show("getfd", fcntl(fd, F_GETFD));
  show("setfd", fcntl(fd, F_SETFD, FD_CLOEXEC));
  show("getfd", fcntl(fd, F_GETFD));
  show("setfd 0", fcntl(fd, F_SETFD, 0));
  show("getfd", fcntl(fd, F_GETFD));
  /* Descriptors 0..5 open: F_DUPFD 5 gives 6 or more, and the copy does
     not inherit close-on-exec. */
  while (fd < 5) fd = dup(fd);
  fcntl(5, F_SETFD, FD_CLOEXEC);
  int d = fcntl(5, F_DUPFD, 5);
  printf("dupfd 5 gives 6 or more %d\n", d >= 6);
  show("dup getfd", fcntl(d, F_GETFD));
  show("dupfd closed", fcntl(900, F_DUPFD, 0));
  show("getfl closed", fcntl(900, F_GETFL));
  show("bad command", fcntl(d, 99, 0));
  show("close dup", close(d));
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && strcmp(argv[1], "flags") == 0) return flags(argv[2]);
  int fd = -1;
  long peer = -1;
  const char* path = NULL;
  char text[64];
  for (int i = 1; i < argc; ++i) {
    const char* s = argv[i];
    if (strcmp(s, "open") == 0 && i + 1 < argc) {
      path = argv[++i];
      fd = open(path, O_RDWR | O_CREAT, 0644);
      show("open", fd < 0 ? -1 : 0);
    } else if ((strcmp(s, "lock") == 0 || strcmp(s, "lockw") == 0 || strcmp(s, "get") == 0) && i + 3 < argc) {
      struct flock l;
      memset(&l, 0, sizeof l);
      l.l_type = type_of(argv[i + 1]);
      l.l_whence = SEEK_SET;
      l.l_start = atoi(argv[i + 2]);
      l.l_len = atoi(argv[i + 3]);
      snprintf(text, sizeof text, "%s %s %s %s", s, argv[i + 1], argv[i + 2], argv[i + 3]);
      i += 3;
      if (strcmp(s, "get") != 0) {
        show(text, fcntl(fd, strcmp(s, "lock") == 0 ? F_SETLK : F_SETLKW, &l));
        continue;
      }
      int r = fcntl(fd, F_GETLK, &l);
      if (r < 0) {
        show(text, r);
        continue;
      }
      const char* holder = l.l_type == F_UNLCK ? "none" : (long)l.l_pid == peer ? "peer" : "other";
      printf("%s: %c %ld %ld %s\n", text, letter_of(l.l_type), (long)l.l_start, (long)l.l_len, holder);
      fflush(stdout);
    } else if (strcmp(s, "peer") == 0 && i + 1 < argc) {
      peer = atol(argv[++i]);
    } else if (strcmp(s, "seek") == 0 && i + 1 < argc) {
      lseek(fd, atol(argv[++i]), SEEK_SET);
    } else if (strcmp(s, "lockf") == 0 && i + 2 < argc) {
      const char* c = argv[i + 1];
      int command = strcmp(c, "ulock") == 0 ? F_ULOCK : strcmp(c, "lock") == 0 ? F_LOCK
                                                      : strcmp(c, "tlock") == 0 ? F_TLOCK : F_TEST;
      snprintf(text, sizeof text, "lockf %s %s", c, argv[i + 2]);
      show(text, lockf(fd, command, atol(argv[i + 2])));
      i += 2;
    } else if (strcmp(s, "close-other") == 0 && path) {
      int other = open(path, O_RDONLY);
      show("close-other", close(other));
    } else if (strcmp(s, "say") == 0 && i + 1 < argc) {
      printf("%s\n", argv[++i]);
      fflush(stdout);
    } else if (strcmp(s, "wait") == 0) {
      char line[32];
      if (!fgets(line, sizeof line, stdin)) return 3;
    } else if (strcmp(s, "alarm") == 0 && i + 1 < argc) {
      struct sigaction a;
      memset(&a, 0, sizeof a);
      a.sa_handler = on_alarm;
      sigemptyset(&a.sa_mask);
      sigaction(SIGALRM, &a, NULL);
      alarm((unsigned)atoi(argv[++i]));
    } else if (strcmp(s, "fork-lock") == 0 && i + 3 < argc) {
      short type = type_of(argv[i + 1]);
      long start = atol(argv[i + 2]), length = atol(argv[i + 3]);
      i += 3;
      pid_t child = fork();
      if (child < 0) return 3;
      if (child == 0) {
        show("child lock", set_lock(fd, F_SETLK, type, start, length));
        _exit(0);
      }
      int status = -1;
      if (waitpid(child, &status, 0) != child) return 3;
      printf("child status %d\n", status);
      fflush(stdout);
    } else if (strcmp(s, "threads-lock") == 0) {
      pthread_t t[2];
      g_fd = fd;
      pthread_barrier_init(&g_start, NULL, 2);
      for (long k = 0; k < 2; ++k)
        if (pthread_create(&t[k], NULL, lock_range, (void*)(k * 20)) != 0) return 3;
      void* r[2] = {NULL, NULL};
      for (int k = 0; k < 2; ++k) pthread_join(t[k], &r[k]);
      printf("threads %ld %ld\n", (long)r[0], (long)r[1]);
      fflush(stdout);
    } else if (strcmp(s, "exec") == 0 && i + 1 < argc) {
      const char* path = argv[++i];
      argv[i] = (char*)"zt_lock";
      execv(path, argv + i);
      show("exec", -1);
      return 3;
    } else if (strcmp(s, "sleep") == 0 && i + 1 < argc) {
      sleep((unsigned)atoi(argv[++i]));
    } else {
      fprintf(stderr, "bad step %s\n", s);
      return 2;
    }
  }
  return 0;
}
