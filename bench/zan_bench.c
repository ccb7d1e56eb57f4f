/* The runtime's benchmark program, built with zancc and natively from this
   one source (scripts/bench-runtime runs both in one run). Each mode prints
   one figure:
   "start": nothing; its start and end are what is measured.
   "spawn N PROGRAM": starts PROGRAM "start" N times one after the other,
   waiting for each; prints the median milliseconds of one start, and the
   processor milliseconds (user and system, of this process and its
   children) of one start on average.
   "fork N": N times fork, _exit(0) in the child, waitpid; prints the same
   two figures for one round.
   "getc FILE": reads FILE with getc to its end; prints the nanoseconds of
   processor time of this thread per byte (the figure a busy machine
   changes least). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(clockid_t clock) {
  struct timespec t;
  clock_gettime(clock, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double median(double* values, int n) {
  qsort(values, (size_t)n, sizeof *values, by_value);
  return values[n / 2];
}

/* One child made by fork (exec'ing program with "start" when one is
   given), waited for; its time in milliseconds, or -1. */
static double one_child(const char* program) {
  double begin = now_ms(CLOCK_MONOTONIC);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return -1;
  }
  if (pid == 0) {
    if (program) {
      execl(program, program, "start", (char*)0);
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "zan_bench: child %d ended with status %#x\n", (int)pid, status);
    return -1;
  }
  return now_ms(CLOCK_MONOTONIC) - begin;
}

/* Processor milliseconds of this process and its waited-for children. */
static double cpu_ms(void) {
  struct rusage self, children;
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  double us = 0;
  const struct rusage* both[2] = {&self, &children};
  for (int i = 0; i < 2; ++i)
    us += both[i]->ru_utime.tv_sec * 1e6 + both[i]->ru_utime.tv_usec + both[i]->ru_stime.tv_sec * 1e6 +
          both[i]->ru_stime.tv_usec;
  return us / 1e3;
}

static int rounds(int n, const char* program) {
  if (n < 1) return 2;
  double* times = malloc(sizeof(double) * (size_t)n);
  if (!times) return 1;
  double cpu = cpu_ms();
  for (int i = 0; i < n; ++i)
    if ((times[i] = one_child(program)) < 0) return 1;
  cpu = (cpu_ms() - cpu) / n;
  printf("%.3f %.3f\n", median(times, n), cpu);
  free(times);
  return 0;
}

static int read_by_getc(const char* path) {
  FILE* f = fopen(path, "r");
  if (!f) {
    perror(path);
    return 1;
  }
  long bytes = 0;
  volatile unsigned sum = 0;
  int c;
  double begin = now_ms(CLOCK_THREAD_CPUTIME_ID);
  while ((c = getc(f)) != EOF) {
    ++bytes;
    sum = sum + (unsigned)c;
  }
  double spent = now_ms(CLOCK_THREAD_CPUTIME_ID) - begin;
  fclose(f);
  if (bytes == 0) return 1;
  printf("%.2f\n", spent * 1e6 / (double)bytes);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "start") == 0) return 0;
  if (argc == 4 && strcmp(argv[1], "spawn") == 0) return rounds(atoi(argv[2]), argv[3]);
  if (argc == 3 && strcmp(argv[1], "fork") == 0) return rounds(atoi(argv[2]), NULL);
  if (argc == 3 && strcmp(argv[1], "getc") == 0) return read_by_getc(argv[2]);
  fprintf(stderr, "usage: zan_bench start | spawn N PROGRAM | fork N | getc FILE\n");
  return 2;
}
