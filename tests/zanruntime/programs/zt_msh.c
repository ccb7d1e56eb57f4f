/* A mini shell and its helpers, built over the runtime and natively.
   "zt_msh run SCRIPT" runs each line of the script: words split at blanks,
   '...' literal, "..." with \" and \\, a backslash outside quotes taking the
   next character; "< f", "> f" and ">> f" redirect the command only, "|"
   joins commands by pipes. Each command starts with vfork, dup2 and execvp
   and all are waited for; the last one's status is printed. The helpers: echo (each argument between brackets), cat
   (standard input to standard output), exit N, term (ends by SIGTERM). */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kWords = 32, kLine = 1024 };

static int split(char* line, char** words, char* store) {
  int n = 0;
  char* out = store;
  char* p = line;
  for (;;) {
    while (*p == ' ') ++p;
    if (!*p || *p == '\n' || n == kWords - 1) break;
    words[n++] = out;
    while (*p && *p != ' ' && *p != '\n') {
      if (*p == '\'') {
        for (++p; *p && *p != '\''; ++p) *out++ = *p;
        if (*p) ++p;
      } else if (*p == '"') {
        for (++p; *p && *p != '"'; ++p) {
          if (*p == '\\' && (p[1] == '"' || p[1] == '\\')) ++p;
          *out++ = *p;
        }
        if (*p) ++p;
      } else if (*p == '\\' && p[1]) {
        *out++ = p[1];
        p += 2;
      } else {
        *out++ = *p++;
      }
    }
    *out++ = '\0';
  }
  words[n] = NULL;
  return n;
}

/* One stage of a pipeline: its arguments and redirections, its input and
   output (-1: the shell's), started with vfork. */
static pid_t start_stage(char** words, int n, int input, int output, int unused) {
  char* args[kWords];
  /* Kept in memory: the child runs on this frame until it execs. */
  const char* volatile in = NULL;
  const char* volatile out = NULL;
  volatile int append = 0;
  int a = 0;
  for (int i = 0; i < n; ++i) {
    if ((strcmp(words[i], "<") == 0 || strcmp(words[i], ">") == 0 || strcmp(words[i], ">>") == 0) && i + 1 < n) {
      if (words[i][0] == '<') in = words[i + 1];
      else {
        out = words[i + 1];
        append = words[i][1] == '>';
      }
      ++i;
      continue;
    }
    args[a++] = words[i];
  }
  args[a] = NULL;
  pid_t pid = vfork();
  if (pid == 0) {
    if (unused >= 0) close(unused);
    if (input >= 0) {
      dup2(input, 0);
      close(input);
    }
    if (output >= 0) {
      dup2(output, 1);
      close(output);
    }
    if (in) {
      int fd = open(in, O_RDONLY);
      if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
      close(fd);
    }
    if (out) {
      int fd = open(out, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
      close(fd);
    }
    execvp(args[0], args);
    _exit(127);
  }
  return pid;
}

static void run_line(char* line) {
  char* words[kWords];
  char store[kLine * 2];
  int n = split(line, words, store);
  if (n == 0) return;
  pid_t pids[kWords];
  int stages = 0, first = 0, input = -1;
  for (int i = 0; i <= n; ++i) {
    if (i < n && strcmp(words[i], "|") != 0) continue;
    int last = i == n;
    int p[2] = {-1, -1};
    if (!last && pipe(p) != 0) {
      printf("pipe failed\n");
      return;
    }
    pids[stages++] = start_stage(words + first, i - first, input, last ? -1 : p[1], last ? -1 : p[0]);
    if (input >= 0) close(input);
    if (!last) close(p[1]);
    input = p[0];
    first = i + 1;
  }
  int status = 0;
  for (int s = 0; s < stages; ++s) {
    if (pids[s] < 0 || waitpid(pids[s], &status, 0) != pids[s]) {
      printf("wait failed\n");
      return;
    }
  }
  if (WIFEXITED(status)) printf("status exit %d\n", WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) printf("status signal %d\n", WTERMSIG(status));
  else printf("status other\n");
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "echo") == 0) {
    for (int i = 2; i < argc; ++i) printf("[%s]\n", argv[i]);
    return 0;
  }
  if (strcmp(mode, "cat") == 0) {
    char buffer[512];
    ssize_t got;
    while ((got = read(0, buffer, sizeof buffer)) > 0)
      if (write(1, buffer, (size_t)got) != got) return 1;
    return 0;
  }
  if (strcmp(mode, "exit") == 0) return argc > 2 ? atoi(argv[2]) : 0;
  if (strcmp(mode, "term") == 0) {
    kill(getpid(), SIGTERM);
    sleep(5);
    return 0;
  }
  if (strcmp(mode, "run") != 0 || argc < 3) return 2;
  FILE* script = fopen(argv[2], "r");
  if (!script) return 3;
  char line[kLine];
  while (fgets(line, sizeof line, script)) run_line(line);
  fclose(script);
  return 0;
}
