/* Hard links and process names. "link OLD NEW" makes NEW a second name of
   OLD (over the runtime with ZanNtCreateHardLink, natively with link) and
   prints the result, whether both names give one file index, its link
   count and its content; "name PID" prints ZanGetProcessName (runtime
   build only); "sleep N" sleeps. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<zan.h>)
#include <zan.h>
#define ZT_RUNTIME 1
#endif

#ifdef ZT_RUNTIME
static unsigned long long index_of(const char* path) {
  void* h = ZanNtOpenPath(path, 0x100000, 7, 0x50);
  if (!h) return 0;
  unsigned long long index = ZanQueryFileIndex(h);
  return index;
}
#endif

static void show_link(const char* from, const char* to) {
#ifdef ZT_RUNTIME
  int rc = ZanNtCreateHardLink(from, to);
#else
  int rc = link(from, to);
#endif
  int e = errno;
  if (rc != 0) {
    printf("rc=%d errno=%d\n", rc, e);
    return;
  }
  struct stat a, b;
  if (stat(from, &a) != 0 || stat(to, &b) != 0) {
    printf("stat failed\n");
    return;
  }
#ifdef ZT_RUNTIME
  int same = index_of(from) != 0 && index_of(from) == index_of(to);
#else
  int same = a.st_ino == b.st_ino;
#endif
  char content[64] = "";
  FILE* f = fopen(to, "r");
  if (f) {
    if (!fgets(content, sizeof content, f)) content[0] = '\0';
    fclose(f);
  }
  content[strcspn(content, "\n")] = '\0';
  printf("rc=0 same=%d links=%d content=%s\n", same, (int)b.st_nlink, content);
}

int main(int argc, char** argv) {
  if (argc == 4 && strcmp(argv[1], "link") == 0) {
    show_link(argv[2], argv[3]);
  } else if (argc == 3 && strcmp(argv[1], "sleep") == 0) {
    sleep((unsigned)atoi(argv[2]));
  } else if (argc == 3 && strcmp(argv[1], "name") == 0) {
#ifdef ZT_RUNTIME
    const char* name = ZanGetProcessName(atoi(argv[2]));
    printf("%s\n", name ? name : "(none)");
#endif
  } else {
    return 2;
  }
  return 0;
}
