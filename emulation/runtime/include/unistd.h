/* unistd.h with the runtime's program break, _exit, the timed waits, access,
   its users, groups and process ids, and the descriptor calls (with tell
   and eof, the runtime's own, and lockf). */
#pragma GCC system_header
#ifndef ZAN_UNISTD_H
#define ZAN_UNISTD_H
#include "zan_sys.h"
#include_next <unistd.h>
/* access over the file's security */
extern int access(const char* path, int mode) ZAN_NOTHROW __asm__("zan_access");
extern int brk(void* address) ZAN_NOTHROW __asm__("zan_brk");
extern void* sbrk(intptr_t increment) ZAN_NOTHROW __asm__("zan_sbrk");
extern void _exit(int status) __asm__("zan__exit") __attribute__((__noreturn__));
extern unsigned int alarm(unsigned int seconds) ZAN_NOTHROW __asm__("zan_alarm");
extern unsigned int sleep(unsigned int seconds) __asm__("zan_sleep");
extern int pause(void) __asm__("zan_pause");
extern int nap(int milliseconds) __asm__("zan_nap");
extern ssize_t read(int fd, void* buffer, size_t count) __asm__("zan_read");
extern ssize_t write(int fd, const void* buffer, size_t count) __asm__("zan_write");
extern int close(int fd) __asm__("zan_close");
extern int dup(int fd) ZAN_NOTHROW __asm__("zan_dup");
extern int dup2(int fd, int target) ZAN_NOTHROW __asm__("zan_dup2");
extern off_t lseek(int fd, off_t offset, int whence) ZAN_NOTHROW __asm__("zan_lseek");
extern int fsync(int fd) __asm__("zan_fsync");
extern off_t tell(int fd) __asm__("zan_tell");
extern int eof(int fd) __asm__("zan_eof");
/* lockf: a region from the current position, over fcntl's record locks. */
#ifndef F_ULOCK
#define F_ULOCK 0
#define F_LOCK 1
#define F_TLOCK 2
#define F_TEST 3
/* Ownership over the file's access list; limits by the runtime's pathconf
   names (every other name of the C library answers -1 and EINVAL). */
extern int chown(const char* path, __uid_t uid, __gid_t gid) ZAN_NOTHROW __asm__("zan_chown");
extern int fchown(int fd, __uid_t uid, __gid_t gid) ZAN_NOTHROW __asm__("zan_fchown");
#include "zan_pathconf.h"
extern long int pathconf(const char* path, int name) ZAN_NOTHROW __asm__("zan_pathconf");
extern long int fpathconf(int fd, int name) ZAN_NOTHROW __asm__("zan_fpathconf");
#endif
extern int lockf(int fd, int command, off_t length) __asm__("zan_lockf");
/* The terminal: a descriptor on it, its name by the caller's process
   group ("/dev/tty/120"), and its process group, which only the caller's
   own pid may become (the caller's whole group moves into it). isatty of a
   descriptor that is not open gives EINVAL. */
extern int isatty(int fd) ZAN_NOTHROW __asm__("zan_isatty");
extern char* ttyname(int fd) ZAN_NOTHROW __asm__("zan_ttyname");
extern __pid_t tcgetpgrp(int fd) ZAN_NOTHROW __asm__("zan_tcgetpgrp");
extern int tcsetpgrp(int fd, __pid_t group) ZAN_NOTHROW __asm__("zan_tcsetpgrp");
/* Users, groups and process ids of the runtime. */
extern __uid_t getuid(void) ZAN_NOTHROW __asm__("zan_getuid");
extern __uid_t geteuid(void) ZAN_NOTHROW __asm__("zan_geteuid");
extern __gid_t getgid(void) ZAN_NOTHROW __asm__("zan_getgid");
extern __gid_t getegid(void) ZAN_NOTHROW __asm__("zan_getegid");
extern int setuid(__uid_t uid) ZAN_NOTHROW __asm__("zan_setuid");
extern int seteuid(__uid_t uid) ZAN_NOTHROW __asm__("zan_seteuid");
extern int setruid(__uid_t uid) ZAN_NOTHROW __asm__("zan_setruid");
extern int setgid(__gid_t gid) ZAN_NOTHROW __asm__("zan_setgid");
extern int setegid(__gid_t gid) ZAN_NOTHROW __asm__("zan_setegid");
extern int setrgid(__gid_t gid) ZAN_NOTHROW __asm__("zan_setrgid");
extern int getgroups(int size, __gid_t list[]) ZAN_NOTHROW __asm__("zan_getgroups");
extern char* getlogin(void) __asm__("zan_getlogin");
extern __pid_t getpid(void) ZAN_NOTHROW __asm__("zan_getpid");
extern __pid_t gettid(void) ZAN_NOTHROW __asm__("zan_gettid");
extern __pid_t getppid(void) ZAN_NOTHROW __asm__("zan_getppid");
extern __pid_t getpgid(__pid_t pid) ZAN_NOTHROW __asm__("zan_getpgid");
extern __pid_t getpgrp(void) ZAN_NOTHROW __asm__("zan_getpgrp");
/* exec: the new image replaces this one in the same process. */
extern int execv(const char* path, char* const argv[]) ZAN_NOTHROW __asm__("zan_execv");
extern int execve(const char* path, char* const argv[], char* const envp[]) ZAN_NOTHROW __asm__("zan_execve");
extern int execvp(const char* file, char* const argv[]) ZAN_NOTHROW __asm__("zan_execvp");
extern int execvpe(const char* file, char* const argv[], char* const envp[]) ZAN_NOTHROW __asm__("zan_execvpe");
extern int execl(const char* path, const char* arg, ...) ZAN_NOTHROW __asm__("zan_execl");
extern int execle(const char* path, const char* arg, ...) ZAN_NOTHROW __asm__("zan_execle");
extern int execlp(const char* file, const char* arg, ...) ZAN_NOTHROW __asm__("zan_execlp");
/* execlpe: execlp with the environment after the arguments' null. */
extern int execlpe(const char* file, const char* arg, ...) ZAN_NOTHROW __asm__("zan_execlpe");
/* vfork: the child runs in the caller's process until it execs (the
   program starts as a child) or calls _exit; vfork then returns in the
   caller with the child's pid. */
