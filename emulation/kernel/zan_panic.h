// The fatal-error routine: a message box captioned "Zantrix fatal error"
// and/or an error record in the event log, by the panic type, then exit
// code 1.
#pragma once

#include <cstdarg>

namespace ostrel::zan {

constexpr int kPanicMessageBox = 1;   // bit 0
constexpr int kPanicEventLog = 2;     // bit 1
constexpr int kPanicMessageSize = 1024;

// type 0..3; any other value is itself fatal. The source name (at most 80
// characters) is the event source of the error record.
void SetPanicType(int type, const char* source);
[[noreturn]] void panic(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void vpanic(const char* format, va_list args);
// Whether another thread of this process has raised the panic: its end is
// the process's (status 1 with the record), so an exit of this thread waits
// for it rather than ending the process with a status of its own.
bool panic_raised_elsewhere();

}  // namespace ostrel::zan
