/* The runtime's own interface for programs built over libzanc (zancc). */
#ifndef ZAN_H
#define ZAN_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version of the start stub and import library that programs link. */
#define ZAN_IMPORT_VERSION "1.60.2100"

/* What a program's start stub hands to ZanPreMain. Pointers have their
   natural width; the size field holds the size of this record. The locations
   of getopt's variables, the time-zone names and matherr are carried for
   programs that keep their own copies; programs here take them from the C
   library, so nothing is copied through them. */
typedef struct ZanStartRecord {
  uint32_t size;
  char*** environ_location;
  int* errno_location;
  char** optarg_location;
  int* opterr_location;
  int* optind_location;
  int* optopt_location;
  char* tzname_standard;
  char* tzname_daylight;
  int32_t default_file_mode;
  int32_t globbing_mode; /* 0..3 */
  int (*main)(int argc, char** argv, char** envp);
  void (*initialiser)(void);
  int (**allocation_failure_handler)(size_t size); /* location of the program's handler variable */
  int (*matherr)(void* exception);
  void (*early_routine)(void);
  void (*exit_routine)(void);
  uint8_t reserved[24];
} ZanStartRecord;

/* A program may define these words; the start stub reads them. */
extern int zan_globbing_mode __attribute__((weak));     /* 0..3, default 0 */
extern int zan_default_file_mode __attribute__((weak)); /* default 64: binary */
/* A program's allocation-failure handler: called with the size asked for;
   non-zero asks malloc to try again. */
extern int (*zan_allocation_failure_handler)(size_t size) __attribute__((weak));

__attribute__((noreturn)) void ZanPreMain(const char* import_version, ZanStartRecord* record);

int ZanConf(int item, ...);
int _ZanConf(int item, ...);
int KernelTest(void);
void DBPrintf(const char* format, ...);
void debug_break(const char* format, ...);
void ZanDumpVmmap(void* process, const char* title);
void _ZanDumpVmmap(void* process, const char* title);
int ZanGetDiagnosticLevel(void);
int ZanIsPipeTypeBugPresent(void);

int ZanWinErrToPosix(unsigned long win32_error);
/* 1 when password is the account's (changing nothing), else 0 with errno. */
int ZanValidatePassword(const char* account_name, const char* password);
void ZanSetErrno(int e);
int ZanQueryErrno(void);
extern const char* const __sys_errlist_dll[];
extern const int __sys_nerr_dll;

int ZanIsProcessExiting(void);
int ZanHasProcessExited(void);
int ZanIsQuickExit(void);

/* The terminal: waiting for the console connection's start-up (1 ready, 0
   when a wait failed), the control-event test, leaving the console, the
   connection's pipe handle (two copies) and the console id. */
int ZanWaitForConsoleInit(void);
int ZanAcceptsControlEvent(int event);
void ZanDetachConsole(void);
uint32_t ZanGetConsolePipeHandle(int which);
void ZanSetConsolePipeHandle(int which, uint32_t value);
int ZanGetConsoleId(void);
void ZanSetConsoleId(int id);
/* The console server's call-back for the interrupt event, and the
   translation routines of the handles the console interface carries. */
uint32_t ZanGetInterruptEventForServer(void* server_process);
void ZanConsoleHandleToXmit(const uint32_t* value, uint32_t** transmitted);
void ZanConsoleHandleFromXmit(const uint32_t* transmitted, uint32_t* value);
void ZanConsoleHandleFreeXmit(uint32_t* transmitted);
void ZanConsoleHandleFreeInst(uint32_t* value);

void* _expand(void* block, size_t size);
size_t _msize(void* block);
void* ZanMalloc(size_t size);
void* ZanCalloc(size_t count, size_t size);
void* ZanRealloc(void* block, size_t size);
void ZanFree(void* block);
char* ZanStrdup(const char* text);
size_t ZanMsize(void* block);
void* ZanProcessMalloc(size_t size);
void* ZanProcessCalloc(size_t count, size_t size);
void* ZanProcessRealloc(void* block, size_t size);
void ZanProcessFree(void* block);

