/* Names in the current directory, one line per result ("-1 ENAME" for a
   failure), built over the runtime and natively (the oracle). Lines that
   begin with "x " differ between the builds by design; the test reads
   them on their own.
   names: mkdir (m is left for the test to look at), rename, rmdir, unlink,
     readdir, ftruncate, chdir and getcwd, link, utime, remove.
   bad: null, empty and too long paths for unlink, mkdir and rename.
   hidden: rename x to .x and back, with the attribute the runtime keeps.
   replace: rename a onto b (the test makes the move fail).
   hold FILE: opens FILE, says "held", reads a line of its standard input,
     prints the file's bytes, reads another line, closes it, says "closed"
     and waits for a last line.
   unlink FILE: unlinks FILE.
   refused USER FILE: drops to USER, then unlinks FILE. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>
#if __has_include(<zan.h>)
#include <zan.h>
#define ZT_RUNTIME 1
#endif

static const char* name_of(int e) {
  static const struct {
    int e;
    const char* name;
  } table[] = {{EPERM, "EPERM"},   {ENOENT, "ENOENT"},   {EBADF, "EBADF"},   {EACCES, "EACCES"},
               {EFAULT, "EFAULT"}, {EEXIST, "EEXIST"},   {EXDEV, "EXDEV"},   {ENOTDIR, "ENOTDIR"},
               {EISDIR, "EISDIR"}, {EINVAL, "EINVAL"},   {ENOSPC, "ENOSPC"}, {ENAMETOOLONG, "ENAMETOOLONG"},
               {ENOTEMPTY, "ENOTEMPTY"}, {EBUSY, "EBUSY"}, {ETXTBSY, "ETXTBSY"}, {ERANGE, "ERANGE"}};
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
    if (table[i].e == e) return table[i].name;
  return "other";
}

static void result(const char* what, int r) {
  if (r == 0) printf("%s 0\n", what);
  else printf("%s %d %s\n", what, r, name_of(errno));
  fflush(stdout);
}

static int make_file(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return -1;
  ssize_t n = write(fd, text, strlen(text));
  close(fd);
  return n == (ssize_t)strlen(text) ? 0 : -1;
}

static void print_file(const char* what, const char* path) {
  char buf[64] = {0};
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    printf("%s missing\n", what);
  } else {
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    printf("%s %s\n", what, n >= 0 ? buf : "unreadable");
  }
  fflush(stdout);
}

static int compare(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

/* The directory's names, sorted, on one line. */
static void list(const char* what, const char* path) {
  DIR* d = opendir(path);
  if (!d) {
    result(what, -1);
    return;
  }
  char* names[64];
  int n = 0;
  struct dirent* e;
  while (n < 64 && (e = readdir(d)) != NULL) names[n++] = strdup(e->d_name);
  closedir(d);
  qsort(names, n, sizeof names[0], compare);
  printf("%s", what);
  for (int i = 0; i < n; ++i) {
    printf(" %s", names[i]);
    free(names[i]);
  }
  printf("\n");
  fflush(stdout);
}

static long file_size(int fd) {
  long at = (long)lseek(fd, 0, SEEK_CUR);
  long end = (long)lseek(fd, 0, SEEK_END);
  lseek(fd, at, SEEK_SET);
  return end;
}

