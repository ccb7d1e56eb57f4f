/* ZanConf: "q ITEM" queries an item, "s ITEM VALUE" sets one, "bad ITEM"
   queries into an unwritable address, "names" and "badnames" set item 11
   through 139. One line each: the result, errno, and the value queried.
   "diag" prints the diagnostic level and the pipe-type switch; "vmmap"
   prints this process's address space. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zan.h>

int main(int argc, char** argv) {
  static const char* names[] = {"kernel32.dll", NULL};
  static const char* bad_names[] = {(const char*)16, NULL};
  for (int i = 1; i < argc; ++i) {
    errno = 0;
    if (strcmp(argv[i], "q") == 0 && i + 1 < argc) {
      int item = atoi(argv[++i]);
      long long value = 0;
      int r = item == 11 ? ZanConf(item, (const char***)&value) : ZanConf(item, (int*)&value);
      printf("%d %d %lld\n", r, errno, item == 11 ? (value == (long long)(intptr_t)names) : value);
    } else if (strcmp(argv[i], "s") == 0 && i + 2 < argc) {
      int item = atoi(argv[i + 1]);
      int r = ZanConf(item, atoi(argv[i + 2]));
      printf("%d %d\n", r, errno);
      i += 2;
    } else if (strcmp(argv[i], "bad") == 0 && i + 1 < argc) {
      int r = ZanConf(atoi(argv[++i]), (int*)8);
      printf("%d %d\n", r, errno);
    } else if (strcmp(argv[i], "diag") == 0) {
      printf("level %d pipe %d\n", ZanGetDiagnosticLevel(), ZanIsPipeTypeBugPresent());
    } else if (strcmp(argv[i], "vmmap") == 0) {
      /* This process's pseudo handle. */
      ZanDumpVmmap((void*)(uintptr_t)0xFFFFFFFCu, "this process");
    } else if (strcmp(argv[i], "names") == 0 || strcmp(argv[i], "badnames") == 0) {
      int r = ZanConf(139, argv[i][0] == 'n' ? names : bad_names);
      printf("%d %d\n", r, errno);
    }
  }
  return 0;
}