/* Threads, interruptible waits and the process table. Handles are the
   platform's (void*). */
typedef unsigned long (*ZanThreadRoutine)(void* parameter);
void* ZanCreateThread(void* security, size_t stack_size, ZanThreadRoutine routine, void* parameter,
                      unsigned long flags, unsigned long* thread_id);
__attribute__((noreturn)) void ZanExitThread(unsigned long code);
/* Index of the signalled handle, -2 on time-out, -1 with errno (EINTR when a
   handled signal ended the wait). */
int ZanWaitForMultipleHandles(unsigned long timeout, int count, ...);
int ZanWaitForMultipleHandlesArray(unsigned long timeout, int count, void* const* handles);
unsigned long ZanGetPrimaryThreadId(void);
void* ZanGetPrimaryThread(void);
int ZanSafeSuspendThread(void* thread);
/* The runtime's hidden window on a message-loop thread of its own, its
   messages going to procedure (window, message, wparam, lparam); null with
   the thread's error as the last error when it cannot be made. */
typedef long (*ZanWindowProcedure)(void* window, unsigned message, unsigned long wparam, long lparam);
void* ZanCreateHiddenMessageWindow(ZanWindowProcedure procedure);
int ZanSafeTerminateThread(void* thread);
int ZanQueryZRProcesses(void);
int ZanEnumZRProcesses(int* pids, int count);
int ZanRemoteRaise(int s);
const char* ZanGetProcessName(int pid);
int ZanDumpBasicProcessInformation(FILE* stream, int slot, int with_parent);
int ZanDumpProcessTableEntry(FILE* stream, int slot);
void ZanEnumerateGlobalCriticalSections(void);
int ZanFileTimeToUnixTime(const void* file_time, time_t* out);
/* A duration in 100 ns units (a FILETIME) as ticks of 1/60 s. */
long ZanFileTimeToTicks(const void* file_time);
/* An ended child waits to be reaped. */
int ZanIsZombieWaiting(void);
unsigned long ZanRaiseInNewThread(int s);
int ZanSignalDispatcher(void* exception_pointers);
/* The calling thread's signal record (made on first use) and its fields:
   the signal being dispatched on the thread (0 none), the child whose end
   is being signalled, the overlapped record of pipe connects. */
void* ZanGetThreadSignalRecord(void);
void ZanSetCurrentSignal(int s);
void ZanClearCurrentSignal(void);
int ZanQueryCurrentSignal(void);
void ZanSetReapedChild(void* child);
void* ZanQueryReapedChild(void);
void* ZanGetThreadOverlapped(void);

/* Permission bits over access lists. The mode word: the permission bits,
   S_ISGID (0x400, the mandatory-locking mark) and per class delete, change
   permissions and change owner at the place of its read, write and execute
   bits shifted left by 16. Classes: 0 owner, 1 group, 2 others.
   Descriptors are the platform's; the records of ZanSecurityToMode are the
   account table's (84 bytes each; null when not asked for). */
unsigned long ZanModeToAccess(int mode);
int ZanAccessToMode(unsigned long mask, int cls);
int ZanPropagateMode(int mode);
int ZanReadOnlyMode(unsigned long attributes, int mode);
int ZanFindAceIndex(void* acl, void* sid, int kind);
int ZanSecurityToMode(void* caller_sd, void* file_sd, int* mode, void* owner, void* group, void* world);
int ZanGetUmaskValue(void);
void ZanSetUmaskValue(int mask);
int ZanSetCreationMask(int mode);
int ZanBuildDefaultSecurity(int inheritable);
int ZanRefreshDefaultSecurity(void);
/* In the runtime heap; the caller frees it with ZanFree. */
void* ZanGetFileSecurity(const char* win32path);
unsigned long ZanGetFileAttributes(const char* win32path);
int ZanHasMandatoryLockMark(const char* win32path);


/* Path translation. Paths come in any of these forms; the converters return
   1, or 0 with errno (EFAULT, ENOENT for an empty path, ENAMETOOLONG beyond
   256 characters or for an expansion that does not fit, EINVAL). */
