/* sys/uio.h with the runtime's vector transfers (at most 1,024 elements). */
#pragma GCC system_header
#ifndef ZAN_SYS_UIO_H
#define ZAN_SYS_UIO_H
#include "../zan_sys.h"
#include_next <sys/uio.h>
#ifdef __cplusplus
extern "C" {
#endif
extern ssize_t readv(int fd, const struct iovec* vector, int count) __asm__("zan_readv");
extern ssize_t writev(int fd, const struct iovec* vector, int count) __asm__("zan_writev");
#ifdef __cplusplus
}
#endif
#endif
