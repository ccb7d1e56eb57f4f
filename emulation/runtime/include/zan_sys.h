/* Shared by the runtime's shadowing headers: how a redeclared C library
   name keeps the exception specification the C library gives it. */
#pragma GCC system_header
#ifndef ZAN_SYS_H
#define ZAN_SYS_H
#ifdef __cplusplus
#define ZAN_NOTHROW noexcept(true)
#else
#define ZAN_NOTHROW
#endif
#endif