enum ZanPathKind {
  ZAN_PATH_DRIVE_SLASHES = 0, /* //d/tmp/x */
  ZAN_PATH_WIN32 = 1,         /* D:\tmp\x, \tmp\x */
  ZAN_PATH_NT_DEVICE = 2,     /* \DosDevices\D:\tmp */
  ZAN_PATH_DRIVE_EQUALS = 3,  /* /d=/tmp/x, the runtime's own form */
  ZAN_PATH_RELATIVE = 4,      /* tmp/x, //host */
  ZAN_PATH_UNC_UNIX = 5,      /* //host/share/x */
  ZAN_PATH_UNC_WIN32 = 6,     /* \\host\share\x */
  ZAN_PATH_UNIX = 7           /* /usr/bin, D:/tmp, D:\tmp/x */
};
int ZanClassifyPath(const char* path, const char** start, int* offset);
int ZanPathToWin32(const char* path, char* out, int full);
int _ZanPathToWin32(const char* path, char* out, int full);
int ZanPathToWin32FS(const char* path, char* out, int full);
int _ZanPathToWin32FS(const char* path, char* out, int full);
int ZanPathToZanc(const char* path, char* out, int full);
int _ZanPathToZanc(const char* path, char* out, int full);
int ZanPathToZR(const char* path, char* out, int full);
int _ZanPathToZR(const char* path, char* out, int full);
/* out holds 256 bytes. */
int ZanPathToNT(const char* path, char* out);
int _ZanPathToNT(const char* path, char* out);
int ZanPathElementToUnix(const char* path, char* out);
int ZanPathElementToWin32(const char* path, char* out);
int ZanGetTrueCasePath(const char* win32path, char* out);
/* One volume of the process's cache. */
typedef struct ZanVolumeInfo {
  char key[3]; /* "D:" */
  char file_system[260];
  char volume_name[260];
  uint32_t max_component_length;
  uint32_t file_system_flags;
  uint32_t serial;
} ZanVolumeInfo;
int ZanGetVolumeInfo(const char* root, ZanVolumeInfo* info);
/* 0 none, 1 FAT, 2 HPFS, 3 NTFS, 4 CDFS. */
int ZanGetFileSystemKind(const char* path);
int ZanHasPathSeparator(const char* path);
int ZanIsRootPath(const char* path);
int ZanIsHiddenName(const char* path);
const char* ZanPathBaseName(const char* path);

/* NT native services. Handles are the platform's (void*). */
typedef struct ZanCountedUnicode {
  uint16_t Length;        /* bytes, without a terminator */
  uint16_t MaximumLength; /* bytes */
  uint16_t* Buffer;
} ZanCountedUnicode;
int ZanAnsiToCountedUnicode(const char* text, ZanCountedUnicode* out);
void ZanSetLastErrorFromNtStatus(uint32_t status);
void* ZanNtOpenPath(const char* path, unsigned long access, unsigned long share, unsigned long options);
/* Both paths in any form; 0, or -1 with errno (17: the new name exists; 90:
   the volume keeps no links; 18: across drives; 1: a link the host does not
   permit; otherwise the refusal's own number). */
int ZanNtCreateHardLink(const char* existing, const char* new_path);
/* In a static buffer; null on failure (events 0x80000BD0 and 0x80000BCF). */
const char* ZanReadProcessImageName(void* process);
uintptr_t ZanGetProcessParametersAddress(void* process);
uint64_t ZanQueryFileIndex(void* handle);
/* out holds at least 32 bytes. */
int ZanQueryObjectTypeName(void* handle, char* out);
int ZanAlertThread(void* thread, unsigned long* resume_count);


/* Descriptors. Each descriptor 0..999 of a process names one entry of the
   system-wide open-file table; entries are 308-byte records (type, slot,
   reference count, handle, end-of-data mark, descriptor flags, status
   flags, path, times, in-use mutex, pending-connect event), copied in and
   out whole by ZanGetFmapEntry and ZanSetFmapEntry. */
