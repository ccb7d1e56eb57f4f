/* console_lines LINES RESULT: writes LINES numbered lines to its standard
   output, a terminal, one write a line (as a program whose output is
   line-buffered does), waits for the terminal to have taken them all
   (tcdrain) and writes the lines per second of the whole run to the file
   RESULT. The same source is built natively and over the runtime, where
   each write goes to zantty. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: console_lines LINES RESULT\n");
    return 2;
  }
  long lines = strtol(argv[1], NULL, 10);
  if (lines < 1 || lines > 10000000) {
    fprintf(stderr, "console_lines: LINES from 1 to 10000000\n");
    return 2;
  }
  struct timeval start, end;
  gettimeofday(&start, NULL);
  for (long i = 1; i <= lines; ++i) {
    char line[80];
    int n = snprintf(line, sizeof line, "console benchmark line %ld of %ld\n", i, lines);
    if (write(1, line, (size_t)n) != n) return 3;
  }
  tcdrain(1);
  gettimeofday(&end, NULL);
  double seconds = (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_usec - start.tv_usec) / 1e6;
  FILE* out = fopen(argv[2], "w");
  if (!out) return 3;
  fprintf(out, "%.0f\n", seconds > 0 ? (double)lines / seconds : 0.0);
  return fclose(out) == 0 ? 0 : 3;
}
