/* File status and permissions, built over the runtime and natively; both
   builds run the same commands in the current directory and print one line
   each:
   "in DIR": names from here on are in DIR.
   "as USER": drops to USER (natively its group and the user; over the
   runtime its setuid).
   "create NAME MODE": creates NAME with MODE and writes 5 bytes.
   "stat NAME": kind, permission bits, links and size (or the error).
   "same A B": whether A and B have one file index and volume.
   "link A B": a second name B for A.
   "mkdir NAME MODE": creates the directory NAME with MODE.
   "access NAME RIGHTS": access of NAME for RIGHTS, letters of "rwx" or
   "f" for existence.
   "utime NAME T": access and modification times T.
   "mtime NAME": st_mtime.
   "owner NAME": whether st_uid and st_gid are the caller's ids.
   "fifo": fstat of a pipe's read end.
   "fstat NAME": fstat of NAME opened for reading.
   "sparse NAME": NAME with one byte at 5 GiB - 1, and its size.
   "chmod NAME MODE", "chown NAME UID GID": the result.
   "chownas NAME FROM": chown of NAME to the owner stat gives for FROM and
   the caller's group.
   "fchmod NAME MODE": fchmod of NAME opened for reading.
   "bad": stat of a null, an empty and a 257-character path.
   "pathconf NAME N": pathconf by the runtime's number N (over the runtime).
   "statfs NAME": the volume record (over the runtime).
   "fast NAME": Zan_faststat and ZanStatSt_Size of NAME, "/" for the drive
   root (over the runtime). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#if __has_include(<zan.h>)
#include <stddef.h>
#include <sys/statfs.h>
#include <zan.h>
#define ZT_RUNTIME 1
/* The program's records are the runtime's. */
_Static_assert(sizeof(struct stat) == sizeof(ZanStatRecord), "stat record");
_Static_assert(offsetof(struct stat, st_size) == offsetof(ZanStatRecord, size), "st_size");
_Static_assert(offsetof(struct stat, st_attributes) == offsetof(ZanStatRecord, attributes), "st_attributes");
_Static_assert(sizeof(struct statfs) == sizeof(ZanStatfsRecord), "statfs record");
_Static_assert(offsetof(struct statfs, f_mntfromname) == offsetof(ZanStatfsRecord, mntfromname), "f_mntfromname");
#endif

static const char* name_of(int e) {
  switch (e) {
    case 0: return "0";
    case ENOENT: return "ENOENT";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EBADF: return "EBADF";
    case EPERM: return "EPERM";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    default: return "other";
  }
}

static const char* kind_of(unsigned mode) {
  if (S_ISDIR(mode)) return "dir";
  if (S_ISREG(mode)) return "reg";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISCHR(mode)) return "chr";
  return "other";
}

static const char* g_dir = ".";

/* NAME in the directory of "in" (one name at a time). */
static const char* at(const char* name) {
  static char buffer[2][600];
  static int turn;
  turn ^= 1;
  snprintf(buffer[turn], sizeof buffer[turn], "%s/%s", g_dir, name);
  return buffer[turn];
}

static void show(const char* what, const char* name, int r, const struct stat* st) {
  if (r != 0) {
    printf("%s %s %s\n", what, name, name_of(errno));
    return;
  }
  printf("%s %s %s %04o nlink %lu size %lld\n", what, name, kind_of(st->st_mode), (unsigned)st->st_mode & 07777,
         (unsigned long)st->st_nlink, (long long)st->st_size);
}

static int drop(const char* user) {
  struct passwd* pw = getpwnam(user);
  if (!pw) return 0;
#ifndef ZT_RUNTIME
  return setgroups(0, NULL) == 0 && setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) == 0 &&
         setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) == 0;
#else
  return setuid(pw->pw_uid) == 0;