#define ZAN_FILE_MAP_SIZE 308
int ZanAllocateFmapEntry(void);
int ZanAllocateMinimumFmapEntry(int minimum);
int ZanAllocateSpecificFmapEntry(int fd);
int ZanLockFmapEntry(int fd);
void ZanUnlockFmapEntry(int fd);
int ZanGetFmapEntry(int fd, int lock, void* entry);
int ZanSetFmapEntry(int fd, const void* entry);
int ZanFreeFmapEntry(int fd);
int ZanFindFmapEntry(int (*predicate)(const void* entry, void* argument), void* argument);
int ZanIsValidHandle(int fd);
void* ZanFdToHandle(int fd);
intptr_t _get_osfhandle(int fd);
int ZanFdToType(int fd);
int ZanFdToFdFlags(int fd);
int ZanFdToFlValues(int fd);
int ZanSetFdFlags(int fd, unsigned flags);
int ZanSetFlValues(int fd, int values);
int ZanHandleToFmIndex(void* handle);
/* fcntl's own work on a descriptor, for a type's fcntl operation that
   handles some commands itself and passes the rest on; the argument is the
   command's int or its record. */
int ZanFcntl(int fd, int command, void* argument);

/* File types. A type's operations (null: the default work on the handle).
   The registration form; the extended form begins with its own size and
   adds the post-exec and the two lock hooks. ioctl gets the two words that
   follow the request: the argument and one more (tcsendbreak's and
   tcdrain's kind of wait). */
typedef struct ZanFileTypeOperations {
  char name[20];
  void* module;
  int (*claim)(const char* path);
  int (*select)(void* wake, int nfds, void* readfds, void* writefds, void* exceptfds, void* timeout);
  int (*open)(const char* path, int flags, int mode);
  int (*close)(int fd);
  int (*read)(int fd, void* buffer, unsigned count);
  int (*peek)(int fd, void* buffer, unsigned count);
  int (*write)(int fd, const void* buffer, unsigned count);
  int (*ioctl)(int fd, int request, void* argument, intptr_t more);
  int (*unlink)(const char* path);
  int (*fcntl)(int fd, int command, void* argument);
  int (*mkdir)(const char* path, int mode);
  int (*rmdir)(const char* path);
  int (*chdir)(const char* path);
  int (*stat)(const char* path, void* status);
  int (*fstat)(int fd, void* status);
  int64_t (*lseek)(int fd, int64_t offset, int whence);
  int (*chmod)(const char* path, int mode);
  int (*chown)(const char* path, int uid, int gid);
  long (*pathconf)(const char* path, int name);
  long (*fpathconf)(int fd, int name);
  void (*prefork)(void);
  void (*postfork)(void);
  void (*prefork_fd)(int fd);
  void (*postfork_fd)(int fd);
  int (*access)(const char* path, int mode);
  int (*is_yours)(void* handle);
  int (*open_from_handle)(int fd, void* handle);
  void (*process_shutdown)(void);
} ZanFileTypeOperations;

typedef struct ZanFileTypeOperationsEx {
  uint32_t size; /* sizeof(ZanFileTypeOperationsEx) */
  char name[20];
  void* module;
  int (*claim)(const char* path);
  int (*select)(void* wake, int nfds, void* readfds, void* writefds, void* exceptfds, void* timeout);
  int (*open)(const char* path, int flags, int mode);
  int (*close)(int fd);
  int (*read)(int fd, void* buffer, unsigned count);
  int (*peek)(int fd, void* buffer, unsigned count);
  int (*write)(int fd, const void* buffer, unsigned count);
  int (*ioctl)(int fd, int request, void* argument, intptr_t more);
  int (*unlink)(const char* path);
  int (*fcntl)(int fd, int command, void* argument);
  int (*mkdir)(const char* path, int mode);
  int (*rmdir)(const char* path);
  int (*chdir)(const char* path);
  int (*stat)(const char* path, void* status);
  int (*fstat)(int fd, void* status);
  int64_t (*lseek)(int fd, int64_t offset, int whence);
  int (*chmod)(const char* path, int mode);
  int (*chown)(const char* path, int uid, int gid);
  long (*pathconf)(const char* path, int name);
  long (*fpathconf)(int fd, int name);
  void (*prefork)(void);
  void (*postfork)(void);
  void (*postexec)(void);
  void (*prefork_fd)(int fd);
  void (*postfork_fd)(int fd);
  int (*access)(const char* path, int mode);
  int (*is_yours)(void* handle);
  int (*open_from_handle)(int fd, void* handle);
  void (*process_shutdown)(void);
  void (*acquire_all)(void);
  void (*release_all)(void);
} ZanFileTypeOperationsEx;

