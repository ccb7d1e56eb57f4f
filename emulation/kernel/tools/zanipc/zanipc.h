// zanipc, a test tool that attaches like an emulated process: it maps the
// shared section, takes a slot for its own pid (raise value 1), attaches the
// five global critical sections, runs its commands in order and releases
// its slot at the end. Commands and their lines:
//   section       ok SIZE CREATED   (the mapped size; CREATED 1 when this process made it)
//   slot          ok N
//   ptab          ok SLOT:PID ...   (every taken slot)
//   enter NAME    ok                (NAME a section's full name)
//   leave NAME    ok
//   owner NAME    ok PID            (0 when free)
//   sleep S       ok                (after S seconds)
//   register PID  ok                (KernelRegisterProcess for PID, no pipe)
//   child MS1 MS2 ok PID            (a child registered with its tree pipe:
//                                    it closes the pipe after MS1 ms and ends MS2 ms later)
//   closehandle H ok                (ZanCloseHandleInKernel)
//   shutdown      ok                (KernelShutdown)
//   fmap          ok INDEX          (takes an open-file entry for a descriptor)
//   refs INDEX    ok N              (the references of an open-file entry)
//   as UID GID    ok                (ids passed by the message-queue calls below; 0 0 until then)
//   msgget KEY FLAGS          ok ID     (numbers in C syntax)
//   msgsnd ID TYPE TEXT FLAGS ok
//   msgrcv ID TYPE SIZE FLAGS ok TYPE TEXT
//   msgstat ID                ok qnum=N cbytes=N qbytes=N lspid=P lrpid=P mode=OOO
//   msgqbytes ID N            ok        (IPC_SET of the byte limit; owner and mode kept)
//   msgrm ID                  ok
//   msgdump ID                ok FIELD=V ...  (the queue's record, the Msg records in
//                                    use and free map, the text heap's bookkeeping and
//                                    blocks, as stored)
//   semget KEY NSEMS FLAGS    ok ID
//   semop ID OPS              ok        (OPS: NUM:OP:FLAGS,... e.g. 0:+5:0x1000,1:-1:0x800)
//   semctl ID NUM CMD [ARG]   ok RESULT (CMD: GETVAL GETPID GETNCNT GETZCNT SETVAL IPC_RMID,
//                                    and GETALL / SETALL with values joined by commas)
//   semundo                   ok ID:NUM:AOE ...  (this process's undo list)
//   shmmake KEY SIZE          ok ID     (a segment "ZanShmTest"KEY handed to the service)
//   shmattach ID              ok        (its handle back from the service, mapped, counted)
//   shmrm ID                  ok        (removed: freed at its last detach)
//   shmstat ID                ok nattch=N mode=0xM
//   shmset ID MODE NATTCH H   ok        (the record's mode, count and, unless H is 0, its
//                                    service handle written as any program can)
//   shmowner ID UID           ok        (the record's owner written the same way)
//   shmexists KEY             ok 1|0    (whether the segment's section still exists)
//   lock PATH START LEN TYPE WAIT   ok   (TYPE r, w or u (release); WAIT 0 or 1; PATH a
//                                    system path, opened once for the tool's life)
//   mlock PATH START LEN TYPE WAIT  ok   (the same, mandatory: a byte-range lock too)
//   getlk PATH START LEN TYPE       ok TYPE START LEN PID, or ok none (any process's
//                                    first overlapping lock)
//   readfile PATH START LEN         ok N (ReadFile of those bytes through its handle)
//   locks                     ok LIST sleepers=N  (the lock list, sleeper records in use)
//   interrupt PID             ok        (interrupts that zanipc's lock wait)
//   stall         ok                (the next queue operation prints "stalled" before
//                                    it commits and waits to be killed)
// At its end it applies its own semaphore undo list and releases its
// locks, as the runtime's exit does. At start it registers itself with the kernel service (a warning on
// standard error without one) and deregisters at its end.
// Any failure prints "err N" (errno or Win32 error) and the tool goes on.
#pragma once

namespace ostrel::zan {

int zanipc_main(int argc, char** argv);

}  // namespace ostrel::zan
