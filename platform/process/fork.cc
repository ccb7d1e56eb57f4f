// process_fork: fork(2) with the platform's own state put right in the
// child. The parts that belong to other files (threads, views, remote
// entries) are theirs; this file calls them in order.
#include "platform/process/fork.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/error.h"
#include "platform/process/thread.h"

namespace ostrel {

// thread.cc, section.cc and remote.cc: the locks each takes around the
// copy, and what each puts right in the child.
void thread_records_after_fork();
void section_views_fork_prepare();
void section_views_fork_parent();
void section_views_after_fork();
void remote_entries_fork_prepare();
void remote_entries_fork_parent();
bool remote_entries_after_fork();
void drive_root_fork_prepare();
void drive_root_fork_release();

int process_fork() {
  ForkSettle settle;
  int pid = process_fork(&settle);
  if (pid > 0) process_fork_settle(&settle);
  return pid;
}

void process_fork_settle(ForkSettle* settle) {
  if (settle->fd < 0) return;
  // One byte, or the end of the pipe when the child died first.
  char byte;
  while (read(settle->fd, &byte, 1) < 0 && errno == EINTR) {
  }
  close(settle->fd);
  settle->fd = -1;
}

int process_fork(ForkSettle* settle) {
  settle->fd = -1;
  if (platform_should_fail("process_fork")) return -1;
  // The child writes to the pipe once it holds what it inherited: before
  // that a handle or view the parent closed could take the last hold of its
  // object with it.
  int held[2];
  if (pipe2(held, O_CLOEXEC) != 0) {
    set_last_error_from_errno(errno);
    return -1;
  }
  remote_entries_fork_prepare();
  section_views_fork_prepare();
  drive_root_fork_prepare();
  pid_t pid = fork();
  int error = errno;
  drive_root_fork_release();
  if (pid != 0) {
    section_views_fork_parent();
    remote_entries_fork_parent();
    close(held[1]);
    if (pid < 0) {
      close(held[0]);
      set_last_error_from_errno(error);
      return -1;
    }
    settle->fd = held[0];
    return static_cast<int>(pid);
  }
  close(held[0]);
  process_id_forget();
  thread_records_after_fork();
  section_views_after_fork();
  char byte = 1;
  while (write(held[1], &byte, 1) < 0 && errno == EINTR) {
  }
  close(held[1]);
  // A child without its own listener cannot be signalled: it is a child
  // all the same, and the caller learns of it when it registers its entry.
  remote_entries_after_fork();
  return 0;
}

}  // namespace ostrel
