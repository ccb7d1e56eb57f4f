// UNIX-command compatibility for the native programs: a microsecond sleep,
// a runner for command lines with output and input redirection, and the
// UNIX file commands (cp, ls, mkdir, mv, rm, rmdir, cmd, start, programs of
// the system's bin directory).
//
// No command interpreter is involved: file commands are file-system calls,
// programs start from the bin directory with an argument vector, and every
// path (redirection targets included) is canonicalised and must stay under
// the drive root.
#pragma once

#include <string>

namespace ostrel {

// Sleeps that long, rounded up to whole milliseconds; returns 0.
int usleep(unsigned long microseconds);

// Starts a program of the system's bin directories ("/Velmor/Ostrel/bin",
// "/demo/bin") with the line's words as arguments. One redirection: ">"
// (output and errors replace the file), ">>" (appended to an existing
// file; lost when it does not exist), else "<" (input from an existing
// file). With wait: waits up to 60 s; a program that does not end in time,
// cannot start, or exits with a non-zero status gives -1.
int run_redirected(const char* line, int wait);

// Carries out one UNIX command line; 0 when every step succeeded, else -1.
// directory switch: programs come from "/Velmor/Ostrel/bin", else "/demo/bin".
int run_unix_command(int directory_switch, const char* line);

// Decides whether a command may read or write a path (canonical Linux
// path; a directory stands for everything below it).
using COMPAT_PATH_CHECK = bool (*)(const std::string& path);

// run_unix_command with every path the line reaches put to the check first:
// the sources and targets of cp, mv, rm, mkdir, rmdir and ls, the files a
// pattern or a directory copy reaches, the final target of a copy or move
// into a directory, the redirection file of any command, and the words of
// a started program (cmd, start or a program of the bin directory) that
// may name a file: a word with a slash or backslash, an existing name, the
// value after '=' and what follows a word's option letters. A refused path
// is not touched and a program given one is not started; the result is
// then -1 with errno EACCES (the other paths of the line are carried out
// as usual).
int run_unix_command_checked(int directory_switch, const char* line, COMPAT_PATH_CHECK check);

// Test seam: the wait limit of run_redirected in milliseconds (0 restores
// the 60-second default).
void compat_set_wait_limit(unsigned long milliseconds);

}  // namespace ostrel
