/* Prints its arguments one a line; built with globbing mode 3. */
#include <stdio.h>

#include <zan.h>

int zan_globbing_mode = 3;

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) printf("%s\n", argv[i]);
  return 0;
}