static int names(void) {
  mkdir("d", 0755);
  make_file("f", "hello");
  result("rename file onto directory", rename("f", "d"));
  result("rename directory onto file", rename("d", "f"));
  result("rename to itself", rename("f", "f"));
  print_file("f after", "f");
  result("rename to a new name", rename("f", "g"));
  print_file("g after", "g");
  result("mkdir d/sub", mkdir("d/sub", 0755));
  result("mkdir m 0750", mkdir("m", 0750));
  struct stat made;
  if (stat("m", &made) == 0) printf("m directory %d\n", S_ISDIR(made.st_mode) ? 1 : 0);
  make_file("d/a", "a");
  result("link", link("d/a", "d/b"));
  list("listing d", "d");
  /* Linux says ENOTEMPTY, the runtime EEXIST (both are UNIX). */
  errno = 0;
  int r = rmdir("d");
  printf("x rmdir non-empty %d %s\n", r, name_of(errno));
  result("unlink missing", unlink("missing"));
  result("rmdir missing", rmdir("missing"));
  result("mkdir existing", mkdir("d", 0755));
  result("unlink directory", unlink("d/sub"));

  int fd = open("t", O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (write(fd, "abc", 3) != 3) return 1;
  result("ftruncate longer", ftruncate(fd, 10));
  printf("after longer: position %ld size %ld\n", (long)lseek(fd, 0, SEEK_CUR), file_size(fd));
  lseek(fd, 8, SEEK_SET);
  result("ftruncate shorter", ftruncate(fd, 2));
  printf("x after shorter: position %ld size %ld\n", (long)lseek(fd, 0, SEEK_CUR), file_size(fd));
  close(fd);
  result("truncate", truncate("t", 7));
  fd = open("t", O_RDONLY);
  printf("after truncate: size %ld\n", file_size(fd));
  close(fd);

  struct utimbuf times = {1000000000, 1000000000};
  result("utime", utime("t", &times));
  struct stat st;
  if (stat("t", &st) == 0) printf("mtime %ld\n", (long)st.st_mtime);
  struct timeval tv[2] = {{1100000000, 5}, {1200000000, 7}};
  result("utimes", utimes("t", tv));
  if (stat("t", &st) == 0) printf("mtime %ld\n", (long)st.st_mtime);

  char cwd[512];
  result("chdir", chdir("d"));
  if (getcwd(cwd, sizeof cwd)) {
    const char* base = strrchr(cwd, '/');
    printf("getcwd ends in %s\n", base ? base : cwd);
    printf("x getcwd %s\n", cwd);
  } else {
    result("getcwd", -1);
  }
  char* fresh = getcwd(NULL, 0);
  printf("getcwd allocated %s\n", fresh && strcmp(fresh, cwd) == 0 ? "same" : "different");
  free(fresh);
  errno = 0;
  printf("getcwd small %s\n", getcwd(cwd, 2) ? "fits" : name_of(errno));
  print_file("a from d", "a");
  result("chdir back", chdir(".."));
  fd = open("d", O_RDONLY);
  result("fchdir", fchdir(fd));
  close(fd);
  print_file("b through fchdir", "b");
  result("chdir up", chdir(".."));

  result("remove file", remove("d/b"));
  result("remove directory", remove("d/sub"));
  result("remove missing", remove("d/nothing"));
  list("listing d at the end", "d");
  list("listing . at the end", ".");
  return 0;
}

static int bad(void) {
  char long_path[300];
  memset(long_path, 'n', 257);
  long_path[257] = '\0';
  const char* volatile null_path = NULL;
  result("unlink null", unlink(null_path));
  result("unlink empty", unlink(""));
  result("unlink long", unlink(long_path));
  result("mkdir null", mkdir(null_path, 0755));
  result("mkdir empty", mkdir("", 0755));
  result("mkdir long", mkdir(long_path, 0755));
  make_file("kept", "kept");
  errno = 0;
  int r = rename("", "kept");
  printf("x rename empty old %d %s\n", r, name_of(errno));
  errno = 0;
  r = rename("kept", "");
  printf("x rename empty new %d %s\n", r, name_of(errno));
  print_file("kept", "kept");
  list("listing", ".");
  return 0;
}

static int hidden(void) {
#ifdef ZT_RUNTIME
  make_file("x", "x");
  result("rename x .x", rename("x", ".x"));
  char win32[600];
  if (!ZanPathToWin32(".x", win32, 1)) return 1;
  printf("attributes .x hidden %s\n", (ZanGetFileAttributes(win32) & 2) ? "yes" : "no");
  result("rename .x x", rename(".x", "x"));
  if (!ZanPathToWin32("x", win32, 1)) return 1;
  printf("attributes x hidden %s\n", (ZanGetFileAttributes(win32) & 2) ? "yes" : "no");
#endif
  return 0;
}

static int replace(void) {
  make_file("a", "new");
  make_file("b", "old");
  result("rename a b", rename("a", "b"));
  print_file("a", "a");
  print_file("b", "b");
  return 0;
}

static int hold(const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    result("hold", -1);
    return 1;
  }
  printf("held\n");
  fflush(stdout);
  char line[64];
  if (!fgets(line, sizeof line, stdin)) return 1;
  char buf[64] = {0};
  ssize_t n = read(fd, buf, sizeof buf - 1);
  printf("read %s\n", n >= 0 ? buf : "failed");
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) return 1;
  close(fd);
  printf("closed\n");
  fflush(stdout);
  if (!fgets(line, sizeof line, stdin)) return 1;
  return 0;
}

static int refused(const char* user, const char* path) {
  struct passwd* pw = getpwnam(user);
  if (!pw) return 3;
#ifndef ZT_RUNTIME
  if (setgroups(0, NULL) != 0 || setresgid(pw->pw_gid, pw->pw_gid, pw->pw_gid) != 0 ||
      setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0)
    return 3;
#else
  if (setuid(pw->pw_uid) != 0) return 3;
#endif
  result("unlink refused", unlink(path));
  print_file("still there", path);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (strcmp(argv[1], "names") == 0) return names();
  if (strcmp(argv[1], "bad") == 0) return bad();
  if (strcmp(argv[1], "hidden") == 0) return hidden();
  if (strcmp(argv[1], "replace") == 0) return replace();
  if (strcmp(argv[1], "hold") == 0 && argc == 3) return hold(argv[2]);
  if (strcmp(argv[1], "unlink") == 0 && argc == 3) {
    result("unlink", unlink(argv[2]));
    return 0;
  }
  if (strcmp(argv[1], "refused") == 0 && argc == 4) return refused(argv[2], argv[3]);
  return 2;
}
