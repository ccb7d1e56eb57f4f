/* Shared by the runtime's shadowing headers: how a redeclared C library
   name keeps the exception specification the C library gives it, and how
   one is refused. */
#pragma GCC system_header
#ifndef ZAN_SYS_H
#define ZAN_SYS_H
#ifdef __cplusplus
#define ZAN_NOTHROW noexcept(true)
#else
#define ZAN_NOTHROW
#endif
/* A C-library call over descriptors, processes or signals that the runtime
   has no call for: redeclared with this, a program that calls it does not
   build, and the message names the call to use instead. */
#define ZAN_NOT_A_CALL(name, instead) __attribute__((__error__(#name " is not a call of the runtime; " instead)))
#endif