/* The status record of stat and fstat, which a type's stat and fstat
   operations fill: the layout of the runtime's struct stat (sys/stat.h),
   the runtime's field order with the natural widths of x86_64; times in
   seconds since 1970; the words marked unused are not written. */
typedef struct ZanStatRecord {
  uint64_t dev;
  uint64_t ino;
  uint32_t mode;
  uint32_t unused1;
  uint64_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t rdev;
  int64_t size;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  int64_t blksize;
  int64_t blocks;
  uint32_t attributes;
  uint32_t unused2[7];
} ZanStatRecord;

/* File status (stat, fstat, statfs, pathconf and fpathconf are the
   runtime's headers' names for zan_stat ...). ZanFillStat fills a status
   record from an open handle (0, or an error number); the quick calls fill
   part of one without the security work; Zan_faststat's record is five
   64-bit words: size, access, modification and change times, and 1 for a
   path that is not a directory. */
int ZanFillStat(const char* win32path, void* handle, unsigned long attributes, ZanStatRecord* buf);
int ZanCountSubdirectories(const char* win32dir);
long ZanGenericPathconf(const char* path, int name);
typedef struct ZanFastStat {
  int64_t size;
  int64_t atime;
  int64_t mtime;
  int64_t ctime;
  int64_t regular;
  int64_t unused[3];
} ZanFastStat;
int Zan_faststat(const char* path, ZanFastStat* buf);
int _Zan_faststat(const char* path, ZanFastStat* buf);
int ZanStatSt_Mode(const char* path, ZanStatRecord* buf);
int ZanStatSt_Size(const char* path, ZanStatRecord* buf);
/* The volume record of statfs (sys/statfs.h). */
typedef struct ZanStatfsRecord {
  int16_t type;
  int16_t flags;
  int64_t bsize;
  int64_t iosize;
  int64_t blocks;
  int64_t bfree;
  int64_t bavail;
  int64_t files;
  int64_t ffree;
  int32_t fsid[2];
  uint32_t owner;
  int64_t spare[4];
  char fstypename[16];
  char mntonname[90];
  char mntfromname[90];
} ZanStatfsRecord;
/* chmod's rewrite of a file's access list for mode (the mode word): the
   owner, group and world records as ZanSecurityToMode reported them (null:
   the caller's own), the file's path, a descriptor buffer of at least 20
   bytes that receives the new descriptor, and the file's list (null: none);
   1, or 0 with errno. */
int ZanSetFileMode(int mode, void* owner, void* group, void* world, const char* win32path, void* sd, void* dacl);

int ZanRegisterFileType(const void* record, int size, const char* dll_path);
int ZanDeRegisterFileType(int type);
int ZanQueryFileType(int type, ZanFileTypeOperations* out);
int ZanQueryKernelHandleType(void* handle);
int ZanCloseHandle(void* handle, int expected_type);
int ZanIsValidWin32Handle(void* handle);
void VerifyFmapCache(void);
int ZanCreateBlockingSocketEvents(void);
void ZanPulseBlockingSocketEvent(void);
void ZanWaitBlockingSocketEvent(unsigned long milliseconds);
/* The wait of a blocking socket call, in slices: Start notes where the
   call begins; each Wait gives -2 after its time, -1 with EINTR once a
   handled signal came since the start, -3 once the first blocking-socket
   event was pulsed since the start (the second is then set). */
void ZanBlockingSocketStart(unsigned long long points[2]);
int ZanBlockingSocketWait(unsigned long long points[2], unsigned long milliseconds);
/* For add-in types over host descriptors: a handle that owns the
   descriptor (duplicated, inherited and closed as any handle), null on
   failure; and the descriptor of a handle, -1 when it has none. */