#include <setjmp.h>
extern void* ZanVfork(void) ZAN_NOTHROW;
#define vfork() \
  __extension__({ \
    void* __zan_vfork_buffer = ZanVfork(); \
    __zan_vfork_buffer ? (__pid_t)setjmp(*(jmp_buf*)__zan_vfork_buffer) : (__pid_t)-1; \
  })
/* fork: the child continues from the call with a copy of the caller. */
extern __pid_t fork(void) ZAN_NOTHROW __asm__("zan_fork");
/* Process groups of the runtime's process table. */
extern int setpgid(__pid_t pid, __pid_t pgid) ZAN_NOTHROW __asm__("zan_setpgid");
extern int setpgrp(void) ZAN_NOTHROW __asm__("zan_setpgrp");
extern __pid_t setsid(void) ZAN_NOTHROW __asm__("zan_setsid");
/* Pipes: element 0 the read end, element 1 the write end. */
extern int pipe(int fds[2]) ZAN_NOTHROW __asm__("zan_pipe");
/* System values by the runtime's numbers (zan_sysconf.h). confstr: 1 the
   shell and 2 the preprocessor under the directory ZRDIR names. */
#include "zan_sysconf.h"
extern long int sysconf(int name) ZAN_NOTHROW __asm__("zan_sysconf");
extern size_t confstr(int name, char* buf, size_t len) ZAN_NOTHROW __asm__("zan_confstr");
/* Ownership over the file's access list; limits by the runtime's pathconf
   names (every other name of the C library answers -1 and EINVAL). */
extern int chown(const char* path, __uid_t uid, __gid_t gid) ZAN_NOTHROW __asm__("zan_chown");
extern int fchown(int fd, __uid_t uid, __gid_t gid) ZAN_NOTHROW __asm__("zan_fchown");
#include "zan_pathconf.h"
extern long int pathconf(const char* path, int name) ZAN_NOTHROW __asm__("zan_pathconf");
extern long int fpathconf(int fd, int name) ZAN_NOTHROW __asm__("zan_fpathconf");

/* Names: the current directory (getcwd gives the runtime's form,
   "/C=/dir"), links and removal (a file still open elsewhere goes to the
   trash folder of its drive), lengths (chsize is ftruncate). */
extern int chdir(const char* path) ZAN_NOTHROW __asm__("zan_chdir");
extern int fchdir(int fd) ZAN_NOTHROW __asm__("zan_fchdir");
extern char* getcwd(char* buf, size_t size) ZAN_NOTHROW __asm__("zan_getcwd");
extern char* getwd(char* buf) ZAN_NOTHROW __asm__("zan_getwd");
extern int rmdir(const char* path) ZAN_NOTHROW __asm__("zan_rmdir");
extern int link(const char* existing, const char* new_path) ZAN_NOTHROW __asm__("zan_link");
extern int unlink(const char* path) ZAN_NOTHROW __asm__("zan_unlink");
extern int ftruncate(int fd, off_t length) ZAN_NOTHROW __asm__("zan_ftruncate");
extern int truncate(const char* path, off_t length) ZAN_NOTHROW __asm__("zan_truncate");
extern int chsize(int fd, long length) ZAN_NOTHROW __asm__("zan_chsize");
/* The large-file names are the same calls: offsets are 64 bits already. */
#ifdef __USE_LARGEFILE64
extern __off64_t lseek64(int fd, __off64_t offset, int whence) ZAN_NOTHROW __asm__("zan_lseek");
extern int ftruncate64(int fd, __off64_t length) ZAN_NOTHROW __asm__("zan_ftruncate");
extern int truncate64(const char* path, __off64_t length) ZAN_NOTHROW __asm__("zan_truncate");
extern int lockf64(int fd, int command, __off64_t length) __asm__("zan_lockf");
#endif
#if defined __USE_POSIX199309 || defined __USE_UNIX98
extern int fdatasync(int fd) __asm__("zan_fsync");
#endif
/* The runtime keeps no links of its own: lchown is chown. */
#if defined __USE_XOPEN_EXTENDED || defined __USE_XOPEN2K8
extern int lchown(const char* path, __uid_t uid, __gid_t gid) ZAN_NOTHROW __asm__("zan_chown");
#endif
/* Calls over descriptors and processes that the runtime has no such call
   for: the C library's would act on the host's descriptors and processes
   behind the runtime's back, so a program that uses one does not build. */
