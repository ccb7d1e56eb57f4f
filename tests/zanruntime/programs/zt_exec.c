/* Children of a program over the runtime: spawn, wait and waitpid with
   their status words, SIGCHLD, many children at once, exec and process
   groups. The first argument names the scenario; each prints lines that
   the test compares. */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zan.h>

static volatile int reaped = 0;
static volatile int reaped_status = 0;

static void on_child(int s) {
  (void)s;
  int status = 0;
  int pid = wait(&status);
  reaped = pid;
  reaped_status = status;
}

static volatile int terms = 0;
static void on_term(int s) {
  (void)s;
  ++terms;
}

static int spawn_helper(const char* a, const char* b, const char* c) {
  char* argv[] = {(char*)"zt_exec", (char*)a, (char*)b, (char*)c, NULL};
  return ZanForkExecvp("zt_exec", argv);
}

static int status_of(int pid) {
  int status = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  setvbuf(stdout, NULL, _IONBF, 0);
  if (strcmp(mode, "echo") == 0) {
    /* The arguments as received, one per line between brackets. */
    for (int i = 2; i < argc; ++i) printf("[%s]\n", argv[i]);
    return 0;
  }
  if (strcmp(mode, "exit") == 0) return atoi(argv[2]);
  if (strcmp(mode, "term") == 0) {
    kill(getpid(), SIGTERM);
    return 0;
  }
  if (strcmp(mode, "sleep") == 0) {
    sleep((unsigned)atoi(argv[2]));
    return 0;
  }
  if (strcmp(mode, "mark") == 0) {
    const char* mark = getenv("ZT_MARK");
    printf("mark %s\n", mark ? mark : "(none)");
    return 0;
  }
  if (strcmp(mode, "whose") == 0) {
    /* The group and file mask this process started with; with "exec" those
       of the image it is replaced with; with "lead" the group it leads
       then, and a child's. */
    mode_t mask = umask(0);
    umask(mask);
    printf("group %d umask %03o\n", (int)getpgrp(), (unsigned)mask);
    if (argc > 2 && strcmp(argv[2], "exec") == 0) {
      char* args[] = {(char*)"zt_exec", (char*)"whose", NULL};
      execvp("zt_exec", args);
      return 1;
    }
    if (argc > 2 && strcmp(argv[2], "lead") == 0) {
      if (setpgid(0, 0) != 0) return 1;
      printf("group %d umask %03o\n", (int)getpgrp(), (unsigned)mask);
      return status_of(spawn_helper("whose", NULL, NULL));
    }
    return 0;
  }
  if (strcmp(mode, "gated") == 0) {
    /* Once the file argv[2] exists: its own group and mask, then those of
       a child, of a child's new image, and of a child that leads a group
       of its own. */
    umask(027);
    while (access(argv[2], F_OK) != 0) usleep(10000);
    printf("group %d umask 027\n", (int)getpgrp());
    status_of(spawn_helper("whose", NULL, NULL));
    status_of(spawn_helper("whose", "exec", NULL));
    return status_of(spawn_helper("whose", "lead", NULL));
  }
  if (strcmp(mode, "ppid") == 0) {
    printf("ppid %d\n", (int)getppid());
    return 0;
  }
  if (strcmp(mode, "spawn") == 0) {
    char* args[] = {(char*)"zt_exec", (char*)"echo", (char*)"a b", (char*)"", (char*)"q\"x\"", (char*)"back\\",
                    (char*)"dir with blank\\", (char*)"t\tab", (char*)"\\\"", NULL};
    int pid = ZanForkExecvp("zt_exec", args);
    int st = status_of(pid);
    printf("spawned %d status %#x\n", pid > 0, st);
    printf("exit3 %#x\n", status_of(spawn_helper("exit", "3", NULL)));
    printf("term %#x\n", status_of(spawn_helper("term", NULL, NULL)));
    int parent = spawn_helper("ppid", NULL, NULL);
    status_of(parent);
    printf("own %d\n", (int)getpid());
    errno = 0;
    int missing = ZanForkExecvp("zt_no_such_program", args);
    printf("missing %d %d\n", missing, errno == ENOENT);
    /* An interpreter script: its interpreter with its option, the script
       and the remaining arguments; two scripts naming each other stop. */
    char* script_args[] = {(char*)"/script", (char*)"one", (char*)"two words", NULL};
    printf("script %#x\n", status_of(ZanForkExecv("/script", script_args)));
    errno = 0;
    int loop = ZanForkExecv("/loop1", script_args);
    printf("loop %d %d\n", loop, errno == ENOEXEC);
    /* A script of a host shell: the shell opens it by its host path. */
    char* host_args[] = {(char*)"/hostscript", (char*)"one", NULL};
    fflush(stdout);
    printf("host script %#x\n", status_of(ZanForkExecv("/hostscript", host_args)));
    /* A host program that dies of a fault. */
    char* sh_args[] = {(char*)"sh", (char*)"-c", (char*)"kill -SEGV $$", NULL};
    printf("host fault %#x\n", status_of(ZanForkExecvp("sh", sh_args)));
    return 0;
  }
  if (strcmp(mode, "lists") == 0) {
    /* The list forms of spawn under their second names. */
    char* le_env[] = {(char*)"ZT_MARK=le", NULL};
    char* lpe_env[] = {(char*)"ZT_MARK=lpe", (char*)"PATH=/bin", NULL};
    printf("l %#x\n", status_of(_ZanForkExecl("/bin/zt_exec", "zt_exec", "exit", "11", (char*)NULL)));
    printf("lp %#x\n", status_of(_ZanForkExeclp("zt_exec", "zt_exec", "exit", "12", (char*)NULL)));
    printf("le %#x\n", status_of(_ZanForkExecle("/bin/zt_exec", "zt_exec", "mark", (char*)NULL, le_env)));
    printf("lpe %#x\n", status_of(_ZanForkExeclpe("zt_exec", "zt_exec", "mark", (char*)NULL, lpe_env)));
    return 0;
  }
  if (strcmp(mode, "self") == 0) {
    /* A script whose interpreter is /bin/zt_self: run by another program
       it starts; run by zt_self itself it is refused with ENOEXEC. */
    char* args[] = {(char*)"/selfscript", (char*)"one", NULL};
    errno = 0;
    int pid = ZanForkExecv("/selfscript", args);
    if (pid < 0) printf("self %d %d\n", pid, errno == ENOEXEC);
    else printf("other %#x\n", status_of(pid));
    return 0;
  }
  if (strcmp(mode, "hold") == 0) {
    /* A child over the runtime and a host program, both left running. */
    int pid = spawn_helper("sleep", "60", NULL);
    char* sh_args[] = {(char*)"sh", (char*)"-c", (char*)"/bin/sleep 60", NULL};
    int host = ZanForkExecvp("sh", sh_args);
    printf("child %d host %d\n", pid, host);
    status_of(pid);
    status_of(host);
    return 0;
  }
  if (strcmp(mode, "wnohang") == 0) {
    int status = 0;
    errno = 0;
    int r = waitpid(-1, &status, WNOHANG);
    printf("none %d %d\n", r, errno == ECHILD);
    int pid = spawn_helper("sleep", "30", NULL);
    printf("running %d\n", waitpid(-1, &status, WNOHANG));
    errno = 0;
    r = waitpid(0, &status, 0);
    printf("group %d %d\n", r, errno == ENOSYS);
    errno = 0;
    r = waitpid(-5, &status, 0);
    int e1 = errno;
    errno = 0;
    int r2 = waitpid(-1, &status, WUNTRACED);
    int e2 = errno;
    errno = 0;
    int r3 = waitpid(-1, &status, 8);
    int e3 = errno;
    errno = 0;
    int r4 = waitpid(-1, (int*)16, 0);
    int e4 = errno;
    printf("refused %d %d %d %d %d %d %d %d\n", r, e1 == ENOSYS, r2, e2 == ENOSYS, r3, e3 == EINVAL, r4,
           e4 == EFAULT);
    kill(pid, SIGTERM);
    r = waitpid(pid, &status, 0);
    printf("killed %d %#x\n", r == pid, status);
    errno = 0;
    r = wait(&status);
    printf("after %d %d\n", r, errno == ECHILD);
    return 0;
  }
  if (strcmp(mode, "sigchld") == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_child;
    sigaction(SIGCHLD, &sa, NULL);
    int pid = spawn_helper("exit", "7", NULL);
    while (reaped == 0) usleep(10000);
    printf("handler reaped %d %#x\n", reaped == pid, reaped_status);
    return 0;
  }
  if (strcmp(mode, "late") == 0) {
    /* SIGCHLD for a child that ended before its handler was set: a fork
       child, a spawned one and one that exec'd another image. Each ended
       child is seen waiting (up to 10 s), then signal() runs the handler at
       once, and it reaps that child. */
    const char* kinds[] = {"fork", "spawn", "exec"};
    for (int k = 0; k < 3; ++k) {
      int pid;
      if (k == 0) {
        pid = fork();
        if (pid == 0) _exit(4);
      } else if (k == 1) {
        pid = spawn_helper("exit", "5", NULL);
      } else {
        pid = spawn_helper("execexit", "6", NULL);
      }
      int waiting = 0;
      for (int i = 0; i < 500 && !(waiting = ZanIsZombieWaiting()); ++i) nap(20);
      reaped = 0;
      reaped_status = 0;
      signal(SIGCHLD, on_child);
      printf("%s waiting %d handler %d %#x\n", kinds[k], waiting, reaped == pid, reaped_status);
      signal(SIGCHLD, SIG_DFL);
      if (reaped != pid) waitpid(pid, NULL, 0);
    }
    printf("none waiting %d\n", ZanIsZombieWaiting());
    return 0;
  }
  if (strcmp(mode, "execexit") == 0) {
    execl("/bin/zt_exec", "zt_exec", "exit", argv[2], (char*)NULL);
    return 1;
  }
  if (strcmp(mode, "execlpe") == 0) {
    /* execlpe: found on PATH, started with the environment given after
       the arguments' null. */
    char* env[] = {(char*)"ZT_MARK=execlpe", NULL};
    execlpe("zt_exec", "zt_exec", "mark", (char*)NULL, env);
    printf("execlpe failed %d\n", errno);
    return 1;
  }
  if (strcmp(mode, "many") == 0) {
    int n = atoi(argv[2]);
    int sum = 0, reaped_count = 0;
    for (int i = 0; i < n; ++i) {
      char code[8];
      snprintf(code, sizeof code, "%d", i % 50);
      if (spawn_helper("exit", code, NULL) <= 0) return 9;
    }
    for (int i = 0; i < n; ++i) {
      int status = 0;
      if (wait(&status) <= 0) break;
      ++reaped_count;
      sum += WEXITSTATUS(status);
    }
    printf("reaped %d sum %d\n", reaped_count, sum);
    return 0;
  }
  if (strcmp(mode, "exec") == 0) {
    /* Before: a descriptor, SIGINT ignored, an alarm, a child that ends and
       one that runs on. */
    int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int closing = open(argv[2], O_RDONLY);
    fcntl(closing, F_SETFD, FD_CLOEXEC);
    signal(SIGINT, SIG_IGN);
    alarm(100);
    int child = spawn_helper("exit", "5", NULL);
    int sleeper = spawn_helper("sleep", "60", NULL);
    char fd_text[16], pid_text[16], child_text[16], closing_text[16], sleeper_text[16];
    snprintf(sleeper_text, sizeof sleeper_text, "%d", sleeper);
    snprintf(fd_text, sizeof fd_text, "%d", fd);
    snprintf(closing_text, sizeof closing_text, "%d", closing);
    snprintf(pid_text, sizeof pid_text, "%d", (int)getpid());
    snprintf(child_text, sizeof child_text, "%d", child);
    execl("/bin/zt_exec", "zt_exec", "exec2", fd_text, pid_text, child_text, closing_text, sleeper_text,
          (char*)NULL);
    printf("exec failed %d\n", errno);
    return 1;
  }
  if (strcmp(mode, "exec2") == 0) {
    int fd = atoi(argv[2]);
    printf("same pid %d %d\n", atoi(argv[3]) == (int)getpid(), ZanQueryPid() == (int)getpid());
    printf("write %d\n", (int)write(fd, "after exec\n", 11));
    char c;
    errno = 0;
    int r = (int)read(atoi(argv[5]), &c, 1);
    printf("close-on-exec %d %d\n", r, errno == EBADF);
    printf("sigint ignored %d\n", signal(SIGINT, SIG_DFL) == SIG_IGN);
    unsigned left = alarm(0);
    printf("alarm kept %d\n", left > 0 && left <= 100);
    int status = 0;
    r = waitpid(atoi(argv[4]), &status, 0);
    printf("child reaped %d %#x\n", r == atoi(argv[4]), status);
    /* A child still running at the exec: its end is seen here. */
    kill(atoi(argv[6]), SIGTERM);
    r = waitpid(atoi(argv[6]), &status, 0);
    printf("running child reaped %d %#x\n", r == atoi(argv[6]), status);
    return 0;
  }
  if (strcmp(mode, "fifo") == 0) {
    /* A FIFO's reading end passes to a child, which reads a message in
       pieces: the message arrives whole. */
    const char* path = "//./pipe/zt_exec_fifo";
    int w = open(path, O_WRONLY);
    int r = open(path, O_RDONLY);
    if (w < 0 || r < 0) return 3;
    char r_text[16];
    snprintf(r_text, sizeof r_text, "%d", r);
    int pid = spawn_helper("fifochild", r_text, NULL);
    close(r);
    if (write(w, "0123456789", 10) != 10 || write(w, "end", 3) != 3) return 4;
    printf("fifo child %#x\n", status_of(pid));
    return 0;
  }
  if (strcmp(mode, "fifochild") == 0) {
    int fd = atoi(argv[2]);
    char piece[5];
    ssize_t n;
    printf("pieces ");
    while ((n = read(fd, piece, 4)) > 0) {
      piece[n] = 0;
      printf("[%s]", piece);
      if (strcmp(piece, "end") == 0) break;
    }
    printf("\n");
    return n > 0 ? 0 : 1;
  }
  if (strcmp(mode, "chain") == 0) {
    /* Execs itself the given number of times, then tells its pid and waits
       to be ended. */
    int left = atoi(argv[2]);
    if (left > 0) {
      char next[16];
      snprintf(next, sizeof next, "%d", left - 1);
      execl("/bin/zt_exec", "zt_exec", "chain", next, (char*)NULL);
      printf("exec failed %d\n", errno);
      return 1;
    }
    printf("chain %d\n", (int)getpid());
    sleep(60);
    return 0;
  }
  if (strcmp(mode, "vfork") == 0) {
    /* An exec in the child: the caller gets its pid; a second vfork fails;
       the caller's alarm is cancelled for the child and back after it. */
    alarm(100);
    int pid = vfork();
    if (pid == 0) {
      int again = vfork();
      int e = errno;
      printf("second %d %d\n", again, e == EAGAIN);
      printf("child alarm %u\n", alarm(0));
      char* args[] = {(char*)"zt_exec", (char*)"exit", (char*)"4", NULL};
      execvp("zt_exec", args);
      _exit(127);
    }
    unsigned left = alarm(0);
    int status = status_of(pid);
    printf("exec child %d %#x alarm back %d\n", pid > 0, status, left > 0 && left <= 100);
    /* _exit in the child: a pid that gives the value. */
    pid = vfork();
    if (pid == 0) _exit(9);
    status = status_of(pid);
    printf("exit child %d %#x\n", pid > 0, status);
    /* A missing command: 127 from the child's _exit. */
    pid = vfork();
    if (pid == 0) {
      char* args[] = {(char*)"zt_no_such_program", NULL};
      execvp(args[0], args);
      _exit(127);
    }
    status = status_of(pid);
    printf("missing %#x\n", status);
    /* Output redirected in the child only. */
    pid = vfork();
    if (pid == 0) {
      int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      close(fd);
      char* args[] = {(char*)"zt_exec", (char*)"echo", (char*)"redirected", NULL};
      execvp("zt_exec", args);
      _exit(127);
    }
    status = status_of(pid);
    printf("redirect %#x\n", status);
    return 0;
  }
  if (strcmp(mode, "groups") == 0) {
    int r;
    errno = 0;
    r = setpgid(-1, 0);
    printf("esrch %d %d\n", r, errno == ESRCH);
    errno = 0;
    r = setpgid(0, -1);
    printf("einval %d %d\n", r, errno == EINVAL);
    errno = 0;
    r = setpgid(0, 999999);
    printf("eperm %d %d\n", r, errno == EPERM);
    int pid = spawn_helper("sleep", "30", NULL);
    errno = 0;
    r = setpgid(pid, 0);
    printf("eacces %d %d\n", r, errno == EACCES);
    errno = 0;
    r = (int)setsid();
    printf("setsid %d %d\n", r, errno == ENOSYS);
    r = setpgid(0, 0);
    printf("leader %d %d\n", r, (int)getpgrp() == (int)getpid());
    kill(pid, SIGTERM);
    waitpid(pid, NULL, 0);
    /* The group's sleepers end by kill(0, SIGTERM) while the leader's own
       handler runs. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, NULL);
    int a = spawn_helper("sleep", "30", NULL);
    int b = spawn_helper("sleep", "30", NULL);
    r = kill(0, SIGTERM);
    int sa_status = status_of(a), sb_status = status_of(b);
    printf("group kill %d %#x %#x handler %d\n", r, sa_status, sb_status, (int)terms);
    return 0;
  }
  return 2;
}
