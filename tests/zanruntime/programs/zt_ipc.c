/* System V IPC between programs, the same source over the runtime and
   natively: zt_ipc COMMAND PATH, the key made by ftok of PATH. Each line
   names errors by their symbol, so both builds print the same lines.
     msgsend            a queue, sent types 7, 3, 5 and 3
     msgrecv            received by type -5, 7 and 0; an empty type without
                        waiting; a short buffer; the cut text; the count left
     msgwait            a receiver that waits for any message
     msgpost / msgrm    one message of type 1 / the queue removed
     semmake            a set of two: SETVAL, GETVAL, GETALL, a decrement
                        without waiting
     semundo            +2 on semaphore 0 with SEM_UNDO, then exits
     semget0            the value of semaphore 0 and the waiters on 1
     semwait / sempost  -1 / +1 on semaphore 1
     semrm              the set removed
     shmmake [MODE]     a segment of 4096 bytes (MODE in octal, by default
                        0600) with a text in it, then exits
     shmpeek [w]        attaches by key, read-only (for writing with "w"),
                        and reads
     shmread            attaches by key and reads; counts; the sizes; removal
                        and a new segment of the key beside the old view
     shmhold            attaches and waits to be ended
     shmstat            the count of attachments
     shmrm              the segment removed
     shmid              the segment's identifier, the caller's uid and the key
     shmtext            attaches read-only and prints the text
     shmgive USER       IPC_SET: the segment now USER's, mode 0600
     shmfork            attaches the segment and forks: the child prints
                        and writes into it, the parent reaps it and reads
     interrupted        a wait for a message and one for a semaphore, each
                        ended by a handled SIGALRM
     dropped USER       as USER (setuid first): a read of the queue, of
                        the set and an attachment of the segment
     none               uses no IPC at all
     semhold            +2 on semaphore 0 with SEM_UNDO, then waits to be
                        ended
     semexec [PATH]     +2 on semaphore 0 with SEM_UNDO, then replaced by
                        "zt_ipc none" (PATH, by default /bin/zt_ipc)
     semfork            a child that is the first to use semaphores raises
                        semaphore 0 by 2 with SEM_UNDO and ends; the parent
                        then reads the value
     semthreads         two threads each raise semaphore 0 by 1 with
                        SEM_UNDO, both first at once */
#include <errno.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