#endif
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const char* c = argv[i];
    struct stat st;
    memset(&st, 0, sizeof st);
    errno = 0;
    if (strcmp(c, "in") == 0 && i + 1 < argc) {
      g_dir = argv[++i];
    } else if (strcmp(c, "as") == 0 && i + 1 < argc) {
      if (!drop(argv[++i])) {
        printf("drop failed %s\n", name_of(errno));
        return 3;
      }
    } else if (strcmp(c, "create") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      int fd = open(at(name), O_CREAT | O_EXCL | O_WRONLY, (mode_t)strtol(argv[++i], NULL, 8));
      int ok = fd >= 0 && write(fd, "hello", 5) == 5;
      if (fd >= 0) close(fd);
      printf("create %s %s\n", name, ok ? "ok" : name_of(errno));
    } else if (strcmp(c, "stat") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      show("stat", name, stat(at(name), &st), &st);
    } else if (strcmp(c, "same") == 0 && i + 2 < argc) {
      struct stat other;
      const char* a = argv[++i];
      const char* b = argv[++i];
      int ok = stat(at(a), &st) == 0 && stat(at(b), &other) == 0;
      printf("same %s %s %s\n", a, b,
             !ok ? name_of(errno) : st.st_ino == other.st_ino && st.st_dev == other.st_dev ? "yes" : "no");
    } else if (strcmp(c, "link") == 0 && i + 2 < argc) {
      const char* a = argv[++i];
      const char* b = argv[++i];
      int r = link(at(a), at(b));
      printf("link %s %s %s\n", a, b, r == 0 ? "ok" : name_of(errno));
    } else if (strcmp(c, "mkdir") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      int r = mkdir(at(name), (mode_t)strtol(argv[++i], NULL, 8));
      printf("mkdir %s %s\n", name, r == 0 ? "ok" : name_of(errno));
    } else if (strcmp(c, "access") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      const char* rights = argv[++i];
      int amode = strchr(rights, 'f') ? F_OK : 0;
      if (strchr(rights, 'r')) amode |= R_OK;
      if (strchr(rights, 'w')) amode |= W_OK;
      if (strchr(rights, 'x')) amode |= X_OK;
      int r = access(at(name), amode);
      printf("access %s %s %s\n", name, rights, r == 0 ? "ok" : name_of(errno));
    } else if (strcmp(c, "utime") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      struct utimbuf times;
      times.actime = times.modtime = (time_t)strtoll(argv[++i], NULL, 10);
      int r = utime(at(name), &times);
      printf("utime %s %s\n", name, r == 0 ? "ok" : name_of(errno));
    } else if (strcmp(c, "mtime") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      int r = stat(at(name), &st);
      printf("mtime %s %lld\n", name, r == 0 ? (long long)st.st_mtime : -1ll);
    } else if (strcmp(c, "owner") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      int r = stat(at(name), &st);
      printf("owner %s %s\n", name,
             r != 0 ? name_of(errno) : st.st_uid == getuid() && st.st_gid == getgid() ? "mine" : "other");
    } else if (strcmp(c, "fifo") == 0) {
      int fds[2];
      if (pipe(fds) != 0) return 2;
      int r = fstat(fds[0], &st);
      printf("fifo %s\n", r == 0 ? kind_of(st.st_mode) : name_of(errno));
      close(fds[0]);
      close(fds[1]);
    } else if (strcmp(c, "fstat") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      int fd = open(at(name), O_RDONLY);
      show("fstat", name, fd < 0 ? -1 : fstat(fd, &st), &st);
      if (fd >= 0) close(fd);
    } else if (strcmp(c, "sparse") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      int fd = open(at(name), O_CREAT | O_EXCL | O_WRONLY, 0644);
      int ok = fd >= 0 && lseek(fd, 5ll * 1024 * 1024 * 1024 - 1, SEEK_SET) == 5ll * 1024 * 1024 * 1024 - 1 &&
               write(fd, "x", 1) == 1;
      if (fd >= 0) close(fd);
      if (!ok) printf("sparse %s %s\n", name, name_of(errno));
      else show("sparse", name, stat(at(name), &st), &st);
    } else if (strcmp(c, "chmod") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      int r = chmod(at(name), (mode_t)strtol(argv[++i], NULL, 8));
      printf("chmod %s %s\n", name, r == 0 ? "ok" : name_of(errno));
    } else if (strcmp(c, "fchmod") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      int fd = open(at(name), O_RDONLY);
      int r = fd < 0 ? -1 : fchmod(fd, (mode_t)strtol(argv[++i], NULL, 8));
      printf("fchmod %s %s\n", name, r == 0 ? "ok" : name_of(errno));
      if (fd >= 0) close(fd);
    } else if (strcmp(c, "chown") == 0 && i + 3 < argc) {
      const char* name = argv[++i];
      uid_t uid = (uid_t)strtol(argv[++i], NULL, 10);
      gid_t gid = (gid_t)strtol(argv[++i], NULL, 10);
      int r = chown(at(name), uid, gid);
      printf("chown %s %s\n", name, r == 0 ? "ok" : name_of(errno));
    } else if (strcmp(c, "chownas") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      const char* from = argv[++i];
      int r = stat(at(from), &st);
      if (r == 0) r = chown(at(name), st.st_uid, getgid());
      printf("chownas %s %s\n", name, r == 0 ? "ok" : name_of(errno));
    } else if (strcmp(c, "bad") == 0) {
      const char* volatile none = NULL;
      char longest[258];
      memset(longest, 'a', 257);
      longest[257] = '\0';
      int a = stat(none, &st);
      int ea = errno;
      int b = stat("", &st);
      int eb = errno;
      int d = stat(longest, &st);
      printf("bad null %d %s empty %d %s long %d %s\n", a, name_of(ea), b, name_of(eb), d, name_of(errno));
#ifdef ZT_RUNTIME
    } else if (strcmp(c, "pathconf") == 0 && i + 2 < argc) {
      const char* name = argv[++i];
      long v = pathconf(at(name), atoi(argv[++i]));
      printf("pathconf %s %ld %s\n", name, v, v < 0 ? name_of(errno) : "");
    } else if (strcmp(c, "statfs") == 0 && i + 1 < argc) {
      struct statfs fs;
      int r = statfs(at(argv[++i]), &fs);
      if (r != 0) printf("statfs %s\n", name_of(errno));
      else
        printf("statfs type %d flags %d files %ld blocks %s free %s on %s from %s\n", fs.f_type, fs.f_flags,
               fs.f_files, fs.f_blocks > 0 ? "some" : "none", fs.f_bfree <= fs.f_blocks ? "within" : "beyond",
               fs.f_mntonname, fs.f_mntfromname);
    } else if (strcmp(c, "fast") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      const char* path = strcmp(name, "/") == 0 ? "/" : at(name);
      ZanFastStat fast;
      memset(&fast, 0xff, sizeof fast);
      int r = Zan_faststat(path, &fast);
      ZanStatRecord sized;
      memset(&sized, 0, sizeof sized);
      int q = ZanStatSt_Size(path, &sized);
      printf("fast %s %d size %lld times %s regular %lld stsize %d %lld\n", name, r, (long long)fast.size,
             fast.mtime == 0 && fast.atime == 0 && fast.ctime == 0 ? "0" : fast.mtime > 0 ? "set" : "bad",
             (long long)fast.regular, q, (long long)sized.size);
#endif
    } else {
      printf("unknown %s\n", c);
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
