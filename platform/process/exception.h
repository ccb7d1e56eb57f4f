// Exceptions as the platform reports them: host faults (SIGSEGV, SIGBUS,
// SIGFPE, SIGILL, SIGTRAP) are taken on an alternate stack and become an
// exception record with the NT code and a context over the interrupted
// registers; RaiseException builds the same record for a software
// exception. One filter per process decides every exception.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/types.h"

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

// What GetThreadContext and SetThreadContext (thread.h) read and write.
constexpr DWORD CONTEXT_AMD64 = 0x00100000u;
constexpr DWORD CONTEXT_CONTROL = CONTEXT_AMD64 | 0x1u;          // Rip, Rsp, Rbp, EFlags
constexpr DWORD CONTEXT_INTEGER = CONTEXT_AMD64 | 0x2u;          // the other general registers
constexpr DWORD CONTEXT_FLOATING_POINT = CONTEXT_AMD64 | 0x8u;   // FltSave
constexpr DWORD CONTEXT_DEBUG_REGISTERS = CONTEXT_AMD64 | 0x10u; // none reachable: read as 0
constexpr DWORD CONTEXT_FULL = CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_FLOATING_POINT;
constexpr DWORD CONTEXT_ALL = CONTEXT_FULL | CONTEXT_DEBUG_REGISTERS;

// The registers of the interrupted thread. Rip and Rsp are copies; a filter
// that changes Rip moves the thread when execution continues (a software
// exception then continues with a call of Rip, which must not return). host
// is the host's ucontext of a fault (null for a software exception). The
// fields after host are those of a thread's context (GetThreadContext).
struct CONTEXT {
  uint64_t Rip;
  uint64_t Rsp;
  void* host;
  DWORD ContextFlags;
  DWORD EFlags;
  uint64_t Rax, Rbx, Rcx, Rdx, Rsi, Rdi, Rbp;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  alignas(16) uint8_t FltSave[512];  // the x87 and SSE state, as FXSAVE lays it out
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
// The size of a thread's alternate stack.
size_t exception_alt_stack_size();
// Keeps stack (exception_alt_stack_size() bytes that the caller mapped
// beside a mapping of its own, in one call) for the next thread given an
// alternate stack, which then maps none.
void exception_keep_alt_stack(void* stack);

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
