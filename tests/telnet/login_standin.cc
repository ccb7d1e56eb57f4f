// Stand-in for the login program that telnetd runs on the server host: it
// says it is ready, then answers each line it reads with "got LINE" until
// the line "exit" or the end of input.
#include <cstdio>
#include <cstring>

int main() {
  printf("standin ready\n");
  fflush(stdout);
  char line[512];
  while (fgets(line, sizeof line, stdin) != nullptr) {
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "exit") == 0) break;
    printf("got %s\n", line);
    fflush(stdout);
  }
  return 0;
}