union semun {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

struct message {
  long type;
  char text[32];
};

static const char* name_of(int e) {
  switch (e) {
    case ENOMSG: return "ENOMSG";
    case E2BIG: return "E2BIG";
    case EIDRM: return "EIDRM";
    case EINVAL: return "EINVAL";
    case EAGAIN: return "EAGAIN";
    case EACCES: return "EACCES";
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case EFAULT: return "EFAULT";
    case EPERM: return "EPERM";
    case EINTR: return "EINTR";
    default: {
      static char text[24];
      snprintf(text, sizeof text, "errno-%d", e);
      return text;
    }
  }
}

static void line(const char* text) {
  printf("%s\n", text);
  fflush(stdout);
}

static int failed(const char* what) {
  printf("%s %s\n", what, name_of(errno));
  fflush(stdout);
  return 1;
}

static void receive(int id, size_t size, long type, int flags) {
  struct message m;
  memset(&m, 0, sizeof m);
  ssize_t n = msgrcv(id, &m, size, type, flags);
  if (n < 0) {
    printf("recv %ld %s\n", type, name_of(errno));
  } else {
    printf("recv %ld type %ld %.*s\n", type, m.type, (int)n, m.text);
  }
  fflush(stdout);
}

static void queue_count(int id) {
  struct msqid_ds ds;
  if (msgctl(id, IPC_STAT, &ds) != 0) {
    failed("stat");
    return;
  }
  printf("left %lu bytes %lu\n", (unsigned long)ds.msg_qnum, (unsigned long)ds.msg_cbytes);
  fflush(stdout);
}

static int send_text(int id, long type, const char* text) {
  struct message m;
  memset(&m, 0, sizeof m);
  m.type = type;
  snprintf(m.text, sizeof m.text, "%s", text);
  return msgsnd(id, &m, strlen(text), 0);
}

static volatile sig_atomic_t alarms = 0;
static void on_alarm(int s) {
  (void)s;
  ++alarms;
}

static int sem_value(int id, int num) { return semctl(id, num, GETVAL); }

static int sem_step(int id, int num, int op, int flags) {
  struct sembuf b;
  b.sem_num = (unsigned short)num;
  b.sem_op = (short)op;
  b.sem_flg = (short)flags;
  return semop(id, &b, 1);
}

// Both threads start their first semaphore call together.
static pthread_barrier_t g_start;
static int g_key;
static void* raise_one(void* unused) {
  (void)unused;
  pthread_barrier_wait(&g_start);
  int id = semget(g_key, 0, 0);
  return (void*)(long)(id < 0 ? -1 : sem_step(id, 0, 1, SEM_UNDO));
}

static unsigned long attachments(int id) {
  struct shmid_ds ds;
  if (shmctl(id, IPC_STAT, &ds) != 0) return 999;
  return (unsigned long)ds.shm_nattch;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* cmd = argv[1];
  key_t key = ftok(argv[2], 'I');
  if (key == -1) return failed("ftok");

  if (strcmp(cmd, "msgsend") == 0) {
    int id = msgget(key, IPC_CREAT | 0600);
    if (id < 0) return failed("msgget");
    if (send_text(id, 7, "seven") || send_text(id, 3, "three-a") || send_text(id, 5, "five") ||
        send_text(id, 3, "three-b"))
      return failed("msgsnd");
    line("sent 4");
  } else if (strcmp(cmd, "msgrecv") == 0) {
    int id = msgget(key, 0);
    if (id < 0) return failed("msgget");
    receive(id, 32, -5, 0);
    receive(id, 32, 7, 0);
    receive(id, 32, 0, 0);
    receive(id, 32, 9, IPC_NOWAIT);
    receive(id, 3, 3, 0);
    queue_count(id);
    receive(id, 3, 3, MSG_NOERROR);
    queue_count(id);
  } else if (strcmp(cmd, "msgwait") == 0) {
    int id = msgget(key, IPC_CREAT | 0600);
    if (id < 0) return failed("msgget");
    line("waiting");
    receive(id, 32, 0, 0);
  } else if (strcmp(cmd, "msgpost") == 0) {
    int id = msgget(key, 0);
    if (id < 0 || send_text(id, 1, "wake")) return failed("msgpost");
    line("posted");
  } else if (strcmp(cmd, "msgrm") == 0) {
    int id = msgget(key, 0);
    if (id < 0 || msgctl(id, IPC_RMID, NULL) != 0) return failed("msgrm");
    line("removed");
  } else if (strcmp(cmd, "semmake") == 0) {
    int id = semget(key, 2, IPC_CREAT | 0600);
    if (id < 0) return failed("semget");
    union semun a;
    a.val = 3;
    if (semctl(id, 0, SETVAL, a) != 0) return failed("setval");
    printf("getval %d\n", sem_value(id, 0));
    unsigned short all[2] = {9, 9};
    a.array = all;
    if (semctl(id, 0, GETALL, a) != 0) return failed("getall");
    printf("getall %d %d\n", all[0], all[1]);
    if (sem_step(id, 1, -1, IPC_NOWAIT) == 0) line("nowait took");
    else printf("nowait %s\n", name_of(errno));
    fflush(stdout);
  } else if (strcmp(cmd, "semundo") == 0) {
    int id = semget(key, 0, 0);
    if (id < 0 || sem_step(id, 0, 2, SEM_UNDO) != 0) return failed("semundo");
    printf("raised %d\n", sem_value(id, 0));
    fflush(stdout);
  } else if (strcmp(cmd, "semget0") == 0) {
    int id = semget(key, 0, 0);
    if (id < 0) return failed("semget");
    printf("value %d waiting %d\n", sem_value(id, 0), semctl(id, 1, GETNCNT));
    fflush(stdout);
  } else if (strcmp(cmd, "semwait") == 0 || strcmp(cmd, "sempost") == 0) {
    int id = semget(key, 0, 0);
    if (id < 0) return failed("semget");
    int wait = strcmp(cmd, "semwait") == 0;
    if (wait) line("waiting");
    if (sem_step(id, 1, wait ? -1 : 1, 0) != 0) return failed(cmd);
    line(wait ? "woke" : "posted");
  } else if (strcmp(cmd, "semrm") == 0) {
    int id = semget(key, 0, 0);
    if (id < 0 || semctl(id, 0, IPC_RMID) != 0) return failed("semrm");
    line("removed");
  } else if (strcmp(cmd, "shmmake") == 0) {
    int mode = argc > 3 ? (int)strtol(argv[3], NULL, 8) : 0600;
    int id = shmget(key, 4096, IPC_CREAT | mode);
    if (id < 0) return failed("shmget");
    char* p = (char*)shmat(id, NULL, 0);
    if (p == (char*)-1) return failed("shmat");
    strcpy(p, "kept after its maker");
    line("made");
  } else if (strcmp(cmd, "shmpeek") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    int writing = argc > 3 && strcmp(argv[3], "w") == 0;
    const char* p = (const char*)shmat(id, NULL, writing ? 0 : SHM_RDONLY);
    if (p == (const char*)-1) return failed("shmat");
    printf("read %s\n", p);
    fflush(stdout);
  } else if (strcmp(cmd, "shmread") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    const char* p = (const char*)shmat(id, NULL, SHM_RDONLY);
    if (p == (const char*)-1) return failed("shmat");
    printf("read %s attached %lu\n", p, attachments(id));
    if (shmget(key, 8192, 0) < 0) printf("larger %s\n", name_of(errno));
    printf("size0 same %d\n", shmget(key, 0, 0) == id);
    if (shmget(ftok(argv[2], 'J'), 0, IPC_CREAT | 0600) < 0) printf("create0 %s\n", name_of(errno));
    if (shmctl(id, IPC_RMID, NULL) != 0) return failed("rmid");
    int fresh = shmget(key, 4096, IPC_CREAT | 0600);
    if (fresh < 0) return failed("again");
    char* q = (char*)shmat(fresh, NULL, 0);
    if (q == (char*)-1) return failed("shmat new");
    printf("new differs %d empty %d old %s\n", fresh != id, q[0] == 0, p);
    strcpy(q, "new");
    printf("old kept %s\n", p);
    if (shmdt(p) != 0 || shmdt(q) != 0) return failed("shmdt");
    if (shmdt(q) != 0) printf("shmdt again %s\n", name_of(errno));
    if (shmctl(fresh, IPC_RMID, NULL) != 0) return failed("rmid new");
    line("done");
  } else if (strcmp(cmd, "shmhold") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    if (shmat(id, NULL, 0) == (void*)-1) return failed("shmat");
    line("attached");
    for (int i = 0; i < 600; ++i) sleep(1);
  } else if (strcmp(cmd, "shmstat") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    printf("attached %lu\n", attachments(id));
    fflush(stdout);
  } else if (strcmp(cmd, "interrupted") == 0) {
    struct sigaction a;
    memset(&a, 0, sizeof a);
    a.sa_handler = on_alarm;
    sigemptyset(&a.sa_mask);
    if (sigaction(SIGALRM, &a, NULL) != 0) return failed("sigaction");
    int queue = msgget(key, IPC_CREAT | 0600), set = semget(key, 1, IPC_CREAT | 0600);
    if (queue < 0 || set < 0) return failed("get");
    alarm(1);
    receive(queue, 32, 0, 0);
    alarm(1);
    if (sem_step(set, 0, -1, 0) != 0) printf("semop %s\n", name_of(errno));
    printf("alarms %d waiting %d\n", (int)alarms, semctl(set, 0, GETNCNT));
    fflush(stdout);
    msgctl(queue, IPC_RMID, NULL);
    semctl(set, 0, IPC_RMID);
  } else if (strcmp(cmd, "dropped") == 0 && argc > 3) {
    int queue = msgget(key, 0), set = semget(key, 0, 0), segment = shmget(key, 0, 0);
    if (queue < 0 || set < 0 || segment < 0) return failed("get");
    struct passwd* pw = getpwnam(argv[3]);
    if (!pw || setuid(pw->pw_uid) != 0) return failed("setuid");
    struct message m;
    if (msgrcv(queue, &m, sizeof m.text, 0, IPC_NOWAIT) < 0) printf("msgrcv %s\n", name_of(errno));
    if (semctl(set, 0, GETVAL) < 0) printf("getval %s\n", name_of(errno));
    if (shmat(segment, NULL, 0) == (void*)-1) printf("shmat %s\n", name_of(errno));
    fflush(stdout);
  } else if (strcmp(cmd, "none") == 0) {
    line("none");
  } else if (strcmp(cmd, "semhold") == 0 || strcmp(cmd, "semexec") == 0) {
    int id = semget(key, 0, 0);
    if (id < 0 || sem_step(id, 0, 2, SEM_UNDO) != 0) return failed(cmd);
    printf("raised %d\n", sem_value(id, 0));
    fflush(stdout);
    if (strcmp(cmd, "semexec") == 0) {
      execl(argc > 3 ? argv[3] : "/bin/zt_ipc", "zt_ipc", "none", argv[2], (char*)NULL);
      return failed("execl");
    }
    for (int i = 0; i < 600; ++i) sleep(1);
  } else if (strcmp(cmd, "semfork") == 0) {
    pid_t child = fork();
    if (child < 0) return failed("fork");
    if (child == 0) {
      int id = semget(key, 0, 0);
      if (id < 0 || sem_step(id, 0, 2, SEM_UNDO) != 0) _exit(3);
      printf("child raised %d\n", sem_value(id, 0));
      fflush(stdout);
      _exit(0);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return failed("waitpid");
    int id = semget(key, 0, 0);
    if (id < 0) return failed("semget");
    printf("child status %d value %d\n", status, sem_value(id, 0));
    fflush(stdout);
  } else if (strcmp(cmd, "semthreads") == 0) {
    g_key = key;
    pthread_t t[2];
    pthread_barrier_init(&g_start, NULL, 2);
    for (int i = 0; i < 2; ++i)
      if (pthread_create(&t[i], NULL, raise_one, NULL) != 0) return failed("pthread_create");
    long r[2];
    for (int i = 0; i < 2; ++i) {
      void* v = NULL;
      pthread_join(t[i], &v);
      r[i] = (long)v;
    }
    int id = semget(key, 0, 0);
    printf("threads %ld %ld value %d\n", r[0], r[1], id < 0 ? -1 : sem_value(id, 0));
    fflush(stdout);
  } else if (strcmp(cmd, "shmid") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    printf("id %d uid %u key %d\n", id, (unsigned)getuid(), (int)key);
    fflush(stdout);
  } else if (strcmp(cmd, "shmtext") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    const char* p = (const char*)shmat(id, NULL, SHM_RDONLY);
    if (p == (const char*)-1) return failed("shmat");
    printf("text %s\n", p);
    fflush(stdout);
  } else if (strcmp(cmd, "shmgive") == 0 && argc > 3) {
    struct passwd* pw = getpwnam(argv[3]);
    if (!pw) return failed("getpwnam");
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    struct shmid_ds ds;
    memset(&ds, 0, sizeof ds);
    ds.shm_perm.uid = pw->pw_uid;
    ds.shm_perm.gid = pw->pw_gid;
    ds.shm_perm.mode = 0600;
    if (shmctl(id, IPC_SET, &ds) != 0) return failed("shmgive");
    line("given");
  } else if (strcmp(cmd, "shmfork") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0) return failed("shmget");
    char* p = (char*)shmat(id, NULL, 0);
    if (p == (char*)-1) return failed("shmat");
    pid_t child = fork();
    if (child < 0) return failed("fork");
    if (child == 0) {
      line("child");
      strcpy(p, "written by the child");
      _exit(0);
    }
    int status = -1;
    if (waitpid(child, &status, 0) != child) return failed("waitpid");
    printf("child status %d text %s\n", status, p);
    fflush(stdout);
  } else if (strcmp(cmd, "shmrm") == 0) {
    int id = shmget(key, 0, 0);
    if (id < 0 || shmctl(id, IPC_RMID, NULL) != 0) return failed("shmrm");
    line("removed");
  } else {
    return 2;
  }
  return 0;
}