void* ZanRegisterDescriptorHandle(int descriptor);
int ZanHandleDescriptor(void* handle);

/* Device files. ZanIsPrinterPath: 1 when a path names a printer (a UNC
   printer name, or a path beginning "/dev/lp"); the printer found for a UNC
   name is remembered for that path on the calling thread until its next
   printer operation. ZanFindPrinter (a printer's name, '/' taken as '\')
   and ZanFirstPrinter remember a printer the same way: 1, or 0 with errno.
   ZanPrintSpoolFile sends a file (from its start) raw to a printer as one
   job, ending it with a form feed unless it is empty or ends with one: 1,
   or 0 with errno. ZanIsComPortName: 1 for "/dev/com/" followed by a port
   number of 1 or more. */
int ZanIsPrinterPath(const char* path);
int ZanFindPrinter(const char* name);
int ZanFirstPrinter(void);
int ZanPrintSpoolFile(const char* printer, void* file);
int ZanIsComPortName(const char* path);

/* select over every file type. Descriptor sets are 256 bits (eight 32-bit
   words, descriptor d at bit d % 32 of word d / 32); the time-out is the
   C library's struct timeval. A type's select operation (the record's
   select) is called by the type's select thread with the slot semaphore,
   nfds, the three sets (null when not wanted) and a null time-out: it
   looks only at its own descriptors, leaves only the ready ones in the
   sets and returns their number; when the semaphore ends its wait it sets
   the slot's wait flag to 1 and returns -2 with EINTR. poll reaches every
   descriptor a process can have, so the operation may be given nfds up to
   ZAN_DESCRIPTOR_LIMIT, with sets of that many bits. */
#define ZAN_DESCRIPTOR_LIMIT 1000
typedef int (*ZanSelectFunction)(void* wake, int nfds, void* readfds, void* writefds, void* exceptfds,
                                 void* timeout);
typedef struct ZanTimeval {
  long tv_sec;
  long tv_usec;
} ZanTimeval;
int zan_select(int nfds, void* readfds, void* writefds, void* exceptfds, const ZanTimeval* timeout);
int* ZanGetSelectWaitFlag(int type);
void* ZanGetSelectSemaphore(int type);
unsigned long ZanGetSelectThreadId(int type);
/* For a type's select operation over host descriptors: waits until one of
   fds is ready as wanted[i] (1 readable, 4 writable; ready[i] gets 1, 4, 8
   error, 16 hang-up), the semaphore is signalled (its count taken) or the
   time passes. 1 ready, 0 semaphore, -2 time-out, -1 with errno. */
int ZanWaitForDescriptorsOrSemaphore(void* semaphore, int count, const int* fds, const unsigned* wanted,
                                      unsigned* ready, unsigned long milliseconds);

/* Opening, duplicating and handing on descriptors. */
int ZanCopyFd(int from, int to);
int ZanSetFdHandle(int fd, void* handle, const char* path);
int _open_osfhandle(intptr_t handle, int flags, const char* path);
int ZanDupProcessFd(int source_pid, int fd, int target_pid);
int _ZanDupProcessFd(int source_pid, int fd, int target_pid);

/* Transfers. */
int ZanReadFile(int fd, void* buffer, unsigned count);
int ZanWriteFile(int fd, const void* buffer, unsigned count);
int ZanBlockForInput(const void* entry);
int ZanFsync(int fd);
void ZanSetDefaultFileMode(int mode, int apply);
int ZanQueryDefaultFileMode(void);

/* The standard library's low-level entries, with its own open flags (0x8
   append, 0x100 create, 0x200 truncate, 0x400 exclusive, 0x4000 text,
   0x8000 binary, 0x40 temporary, 0x80 no inheritance); a file created
   through them is 0666, or 0444 when the permission lacks 0x80. */
int _open(const char* path, int flags, ...);
int _sopen(const char* path, int flags, int share, ...);
int _close(int fd);
long _read(int fd, void* buffer, unsigned count);
long _write(int fd, const void* buffer, unsigned count);
long _tell(int fd);
long _lseek(int fd, long offset, int whence);
int _eof(int fd);

