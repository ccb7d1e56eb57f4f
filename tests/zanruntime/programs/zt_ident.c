/* Users and groups, built over the runtime and natively.
   "who USER": the names of the own user and group and of USER, setuid(0)
   and umask(077); the runtime build adds its own lines (the local bit of
   the uid, getppid under a native parent, getgroups counting without
   writing).
   "drop USER ROOTFILE" (as root): seteuid to USER and back, then setuid to
   USER (natively with the host's full drop: groups, gid, uid); the ids'
   names, the host ids of /proc/self/status, a direct open of a root-only
   file and setuid(0) afterwards.
   "child USER ROOTFILE spawn|exec|fork uid|euid|gid" (as root): setuid to
   USER (the drop of "drop" without its seteuid steps), only seteuid to
   USER, or only setgid to USER's group, then a child started by spawn (and
   waited for), an exec of this program that reports as "report", or a
   fork child (waited for) that reports as "report" does.
   "report USER ROOTFILE": the own ids and groups against USER's, the host
   ids of /proc/self/status, a direct open of a root-only file,
   setuid(0), and (runtime build) whether the lock of its standard
   output's entry can be taken.
   "names USER... -- GROUP...": getpwnam of each USER and getgrnam of each
   GROUP (the name, and whether the id is the caller's own, or the error),
   the name of uid 0, whether getgroups(0, NULL) counts; the runtime build
   adds whether getlogin names the own user as getpwuid does.
   "password USER PASSWORD" (runtime build): ZanValidatePassword.
   "shell USER": the program's COMSPEC and SHELL, the shell of USER's
   record, and getpwnam of USER once the program has removed both. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<zan.h>)
#include <zan.h>
#define ZT_RUNTIME 1
#endif

static const char* user_name(uid_t uid) {
  static char none[32];
  errno = 0;
  struct passwd* pw = getpwuid(uid);
  snprintf(none, sizeof none, "(none: errno %d)", errno);
  return pw ? pw->pw_name : none;
}

static const char* group_name(gid_t gid) {
  struct group* gr = getgrgid(gid);
  return gr ? gr->gr_name : "(none)";
}

static const char* error_name(int e) {
  if (e == EPERM) return "EPERM";
  if (e == EINVAL) return "EINVAL";
  if (e == EACCES) return "EACCES";
  return "other";
}

/* The host's own fopen: /proc/self/status is the host's file, past the
   runtime's drive root. */
extern FILE* zt_host_fopen(const char* path, const char* mode) __asm__("fopen");

/* The Uid: and Gid: lines of /proc/self/status. */
static void show_status(void) {
  FILE* f = zt_host_fopen("/proc/self/status", "r");
  char line[512];
  if (!f) return;
  while (fgets(line, sizeof line, f)) {
    if (strncmp(line, "Uid:", 4) == 0 || strncmp(line, "Gid:", 4) == 0) fputs(line, stdout);
    if (strncmp(line, "Groups:", 7) == 0) {
      /* Whether root's group 0 is still held. */
      int root = 0;
      char* p = line + 7;
      char* end;
      for (long g = strtol(p, &end, 10); end != p; p = end, g = strtol(p, &end, 10)) root = root || g == 0;
      printf("groups-hold-0 %d\n", root);
    }
  }
  fclose(f);
}

/* USER's entry; NULL after saying there is none. */
static struct passwd* user_entry(const char* name) {
  struct passwd* pw = getpwnam(name);
  if (!pw) printf("no user %s\n", name);
  return pw;
}

/* The host's own drop before setuid in the native build: the user's
   groups and gid. */
static void native_group_drop(const char* name, gid_t gid) {
#ifndef ZT_RUNTIME
  if (initgroups(name, gid) != 0 || setgid(gid) != 0) printf("native group drop failed\n");
#else
  (void)name;
  (void)gid;
#endif
}

/* What a dropped process still reaches, each line after prefix: the host
   ids of /proc/self/status, a direct open of a root-only file, setuid(0). */
static void show_reach(const char* prefix, const char* root_file) {
  show_status();
  long fd = syscall(SYS_openat, AT_FDCWD, root_file, O_RDONLY);
  printf("%sdirect-open %s\n", prefix, fd < 0 ? "refused" : "opened");
  errno = 0;
  int rc = setuid(0);
  printf("%ssetuid0 %d %s\n", prefix, rc, rc ? error_name(errno) : "-");
}

