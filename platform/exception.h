// Exceptions as the platform reports them: host faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP) are taken on an alternate stack and become an
// exception record with the NT code and a context over the interrupted
// registers; RaiseException builds the same record for a software
// exception. One filter per process decides every exception.
#pragma once

#include <cstdint>

#include "platform/types.h"

namespace ostrel {

constexpr DWORD STATUS_DATATYPE_MISALIGNMENT = 0x80000002u;
constexpr DWORD STATUS_BREAKPOINT = 0x80000003u;
constexpr DWORD STATUS_SINGLE_STEP = 0x80000004u;
constexpr DWORD STATUS_ACCESS_VIOLATION = 0xC0000005u;
constexpr DWORD STATUS_IN_PAGE_ERROR = 0xC0000006u;
constexpr DWORD STATUS_ILLEGAL_INSTRUCTION = 0xC000001Du;
constexpr DWORD STATUS_FLOAT_DENORMAL_OPERAND = 0xC000008Du;
constexpr DWORD STATUS_FLOAT_DIVIDE_BY_ZERO = 0xC000008Eu;
constexpr DWORD STATUS_FLOAT_INEXACT_RESULT = 0xC000008Fu;
constexpr DWORD STATUS_FLOAT_INVALID_OPERATION = 0xC0000090u;
constexpr DWORD STATUS_FLOAT_OVERFLOW = 0xC0000091u;
constexpr DWORD STATUS_FLOAT_STACK_CHECK = 0xC0000092u;
constexpr DWORD STATUS_FLOAT_UNDERFLOW = 0xC0000093u;
constexpr DWORD STATUS_INTEGER_DIVIDE_BY_ZERO = 0xC0000094u;
constexpr DWORD STATUS_INTEGER_OVERFLOW = 0xC0000095u;
constexpr DWORD STATUS_PRIVILEGED_INSTRUCTION = 0xC0000096u;

constexpr DWORD EXCEPTION_NONCONTINUABLE = 1;
constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;
constexpr LONG EXCEPTION_CONTINUE_EXECUTION = -1;
constexpr int EXCEPTION_MAXIMUM_PARAMETERS = 15;

struct EXCEPTION_RECORD {
  DWORD ExceptionCode;
  DWORD ExceptionFlags;
  EXCEPTION_RECORD* ExceptionRecord;
  void* ExceptionAddress;
  DWORD NumberParameters;
  uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
};

// The registers of the interrupted thread. Rip and Rsp are copies; a filter
// that changes Rip moves the thread when execution continues. host is the
// host's ucontext of a fault (null for a software exception).
struct CONTEXT {
  uint64_t Rip;
  uint64_t Rsp;
  void* host;
};

struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord;
  CONTEXT* ContextRecord;
};

using EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS* pointers);

// Installs the process's filter and takes the host faults from now on (on
// this thread's alternate stack, and on one of each thread the platform
// starts). Returns the previous filter.
EXCEPTION_FILTER SetExceptionFilter(EXCEPTION_FILTER filter);
// Gives the calling thread an alternate stack for faults (a thread the
// platform did not start; the platform's threads get one at their start).
void exception_thread_init();
// Releases it (the platform's threads at their end).
void exception_thread_end();

// Calls the filter with a record of code, flags and arguments. Continue
// execution returns; continue search (or no filter) ends the process
// through UnhandledExceptionFilter.
void RaiseException(DWORD code, DWORD flags, DWORD argument_count, const uintptr_t* arguments);

// The host's default action for an exception nobody handled: the process
// records the exception code as its exit code and dies by the fault's host
// signal (SIGABRT for a software exception). Does not return.
[[noreturn]] LONG UnhandledExceptionFilter(EXCEPTION_POINTERS* pointers);

// From the process's own maps: TRUE when some byte of the range is not
// readable (writable; for code, the address not executable).
BOOL IsBadReadPtr(const void* address, size_t size);
BOOL IsBadWritePtr(void* address, size_t size);
BOOL IsBadCodePtr(const void* address);
// TRUE when the string at text, up to its NUL or max characters, is not
// wholly readable (a null text included); FALSE for max 0.
BOOL IsBadStringPtrA(const char* text, size_t max);

}  // namespace ostrel
