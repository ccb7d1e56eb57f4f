/* Path translation, one line per argument "OP:PATH":
   w/W ZanPathToWin32 (W expands), f/F ZanPathToWin32FS, u/U ZanPathToZanc,
   z ZanPathToZR (expands), n ZanPathToNT, e/E the element converters (to
   UNIX, to Win32), c ZanClassifyPath ("KIND OFFSET START"), k
   ZanGetFileSystemKind, t ZanGetTrueCasePath, p the predicates ("SEP ROOT
   HIDDEN BASE"), g getcwd (PATH unused), r the first line of the file.
   PATH "<N>" stands for N characters "a", "<bad>" for a
   pointer that cannot be read. A failure prints "errno N". */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <zan.h>

static char long_path[400];

static const char* path_of(const char* text) {
  if (strcmp(text, "<bad>") == 0) return (const char*)16;
  if (text[0] == '<') {
    int n = atoi(text + 1);
    memset(long_path, 'a', (size_t)n);
    long_path[n] = '\0';
    return long_path;
  }
  return text;
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char op = argv[i][0];
    const char* path = path_of(argv[i] + 2);
    char out[600];
    int ok = 0;
    errno = 0;
    switch (op) {
      case 'w': ok = ZanPathToWin32(path, out, 0); break;
      case 'W': ok = ZanPathToWin32(path, out, 1); break;
      case 'f': ok = _ZanPathToWin32FS(path, out, 0); break;
      case 'F': ok = ZanPathToWin32FS(path, out, 1); break;
      case 'u': ok = ZanPathToZanc(path, out, 0); break;
      case 'U': ok = _ZanPathToZanc(path, out, 1); break;
      case 'z': ok = ZanPathToZR(path, out, 1); break;
      case 'n': ok = _ZanPathToNT(path, out); break;
      case 'e': ok = ZanPathElementToUnix(path, out); break;
      case 'E': ok = ZanPathElementToWin32(path, out); break;
      case 't': ok = ZanGetTrueCasePath(path, out); break;
      case 'c': {
        const char* start = NULL;
        int offset = -2;
        int kind = ZanClassifyPath(path, &start, &offset);
        printf("%d %d %d\n", kind, offset, (int)(start - path));
        continue;
      }
      case 'k': printf("%d\n", ZanGetFileSystemKind(path)); continue;
      case 'g': printf("%s\n", getcwd(out, sizeof out) ? out : "none"); continue;
      case 'r': {
        FILE* f = fopen(path, "r");
        if (!f || !fgets(out, sizeof out, f)) printf("errno %d\n", errno);
        else printf("%s", out);
        if (f) fclose(f);
        continue;
      }
      case 'p':
        printf("%d %d %d %s\n", ZanHasPathSeparator(path), ZanIsRootPath(path), ZanIsHiddenName(path),
               ZanPathBaseName(path));
        continue;
      default: printf("bad op %c\n", op); continue;
    }
    if (ok) printf("%s\n", out);
    else if (op == 't') printf("none\n");
    else printf("errno %d\n", errno);
  }
  return 0;
}