/* Spawn: starts a program as a child and returns its pid (-1 with errno);
   the list forms end their arguments with a null, the e forms take the
   environment after it (or as the last argument). */
int ZanForkExecl(const char* path, const char* arg, ...);
int ZanForkExecle(const char* path, const char* arg, ...);
int ZanForkExeclp(const char* file, const char* arg, ...);
int ZanForkExeclpe(const char* file, const char* arg, ...);
int ZanForkExecv(const char* path, char* const* argv);
int ZanForkExecve(const char* path, char* const* argv, char* const* envp);
int ZanForkExecvp(const char* file, char* const* argv);
int ZanForkExecvpe(const char* file, char* const* argv, char* const* envp);
int _ZanForkExecv(const char* path, char* const* argv);
int _ZanForkExecve(const char* path, char* const* argv, char* const* envp);
int _ZanForkExecvp(const char* file, char* const* argv);
int _ZanForkExecvpe(const char* file, char* const* argv, char* const* envp);
int _ZanForkExecl(const char* path, const char* arg, ...);
int _ZanForkExecle(const char* path, const char* arg, ...);
int _ZanForkExeclp(const char* file, const char* arg, ...);
int _ZanForkExeclpe(const char* file, const char* arg, ...);
/* The engine under exec and spawn (mode bits: 0x1 list, 0x2 list with
   environment, 0x4 list with path search, 0x8 vector, 0x10 vector with
   environment, 0x20 vector with path search, 0x100 spawn). */
int ZanExecEngine(int mode, const char* path, const char* command_line, char* const* envp);
/* The command line of an argument vector (in the runtime heap, ZanFree). */
char* ZanBuildCommandLine(const char* const* argv);
/* Path lists between the UNIX form (':' or ';' between elements) and the
   Win32 form (';'); 1 success, 0 with errno. */
int ZanPathListToWin32(const char* list, char* out);
int ZanPathListToUnix(const char* list, char* out);
/* The environment: a variable as the process environment keeps it (what
   native children read), and getenv that falls back to a match without
   regard to case. Both null with EINVAL when it is not set. */
char* ZanWIN32getenv(const char* name);
char* Zanigetenv(const char* name);
/* Children: the start pid (the same before and after exec), whether this
   process is a fork child or an exec image. */
int ZanQueryPid(void);
int ZanIsForkedChild(void);
int ZanIsExecedChild(void);
/* fork: the set-up delay (how long the parent waits for its child to be
   ready, default 60000 ms) and the clean-up delay (5000 ms); 0 leaves a
   value as it is. */
void ZanSetForkDelays(unsigned long setup, unsigned long cleanup);
/* Tests only: a fork child waits this long before it reports ready. */
void ZanSetForkChildTestDelay(unsigned milliseconds);
/* Tests only: the next fork registers its child with the kernel service
   only once it has read a byte from descriptor fd. */
void ZanSetForkRegistrationGate(int fd);
/* The application heap's ranges are the process copy's: 1. */
int ZanCommitAppHeap(void);
/* Resumes a thread until its previous suspend count is below 2 (with alert,
   as an alerting resume); 0 when a resume fails. */
int ZanResumeThreadFully(void* thread, int alert);

/* The trash: a file that unlink cannot remove while another process holds
   it moves into "X:\ZanTrash" of its drive, under a name made by
   ZanMakeUniqueName ("PREFIXcccccc.ppp": a counter starting at a random
   value and the pid, reserved by an exclusive create; with may_create a
   missing directory is made, with the attributes, in place of the file).
   Both give 1, or 0 on failure. */
int ZanMoveToTrash(const char* win32path);
int ZanMakeUniqueName(const char* directory, const char* prefix, char* out, int may_create,
                      unsigned long attributes);

/* The standard-library bracket. */
void ZanLockCRuntime(void);
void ZanUnlockCRuntime(void);
void ZanEnterCRuntime(void);
void ZanLeaveCRuntime(int failed);

#ifdef __cplusplus
}
#endif

#endif