static int who(const char* name) {
  uid_t uid = getuid();
  printf("user %s\n", user_name(uid));
  printf("group %s\n", group_name(getgid()));
  errno = 0;
  struct passwd* pw = getpwnam(name);
  if (pw) printf("pwnam %s same-uid %d\n", pw->pw_name, pw->pw_uid == uid);
  else printf("pwnam (none: %s)\n", error_name(errno));
  errno = 0;
  int rc = setuid(0);
  printf("setuid0 %d %s\n", rc, rc ? error_name(errno) : "-");
  printf("umask %03o\n", (unsigned)umask(077));
#ifdef ZT_RUNTIME
  printf("local-bit %d\n", (uid >> 28) & 1);
  printf("ppid %d\n", (int)getppid());
  gid_t list[4] = {0xABCD, 0xABCD, 0xABCD, 0xABCD};
  int n = getgroups(0, list);
  if (getgroups(0, NULL) != n) printf("getgroups(0, NULL) differs\n");
  printf("getgroups-count-positive %d untouched %d\n", n > 0, list[0] == 0xABCD && list[3] == 0xABCD);
  if (n > 0 && n <= 4) {
    int m = getgroups(n, list);
    printf("getgroups-listed %d primary-first %d\n", m == n, list[0] == getgid());
  }
#endif
  return 0;
}

static int shell(const char* name) {
  const char* comspec = getenv("COMSPEC");
  const char* sh = getenv("SHELL");
  printf("comspec %s shell %s\n", comspec ? comspec : "(unset)", sh ? sh : "(unset)");
  errno = 0;
  struct passwd* pw = getpwnam(name);
  if (pw) printf("pwnam-shell %s\n", pw->pw_shell);
  else printf("pwnam (none: %s)\n", error_name(errno));
  unsetenv("COMSPEC");
  unsetenv("SHELL");
  errno = 0;
  pw = getpwnam(name);
  if (pw) printf("removed: pwnam-shell %s\n", pw->pw_shell);
  else printf("removed: pwnam (none: %s)\n", error_name(errno));
  return 0;
}

static int drop(const char* name, const char* root_file) {
  struct passwd* pw = user_entry(name);
  if (!pw) return 1;
  uid_t target = pw->pw_uid;
  gid_t target_gid = pw->pw_gid;
  char wanted[64];
  snprintf(wanted, sizeof wanted, "%s", pw->pw_name);
  printf("uid-is-root %d\n", getuid() == 0);
  printf("root-name %s\n", user_name(0));
  printf("seteuid %d\n", seteuid(target));
  printf("after-seteuid uid-is-root %d euid-is-user %d\n", getuid() == 0, geteuid() == target);
  int back = seteuid(0);
  printf("seteuid-back %d euid-is-root %d\n", back, geteuid() == 0);
  native_group_drop(wanted, target_gid);
  printf("setuid %d\n", setuid(target));
  printf("user %s euser %s is-%s\n", user_name(getuid()), user_name(geteuid()), wanted);
  show_reach("", root_file);
  return 0;
}

/* What a child of a dropped parent reports about itself. */
static int report(const char* name, const char* root_file) {
  struct passwd* pw = user_entry(name);
  if (!pw) return 1;
  uid_t user = pw->pw_uid;
  gid_t group = pw->pw_gid;
  printf("child uid-is-root %d uid-is-user %d euid-is-user %d\n", getuid() == 0, getuid() == user,
         geteuid() == user);
  printf("child gid-is-users %d egid-is-users %d\n", getgid() == group, getegid() == group);
  printf("child user %s group %s\n", user_name(getuid()), group_name(getgid()));
  gid_t list[64];
  int n = getgroups(64, list);
  int has_group = 0, has_root = 0;
  for (int i = 0; i < n; ++i) {
    has_group = has_group || list[i] == group;
    has_root = has_root || list[i] == 0;
  }
  printf("child getgroups-positive %d holds-users %d holds-0 %d\n", n > 0, has_group, has_root);
  show_reach("child ", root_file);
  fflush(stdout);
#ifdef ZT_RUNTIME
  /* The lock of the entry of its standard output, which its parent made. */
  int locked = ZanLockFmapEntry(1);
  if (locked) ZanUnlockFmapEntry(1);
  printf("child output-lock %d\n", locked);
#else
  printf("child output-lock 1\n");
#endif
  return 0;
}

