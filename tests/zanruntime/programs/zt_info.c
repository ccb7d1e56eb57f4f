/* syslog to the event log and the system-information calls of the
   runtime. "syslog", "default", "mask", "emerg", "perror" write events;
   "info" prints uname, sysconf, times, confstr, nl_langinfo, dlopen,
   ulimit and gettimeofday. */
#include <dlfcn.h>
#include <errno.h>
#include <langinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <syslog.h>
#include <time.h>
#include <ulimit.h>
#include <unistd.h>

/* Found by dlsym in the program's own image. */
int zt_marker = 42;

static const char* errno_name(int e) {
  return e == EINVAL ? "EINVAL" : e == EFAULT ? "EFAULT" : e == ENOENT ? "ENOENT" : "other";
}

static void langinfo(int item) {
  const char* t = nl_langinfo(item);
  printf("langinfo %d %s\n", item, t ? t : "null");
}

static void info(void) {
  struct utsname u;
  printf("uname %d %s %s %s %s\n", uname(&u), u.sysname, u.machine, u.release, u.version);
  errno = 0;
  long bad = sysconf(_SC_ARG_MAX);
  printf("sysconf %ld %ld %ld %s\n", sysconf(_SC_CLK_TCK), sysconf(_SC_OPEN_MAX), bad, errno_name(errno));
  /* Two pages mapped by the page size, the second written. */
  long page = sysconf(_SC_PAGESIZE);
  char* two = page > 0 ? (char*)mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                                     -1, 0)
                       : (char*)MAP_FAILED;
  if (two != MAP_FAILED) two[page * 2 - 1] = 1;
  printf("page %ld mapped %d\n", page, two != MAP_FAILED);
  struct tms before, after;
  clock_t t0 = times(&before);
  sleep(1);
  clock_t t1 = times(&after);
  printf("times moved %ld\n", (long)(t1 - t0));
  char buf[16] = "xxxxxxxx";
  size_t n = confstr(1, buf, 4);
  printf("confstr %zu [%s]\n", n, buf);
  langinfo(MON_2);
  langinfo(MON_3);
  langinfo(67);
  langinfo(101);
  langinfo(YESSTR);
  void* self = dlopen(NULL, RTLD_LAZY);
  printf("dlopen self %s dlsym %d\n", self ? "module" : "null", self && dlsym(self, "zt_marker") == &zt_marker);
  printf("dlsym missing %s\n", self && dlsym(self, "zt_no_such_symbol") ? "found" : dlerror());
  printf("dlclose %d\n", self ? dlclose(self) : -2);
  errno = 0;
  void* mode2 = dlopen(NULL, 2);
  printf("dlopen mode 2 %s %s\n", mode2 ? "module" : "null", errno_name(errno));
  errno = 0;
  long bad_limit = ulimit(9, 0);
  printf("ulimit %ld %ld %ld %s\n", ulimit(UL_GDESLIM, 0), ulimit(UL_GETFSIZE, 0), bad_limit, errno_name(errno));
  struct timeval tv;
  time_t now = time(NULL);
  int r = gettimeofday(&tv, NULL);
  long gap = (long)(tv.tv_sec - now);
  printf("gettimeofday %d agrees %d milliseconds %d\n", r, gap >= 0 && gap <= 1, tv.tv_usec % 1000 == 0);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* what = argv[1];
  printf("pid %d\n", (int)getpid());
  fflush(stdout);
  if (strcmp(what, "syslog") == 0) {
    openlog("zb", LOG_PID, LOG_DAEMON);
    errno = ENOENT;
    syslog(LOG_ERR, "a %m");
    errno = -317;
    syslog(LOG_WARNING, "b %m %d", 7);
    closelog();
  } else if (strcmp(what, "default") == 0) {
    syslog(LOG_DAEMON | LOG_INFO, "first");
    closelog();
    syslog(LOG_INFO, "second");
  } else if (strcmp(what, "mask") == 0) {
    openlog("zm", 0, LOG_USER);
    printf("setlogmask %d\n", setlogmask(0));
    syslog(LOG_ERR, "silenced");
    setlogmask(0xff);
    char big[5001];
    memset(big, 'x', 5000);
    big[5000] = '\0';
    syslog(LOG_INFO, "%s", big);
    printf("after the long message\n");
  } else if (strcmp(what, "perror") == 0) {
    openlog("zp", LOG_PERROR, LOG_USER);
    syslog(LOG_NOTICE, "to the standard error too\n");
  } else if (strcmp(what, "emerg") == 0) {
    openlog("ze", 0, LOG_USER);
    syslog(LOG_EMERG, "the end %d", 1);
    printf("still here\n");
  } else if (strcmp(what, "info") == 0) {
    info();
  } else {
    return 2;
  }
  return 0;
}
