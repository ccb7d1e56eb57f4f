/* perm DIR USER NAME...: drops to USER (natively: its group, no other
   groups, then the user; over the runtime: its setuid), prints its host
   ids, then for each NAME in DIR a line "NAME R W X F" with what access
   answers for R_OK, W_OK, X_OK and F_OK.
   behind DIR UID GID NAME...: the same after a drop of the host ids alone
   to UID and GID, made with system calls behind the runtime's back.
   umask: prints what three umask calls return (077, 07777, 022). */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#if __has_include(<zan.h>)
#include <zan.h>
#define ZT_RUNTIME 1
#endif

static const char* answer(const char* path, int mode) {
  errno = 0;
  if (access(path, mode) == 0) return "ok";
  return errno == EACCES ? "EACCES" : errno == ENOENT ? "ENOENT" : "other";
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "umask") == 0) {
    unsigned a = (unsigned)umask(077);
    unsigned b = (unsigned)umask(07777);
    unsigned c = (unsigned)umask(022);
    printf("umask %03o %03o %03o\n", a, b, c);
    return 0;
  }
  int behind = argc >= 5 && strcmp(argv[1], "behind") == 0;
  if (argc < 4 || (strcmp(argv[1], "perm") != 0 && !behind)) return 2;
  int dropped, first = 4;
  if (behind) {
    long uid = atol(argv[3]), gid = atol(argv[4]);
    first = 5;
    dropped = syscall(SYS_setgroups, 0, NULL) == 0 && syscall(SYS_setresgid, gid, gid, gid) == 0 &&
              syscall(SYS_setresuid, uid, uid, uid) == 0;
  } else {
    struct passwd* pw = getpwnam(argv[3]);
    if (!pw) {
      printf("no user %s\n", argv[3]);
      return 3;
    }
#ifndef ZT_RUNTIME
    dropped = setgroups(0, NULL) == 0 && setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
              setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
#else
    dropped = setuid(pw->pw_uid) == 0;
#endif
  }
  if (!dropped) {
    printf("drop failed %d\n", errno);
    return 3;
  }
  /* The host's ids (the runtime's own getuid names the emulated ones,
     which a drop made behind its back does not change). */
  printf("ids %ld %ld %ld %ld\n", syscall(SYS_getuid), syscall(SYS_geteuid), syscall(SYS_getgid), syscall(SYS_getegid));
  for (int i = first; i < argc; ++i) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", argv[2], argv[i]);
    printf("%s %s %s %s %s\n", argv[i], answer(path, R_OK), answer(path, W_OK), answer(path, X_OK),
           answer(path, F_OK));
  }
  return 0;
}