/* Drops to USER as "drop" does, then starts a child that reports. */
static int child(const char* name, const char* root_file, const char* how, const char* what) {
  struct passwd* pw = user_entry(name);
  if (!pw) return 1;
  uid_t target = pw->pw_uid;
  char wanted[64];
  snprintf(wanted, sizeof wanted, "%s", pw->pw_name);
#ifndef ZT_RUNTIME
  const char* self = "/proc/self/exe";
#else
  const char* self = "zt_ident";
#endif
  if (strcmp(what, "gid") == 0) {
    printf("setgid %d\n", setgid(pw->pw_gid));
  } else if (strcmp(what, "euid") == 0) {
    printf("seteuid %d\n", seteuid(target));
  } else {
    native_group_drop(wanted, pw->pw_gid);
    printf("setuid %d\n", setuid(target));
  }
  fflush(stdout);
  char* args[] = {(char*)"zt_ident", (char*)"report", wanted, (char*)root_file, NULL};
  if (strcmp(how, "fork") == 0) {
    int pid = fork();
    if (pid == 0) {
      int rc = report(wanted, root_file);
      fflush(stdout);
      _exit(rc);
    }
    int status = -1;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) printf("fork failed\n");
    printf("child status %#x\n", status);
    return 0;
  }
  if (strcmp(how, "exec") == 0) {
    execvp(self, args);
    printf("exec failed %s\n", error_name(errno));
    return 1;
  }
#ifdef ZT_RUNTIME
  int pid = ZanForkExecvp(self, args);
#else
  int pid = fork();
  if (pid == 0) {
    execv(self, args);
    _exit(127);
  }
#endif
  int status = -1;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid) printf("spawn failed\n");
  printf("child status %#x\n", status);
  return 0;
}

/* Each look-up takes the kind of account it asks for, also where a user
   and a group share a name. */
static int names(int argc, char** argv) {
  int groups = 0;
  for (int i = 2; i < argc; ++i) {
    if (strcmp(argv[i], "--") == 0) {
      groups = 1;
      continue;
    }
    errno = 0;
    if (!groups) {
      struct passwd* pw = getpwnam(argv[i]);
      if (pw) printf("pwnam %s %s own-uid %d\n", argv[i], pw->pw_name, pw->pw_uid == getuid());
      else printf("pwnam %s (none: %s)\n", argv[i], errno ? error_name(errno) : "0");
    } else {
      struct group* gr = getgrnam(argv[i]);
      if (gr) printf("grnam %s %s own-gid %d\n", argv[i], gr->gr_name, gr->gr_gid == getgid());
      else printf("grnam %s (none: %s)\n", argv[i], errno ? error_name(errno) : "0");
    }
  }
  printf("uid0 %s\n", user_name(0));
  errno = 0;
  int n = getgroups(0, NULL);
  printf("getgroups-count %s\n", n >= 0 ? "counted" : error_name(errno));
#ifdef ZT_RUNTIME
  const char* login = getlogin();
  printf("x login-is-own-user %d\n", login && strcmp(login, user_name(getuid())) == 0);
#endif
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "names") == 0) return names(argc, argv);
  if (argc >= 6 && strcmp(argv[1], "child") == 0) return child(argv[2], argv[3], argv[4], argv[5]);
  if (argc >= 4 && strcmp(argv[1], "report") == 0) return report(argv[2], argv[3]);
  if (argc >= 3 && strcmp(argv[1], "who") == 0) return who(argv[2]);
  if (argc >= 3 && strcmp(argv[1], "shell") == 0) return shell(argv[2]);
  if (argc >= 4 && strcmp(argv[1], "drop") == 0) return drop(argv[2], argv[3]);
#ifdef ZT_RUNTIME
  if (argc >= 4 && strcmp(argv[1], "password") == 0) {
    errno = 0;
    int ok = ZanValidatePassword(argv[2], argv[3]);
    printf("valid %d errno-set %d\n", ok, ok ? errno != 0 : errno != 0);
    return 0;
  }
#endif
  return 2;
}
