/* perm DIR UID GID NAME...: drops the host ids to UID and GID (no other
   groups), prints its host ids, then for each NAME in DIR a line
   "NAME R W X F" with what access answers for R_OK, W_OK, X_OK and F_OK.
   umask: prints what three umask calls return (077, 07777, 022). */
#define _GNU_SOURCE
#include <errno.h>
#include <grp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  if (argc < 5 || strcmp(argv[1], "perm") != 0) return 2;
  uid_t uid = (uid_t)atoi(argv[3]);
  gid_t gid = (gid_t)atoi(argv[4]);
  if (setgroups(0, NULL) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) {
    printf("drop failed %d\n", errno);
    return 3;
  }
  /* The host's ids (the runtime's own getuid names the emulated ones,
     which a drop made behind its back does not change). */
  printf("ids %ld %ld %ld %ld\n", syscall(SYS_getuid), syscall(SYS_geteuid), syscall(SYS_getgid), syscall(SYS_getegid));
  for (int i = 5; i < argc; ++i) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", argv[2], argv[i]);
    printf("%s %s %s %s %s\n", argv[i], answer(path, R_OK), answer(path, W_OK), answer(path, X_OK),
           answer(path, F_OK));
  }
  return 0;
}