#if defined __USE_UNIX98 || defined __USE_XOPEN2K8
extern ssize_t pread(int fd, void* buffer, size_t count, __off_t offset) ZAN_NOT_A_CALL(pread, "use lseek and read");
extern ssize_t pwrite(int fd, const void* buffer, size_t count, __off_t offset)
    ZAN_NOT_A_CALL(pwrite, "use lseek and write");
#ifdef __USE_LARGEFILE64
extern ssize_t pread64(int fd, void* buffer, size_t count, __off64_t offset)
    ZAN_NOT_A_CALL(pread64, "use lseek and read");
extern ssize_t pwrite64(int fd, const void* buffer, size_t count, __off64_t offset)
    ZAN_NOT_A_CALL(pwrite64, "use lseek and write");
#endif
#endif
#if defined __USE_MISC || defined __USE_XOPEN_EXTENDED
extern __pid_t getsid(__pid_t pid) ZAN_NOTHROW ZAN_NOT_A_CALL(getsid, "use getpgrp");
#endif
#if defined __USE_MISC || (defined __USE_XOPEN && !defined __USE_XOPEN2K)
extern int daemon(int nochdir, int noclose) ZAN_NOTHROW ZAN_NOT_A_CALL(daemon, "use fork and setsid");
#endif
#ifdef __USE_XOPEN2K8
extern int fexecve(int fd, char* const argv[], char* const envp[]) ZAN_NOTHROW ZAN_NOT_A_CALL(fexecve, "use execve");
#endif
#ifdef __USE_MISC
extern void closefrom(int lowest) ZAN_NOTHROW ZAN_NOT_A_CALL(closefrom, "use close");
#endif
#ifdef __USE_GNU
extern int dup3(int fd, int target, int flags) ZAN_NOTHROW ZAN_NOT_A_CALL(dup3, "use dup2 and fcntl");
extern int pipe2(int fds[2], int flags) ZAN_NOTHROW ZAN_NOT_A_CALL(pipe2, "use pipe and fcntl");
extern int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) ZAN_NOTHROW
    ZAN_NOT_A_CALL(execveat, "use execve");
extern int close_range(unsigned int first, unsigned int last, int flags) ZAN_NOTHROW
    ZAN_NOT_A_CALL(close_range, "use close");
extern __pid_t _Fork(void) ZAN_NOTHROW ZAN_NOT_A_CALL(_Fork, "use fork");
extern int syncfs(int fd) ZAN_NOTHROW ZAN_NOT_A_CALL(syncfs, "use fsync");
#endif
#if defined __USE_POSIX199506 || defined __USE_MISC
extern int ttyname_r(int fd, char* buffer, size_t length) ZAN_NOTHROW ZAN_NOT_A_CALL(ttyname_r, "use ttyname");
#endif
#ifdef __USE_ATFILE
extern int faccessat(int dirfd, const char* path, int mode, int flags) ZAN_NOTHROW
    ZAN_NOT_A_CALL(faccessat, "use access");
extern int fchownat(int dirfd, const char* path, __uid_t uid, __gid_t gid, int flags) ZAN_NOTHROW
    ZAN_NOT_A_CALL(fchownat, "use chown");
extern int linkat(int dirfd, const char* existing, int new_dirfd, const char* new_path, int flags) ZAN_NOTHROW
    ZAN_NOT_A_CALL(linkat, "use link");
extern int unlinkat(int dirfd, const char* path, int flags) ZAN_NOTHROW ZAN_NOT_A_CALL(unlinkat, "use unlink");
extern ssize_t readlinkat(int dirfd, const char* __restrict path, char* __restrict buffer, size_t length) ZAN_NOTHROW
    ZAN_NOT_A_CALL(readlinkat, "use readlink");
extern int symlinkat(const char* target, int dirfd, const char* path) ZAN_NOTHROW
    ZAN_NOT_A_CALL(symlinkat, "use symlink");
#endif
#endif
