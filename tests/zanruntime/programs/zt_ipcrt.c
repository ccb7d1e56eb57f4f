/* What only the runtime has of its System V IPC: the information calls,
   the identifier and attachment limits of segments, and the check of a
   message before any table is touched. zt_ipcrt COMMAND [PATH]:
     info        the information calls' answers
     shmlimits   shmat of a removed identifier; the 33rd attachment
     msgfault    msgsnd of a message whose last byte cannot be read
     shmgone     a keyed segment attached, removed and detached
     msgmake     a queue of the key of PATH with one message
     ftok PATH OTHER   keys of a missing path, of two names of one file,
                 of two ids */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* cmd = argv[1];
  if (strcmp(cmd, "info") == 0) {
    printf("semmni %d\n", ZanGetSemMni(NULL));
    int r = ZanGetSemMni("qltv");
    printf("lower %d errno %d\n", r, errno);
    printf("named %d msgmni %d\n", ZanGetSemMni("QLTV"), ZanGetMsgMni(NULL));
    struct msqid_ds ds;
    int free_slot = ZanGetMsgMni(NULL) - 1;
    r = ZanGetMsgIdInfo(NULL, free_slot, &ds);
    printf("free slot %d errno %d\n", r, errno);
    struct shmid_ds sds;
    r = ZanGetShmIdInfo("other", 0, &sds);
    printf("shm other %d errno %d\n", r, errno);
  } else if (strcmp(cmd, "shmlimits") == 0) {
    int id = shmget(IPC_PRIVATE, 4096, 0600);
    if (id < 0) return 3;
    if (shmctl(id, IPC_RMID, NULL) != 0) return 4;
    int refused = shmat(id, NULL, 0) == (void*)-1;
    printf("removed %d errno %d\n", refused, errno);
    int other = shmget(IPC_PRIVATE, 4096, 0600);
    if (other < 0) return 5;
    int n = 0;
    while (n < 40 && shmat(other, NULL, 0) != (void*)-1) ++n;
    printf("attached %d errno %d\n", n, errno);
    struct shmid_ds ds;
    if (shmctl(other, IPC_STAT, &ds) != 0) return 6;
    printf("nattch %d\n", (int)ds.shm_nattch);
    if (shmctl(other, IPC_RMID, NULL) != 0) return 7;
  } else if (strcmp(cmd, "msgfault") == 0) {
    long page = sysconf(_SC_PAGESIZE);
    char* two = (char*)mmap(NULL, (size_t)page * 2, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (two == MAP_FAILED || mprotect(two + page, (size_t)page, PROT_NONE) != 0) return 3;
    int id = msgget(IPC_PRIVATE, 0600);
    if (id < 0) return 4;
    /* The type and 15 bytes of text in the page, the 16th beyond it. */
    char* message = two + page - 8 - 15;
    long type = 1;
    memcpy(message, &type, sizeof type);
    int sent = msgsnd(id, message, 16, 0);
    printf("send %d errno %d\n", sent, errno);
    struct msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) != 0) return 5;
    printf("qnum %lu lspid %d\n", (unsigned long)ds.msg_qnum, (int)ds.msg_lspid);
    printf("fits %d\n", msgsnd(id, message, 15, 0));
    msgctl(id, IPC_RMID, NULL);
  } else if (strcmp(cmd, "shmgone") == 0 && argc > 2) {
    int id = shmget(ftok(argv[2], 'G'), 4096, IPC_CREAT | 0600);
    char* p = id < 0 ? (char*)-1 : (char*)shmat(id, NULL, 0);
    if (p == (char*)-1) return 3;
    printf("key %d\n", (int)ftok(argv[2], 'G'));
    fflush(stdout);
    if (shmctl(id, IPC_RMID, NULL) != 0) return 4;
    p[0] = 'x';
    if (shmdt(p) != 0) return 5;
    printf("detached\n");
  } else if (strcmp(cmd, "ftok") == 0 && argc > 3) {
    key_t missing = ftok("/no/such/file", 1);
    printf("missing %d errno %d\n", (int)missing, errno);
    printf("same %d\n", ftok(argv[2], 5) == ftok(argv[3], 5));
    printf("step %d\n", (int)(ftok(argv[2], 2) - ftok(argv[2], 1)));
  } else if (strcmp(cmd, "msgmake") == 0 && argc > 2) {
    int id = msgget(ftok(argv[2], 'M'), IPC_CREAT | 0640);
    struct { long type; char text[8]; } m = {4, "abcdef"};
    if (id < 0 || msgsnd(id, &m, 6, 0) != 0) return 3;
    printf("id %d\n", id);
  } else {
    return 2;
  }
  return 0;
}
