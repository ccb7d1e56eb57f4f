// I/O completion ports: overlapped reads and writes on sockets and files
// whose results are queued on a port that any number of worker threads wait
// on.
//
// Contract (each point is tested in completion_test.cc and
// completion_netns_test.cc):
//  1. An accepted ReadFile/WriteFile queues exactly one completion, whether
//     it finished at once (TRUE) or later (FALSE, last error
//     ERROR_IO_PENDING). A call that fails at once queues none.
//  2. A socket read completes with 1 to n bytes, or 0 at the peer's orderly
//     end; a reset fails with ERROR_NETNAME_DELETED. A file read at or past
//     the end fails at once with ERROR_HANDLE_EOF.
//  3. A write completes only with all its bytes, or fails: never a short
//     success.
//  4. A failed operation makes GetQueuedCompletionStatus return FALSE with
//     its block (and key and count) and the error as the last error; a
//     time-out returns FALSE with no block and WAIT_TIMEOUT.
//  5. closesocket/CloseHandle of an object with operations outstanding fails
//     each of them through the port with ERROR_OPERATION_ABORTED; nothing of
//     the object completes afterwards, and a descriptor number reused after
//     the close never receives the old object's completions.
//  6. shutdown() of a socket completes its outstanding read with 0 bytes.
//  7. Any number of threads wait on one port; the concurrency value is
//     accepted, not enforced (new work wakes a waiting thread only while
//     fewer threads than the process has processors are out with work, and
//     a watch wakes one should those stay away). Every call here honours
//     platform_fail_next.
//
// How it works here: each port owns an epoll set, which the threads
// waiting on the port take turns to wait on. Associating a socket makes it
// non-blocking; it joins the set, edge-triggered, when an operation first
// has to wait. A posted operation runs its system call at once and parks
// only when the call would block; a readiness edge moves the parked
// operation onto the port's ready queue, and the thread that takes it from
// there (inside GetQueuedCompletionStatus) runs the call itself and returns
// the completion, or parks it again. A completion that a thread queues for
// the key of the packet it last took is left for that thread's next wait
// instead of waking another one, and work queued while as many threads are
// out with work as there is work wakes no sleeper; should those threads
// stay away for a few milliseconds, a watch thread wakes one. Regular files cannot be polled: their
// reads and writes run at post time at the block's offset and queue their
// completion at once.
//
// Limits: a socket has at most one read and one write outstanding at a time
// (a second one fails at once with ERROR_INVALID_PARAMETER). An associated
// socket is non-blocking; synchronous sends on it must wait for
// writability themselves. The key is fixed at association. A thread that
// takes a packet is expected to wait on the port again: packets it queues
// for that packet's key meanwhile wait for it (another thread takes them
// should it stay away for a few milliseconds).
#pragma once

#include "platform/base/types.h"
#include "platform/net/winsock.h"

namespace ostrel {

// The overlapped block of one operation. Internal receives the status of the
// completed operation (0 or the Win32 error), InternalHigh its byte count.
// Offset/OffsetHigh give the file position of a file read or write.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

constexpr DWORD ERROR_NETNAME_DELETED = 64;
constexpr DWORD ERROR_OPERATION_ABORTED = 995;
constexpr DWORD ERROR_ABANDONED_WAIT_0 = 735;

// Creates a port (file == INVALID_HANDLE_VALUE, existing == null) or
// associates file with the existing port under key (returns the port). An
// object can be associated once; its association ends when it is closed.
HANDLE CreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD concurrency);
HANDLE CreateIoCompletionPort(SOCKET socket, HANDLE existing, ULONG_PTR key, DWORD concurrency);

// Waits up to milliseconds (INFINITE: no limit) for a completion. TRUE for
// a completed operation or a posted packet; FALSE with *overlapped set for a
// failed operation (last error its error); FALSE with *overlapped null for a
// time-out (WAIT_TIMEOUT) or a port that was closed (ERROR_ABANDONED_WAIT_0).
BOOL GetQueuedCompletionStatus(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD milliseconds);
// Queues a packet with the given values; it comes back as a success.
BOOL PostQueuedCompletionStatus(HANDLE port, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);

// Overlapped reads and writes on an associated socket. TRUE: done at once
// (*done set when given) and its completion queued; FALSE with
// ERROR_IO_PENDING: it completes later; FALSE with another error: failed,
// nothing queued.
BOOL ReadFile(SOCKET socket, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);
BOOL WriteFile(SOCKET socket, const void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped);

// ReadFile/WriteFile of platform/files/file.h with an overlapped block on a file
// handle come here: the transfer runs at the block's offset, and when the
// handle is associated with a port its completion is queued. A read at or
// past the end fails with ERROR_HANDLE_EOF.
BOOL file_overlapped_io(HANDLE file, void* buffer, DWORD size, DWORD* done, OVERLAPPED* overlapped,
                        bool write);

// A synchronous send on an associated (non-blocking) socket, as a blocking
// socket's send gives it: waits for room until all len bytes are sent, the
// connection fails, or milliseconds pass (INFINITE: no limit). Returns len,
// or SOCKET_ERROR with the Winsock error (WSAETIMEDOUT after the time
// limit; bytes sent before a failure stay sent). Not to be mixed with an
// overlapped write outstanding on the same socket.
int completion_send_sync(SOCKET socket, const void* buffer, int len, DWORD milliseconds);

// Called by closesocket before the descriptor is closed: fails the
// socket's outstanding operations with ERROR_OPERATION_ABORTED and ends its
// association. Does nothing for a socket that is not associated. True when
// the descriptor had a live association: it was a socket when it was
// associated and has not been closed since.
bool completion_socket_closing(SOCKET socket);

}  // namespace ostrel
