// Full 32-bit exit codes. The Linux status of a process holds only the low
// 8 bits of its code, so ExitProcess, TerminateProcess and the default end
// of an exception record the whole code, keyed by pid and start time, in a
// root-only directory under the drive root; GetExitCodeProcess reads it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace ostrel {

// Called with the pid of the process whose code is about to be recorded,
// before the record is written: a runtime that tells its children's
// watchers which ends have no record clears that mark here. One hook per
// process (null: none); it may run on a thread that is ending the process.
void exit_code_set_record_hook(void (*hook)(int pid));
// Records the calling process's code.
void exit_code_record(DWORD code);
// Records the code of another process (TerminateProcess).
void exit_code_record_for(int pid, uint64_t start_time, DWORD code);
// The recorded code of the process pid that started at start_time. absent,
// when given, tells that there is no record (as against one that could not
// be read).
bool exit_code_lookup(int pid, uint64_t start_time, DWORD* code, bool* absent = nullptr);
// Removes the record (when the last handle of a reaped child closes).
void exit_code_forget(int pid, uint64_t start_time);
// The root-only directory of the platform's per-process run files
// ("<root>/run/ostrel/<name>"), created when missing; "" when it cannot be
// made or is not private to root. Looked at afresh; the answer is kept
// (per thread and drive root) for private_run_directory_kept, which gives
// it without looking again: a caller of that whose use of the directory
// fails asks private_run_directory.
std::string private_run_directory(const char* name);
std::string private_run_directory_kept(const char* name);

}  // namespace ostrel
