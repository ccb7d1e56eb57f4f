/* The environment, popen and system. "show NAME..." prints each variable
   (runtime build: the UNIX form); "drive" getenv("c:"); "unset" empties
   and removes variables and asks a shell what it sees; "churn" takes
   inherited variables out and back; "popen" and
   "system" print what the native build prints too; "popenrt" and
   "systemrt" what only the runtime has (its mode rule, system's own
   results); "noshell" both without a shell. */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<zan.h>)
#include <zan.h>
#define ZT_RUNTIME 1
#endif

extern char** environ;

static void show(const char* name) {
  const char* v = getenv(name);
  if (v) printf("%s=[%s]\n", name, v);
  else printf("%s unset\n", name);
}

static int in_environ(const char* name) {
  size_t n = strlen(name);
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, name, n) == 0 && (*e)[n] == '=') return 1;
  return 0;
}

/* system's result as the runtime gives it: the exit code, 128 + the
   signal of an end by a signal. */
static int system_result(const char* command) {
  int r = system(command);
#ifdef ZT_RUNTIME
  return r;
#else
  if (r == -1) return -1;
  return WIFSIGNALED(r) ? 128 + WTERMSIG(r) : WEXITSTATUS(r);
#endif
}

static void read_lines(FILE* f) {
  char line[256];
  while (fgets(line, sizeof line, f)) {
    line[strcspn(line, "\n")] = '\0';
    printf("[%s]\n", line);
  }
}

static volatile int caught = 0;
static void on_alarm(int s) {
  (void)s;
  caught = 1;
}

static void do_popen(void) {
  FILE* f = popen("echo a; echo b", "r");
  if (!f) {
    printf("popen r failed %d\n", errno);
    return;
  }
  read_lines(f);
  printf("pclose r %d\n", pclose(f));
  fflush(stdout);
  f = popen("read x; echo got \"$x\"; exit 2", "w");
  if (!f) {
    printf("popen w failed %d\n", errno);
    return;
  }
  fputs("hello there\n", f);
  int status = pclose(f);
  printf("pclose w exit %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  errno = 0;
  f = popen("echo x", "x");
  printf("popen x %s %s\n", f ? "stream" : "null", errno == EINVAL ? "EINVAL" : "other");
}

static void do_system(void) {
  fflush(stdout);
  errno = 0;
  int r3 = system_result("exit 3");
  printf("exit 3: %d errno %d\n", r3, errno);
  fflush(stdout);
  printf("term: %d\n", system_result("kill -TERM $$"));
  fflush(stdout);
  printf("host tool: %d\n", system_result("basename /no/such/found"));
  /* A handled signal during the wait. */
  struct sigaction act;
  memset(&act, 0, sizeof act);
  act.sa_handler = on_alarm;
  sigaction(SIGALRM, &act, NULL);
  alarm(1);
  fflush(stdout);
  int r = system_result("sleep 2; exit 4");
  printf("interrupted wait: %d caught %d\n", r, caught);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* what = argv[1];
  if (strcmp(what, "show") == 0) {
    for (int i = 2; i < argc; ++i) show(argv[i]);
  } else if (strcmp(what, "drive") == 0) {
    show("c:");
  } else if (strcmp(what, "unset") == 0) {
    printf("putenv %d\n", putenv("FOO="));
    printf("FOO %s environ %d\n", getenv("FOO") ? "set" : "unset", in_environ("FOO"));
    printf("unsetenv %d\n", unsetenv("BAR"));
    printf("BAR %s environ %d\n", getenv("BAR") ? "set" : "unset", in_environ("BAR"));
    int first = setenv("BAZ", "/C=/a:/C=/b", 1);
    printf("setenv %d %d\n", first, setenv("BAZ", "x", 0));
    show("BAZ");
    fflush(stdout);
    system("echo \"shell: FOO=${FOO-unset} BAR=${BAR-unset} BAZ=$BAZ\"");
  } else if (strcmp(what, "churn") == 0) {
    /* Every other variable taken out (the first ones the start kept among
       them), the inherited ZT_ variables taken out, replaced and put back,
       with the heap in use and written between; then what environ holds
       of them. */
    size_t total = 0;
    for (char** e = environ; *e; ++e) total += strlen(*e) + 1;
    for (;;) {
      char name[256];
      char** e = environ;
      while (*e && strncmp(*e, "ZT_", 3) == 0) ++e;
      if (!*e) break;
      size_t n = strcspn(*e, "=");
      if (n >= sizeof name) return 3;
      memcpy(name, *e, n);
      name[n] = '\0';
      if (unsetenv(name) != 0) return 4;
    }
    unsetenv("ZT_A");
    putenv("ZT_C=");
    setenv("ZT_B", "replaced", 1);
    unsetenv("ZT_D");
    setenv("ZT_A", "back", 1);
    /* Blocks from small to twice the size of the whole environment. */
    char* held[256];
    for (int i = 0; i < 256; ++i) {
      size_t size = total * (size_t)(i % 64 + 1) / 32 + 1;
      held[i] = malloc(size);
      if (!held[i]) return 5;
      memset(held[i], 'x', size);
    }
    for (int i = 0; i < 256; ++i) free(held[i]);
    for (char** e = environ; *e; ++e)
      if (strncmp(*e, "ZT_", 3) == 0) printf("%s\n", *e);
  } else if (strcmp(what, "fork") == 0) {
    putenv("ZT_FORKED=/C=/x");
    fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
      const char* v = getenv("ZT_FORKED");
      printf("child ZT_FORKED=[%s] environ %d\n", v ? v : "unset", in_environ("ZT_FORKED"));
      fflush(stdout);
      system("echo \"shell: $ZT_FORKED\"");
      _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    printf("parent status %d\n", status);
  } else if (strcmp(what, "popen") == 0) {
    do_popen();
  } else if (strcmp(what, "system") == 0) {
    do_system();
#ifdef ZT_RUNTIME
  } else if (strcmp(what, "popenrt") == 0) {
    FILE* f = popen("cat", "rw");
    if (!f) {
      printf("popen rw failed %d\n", errno);
      return 1;
    }
    fflush(stdout);
    fputs("rw writes\n", f);
    printf("pclose rw %d\n", pclose(f));
  } else if (strcmp(what, "hostcommand") == 0) {
    fflush(stdout);
    printf("host command: %d\n", system_result(argv[2]));
  } else if (strcmp(what, "systemrt") == 0) {
    errno = 0;
    int r = system(NULL);
    printf("null: %d %s\n", r, errno == EFAULT ? "EFAULT" : "other");
  } else if (strcmp(what, "noshell") == 0) {
    printf("system: %d\n", system("exit 0"));
    errno = 0;
    FILE* f = popen("echo x", "r");
    printf("popen: %s %s\n", f ? "stream" : "null", errno == ENOENT ? "ENOENT" : "other");
#endif
  } else {
    return 2;
  }
  return 0;
}
