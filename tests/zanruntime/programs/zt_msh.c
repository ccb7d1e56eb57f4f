/* A mini shell and its helpers, built over the runtime and natively.
   "zt_msh run SCRIPT" runs each line of the script: words split at blanks,
   '...' literal, "..." with \" and \\, a backslash outside quotes taking the
   next character; "< f", "> f" and ">> f" redirect the command only. Each
   command starts with vfork, dup2 and execvp and is waited for; its status
   is printed. The helpers: echo (each argument between brackets), cat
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

static void run_line(char* line) {
  char* words[kWords];
  char store[kLine * 2];
  int n = split(line, words, store);
  if (n == 0) return;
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
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    printf("wait failed\n");
    return;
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
