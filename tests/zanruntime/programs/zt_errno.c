/* strerror of each number argument, one a line; "perror:TEXT" and
   "perror-null" run perror (to standard error) with errno 2. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "perror:", 7) == 0) {
      errno = 2;
      perror(argv[i] + 7);
    } else if (strcmp(argv[i], "perror-null") == 0) {
      errno = 2;
      perror(NULL);
    } else {
      printf("%s\n", strerror(atoi(argv[i])));
    }
  }
  return 0;
}
