/* sys/socket.h over the socket add-in of the runtime: its calls make and
   use runtime descriptors (read, write, close, fcntl and select take them)
   and give errors in the runtime's numbering. */
#pragma GCC system_header
#ifndef ZAN_SYS_SOCKET_H
#define ZAN_SYS_SOCKET_H
#include <zan_sys.h>
#include_next <sys/socket.h>
extern int socket(int domain, int type, int protocol) ZAN_NOTHROW __asm__("zan_socket");
extern int bind(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) ZAN_NOTHROW __asm__("zan_bind");
extern int listen(int fd, int backlog) ZAN_NOTHROW __asm__("zan_listen");
extern int accept(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length) __asm__("zan_accept");
extern int connect(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) __asm__("zan_connect");
extern ssize_t send(int fd, const void* buffer, size_t count, int flags) __asm__("zan_send");
extern ssize_t recv(int fd, void* buffer, size_t count, int flags) __asm__("zan_recv");
extern ssize_t sendto(int fd, const void* buffer, size_t count, int flags, __CONST_SOCKADDR_ARG to,
                      socklen_t length) __asm__("zan_sendto");
extern ssize_t recvfrom(int fd, void* __restrict buffer, size_t count, int flags, __SOCKADDR_ARG from,
                        socklen_t* __restrict length) __asm__("zan_recvfrom");
extern int shutdown(int fd, int how) ZAN_NOTHROW __asm__("zan_shutdown");
extern int getsockopt(int fd, int level, int name, void* __restrict value, socklen_t* __restrict length)
    ZAN_NOTHROW __asm__("zan_getsockopt");
extern int setsockopt(int fd, int level, int name, const void* value, socklen_t length) ZAN_NOTHROW
    __asm__("zan_setsockopt");
extern int getsockname(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length) ZAN_NOTHROW
    __asm__("zan_getsockname");
extern int getpeername(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length) ZAN_NOTHROW
    __asm__("zan_getpeername");
/* Calls that the socket add-in does not have: the C library's would take
   the runtime's descriptors for the host's. */
extern int socketpair(int domain, int type, int protocol, int fds[2]) ZAN_NOTHROW
    ZAN_NOT_A_CALL(socketpair, "use socket, bind, listen and connect");
extern ssize_t sendmsg(int fd, const struct msghdr* message, int flags) ZAN_NOT_A_CALL(sendmsg, "use sendto");
extern ssize_t recvmsg(int fd, struct msghdr* message, int flags) ZAN_NOT_A_CALL(recvmsg, "use recvfrom");
extern int sockatmark(int fd) ZAN_NOTHROW ZAN_NOT_A_CALL(sockatmark, "");
extern int isfdtype(int fd, int type) ZAN_NOTHROW ZAN_NOT_A_CALL(isfdtype, "use fstat");
#ifdef __USE_GNU
extern int accept4(int fd, __SOCKADDR_ARG address, socklen_t* __restrict length, int flags)
    ZAN_NOT_A_CALL(accept4, "use accept and fcntl");
extern int sendmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags)
    ZAN_NOT_A_CALL(sendmmsg, "use sendto");
extern int recvmmsg(int fd, struct mmsghdr* messages, unsigned int count, int flags, struct timespec* timeout)
    ZAN_NOT_A_CALL(recvmmsg, "use recvfrom");
#endif
#endif
