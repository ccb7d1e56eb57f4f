/* netdb.h over the socket add-in of the runtime: host names are looked up
   by its gethostbyname and gethostbyaddr (an entry of the calling thread's
   own; a failure's reason in h_errno). The C library's other resolver
   calls are refused, so that every look-up goes one way. */
#pragma GCC system_header
#ifndef ZAN_NETDB_H
#define ZAN_NETDB_H
#include <zan_sys.h>
#include_next <netdb.h>
#ifdef __cplusplus
extern "C" {
#endif
extern struct hostent* gethostbyname(const char* name) __asm__("zan_gethostbyname");
extern struct hostent* gethostbyaddr(const void* address, __socklen_t length, int type) __asm__("zan_gethostbyaddr");
extern int getaddrinfo(const char* __restrict name, const char* __restrict service,
                       const struct addrinfo* __restrict hints, struct addrinfo** __restrict result)
    ZAN_NOT_A_CALL(getaddrinfo, "use gethostbyname");
extern int getnameinfo(const struct sockaddr* __restrict address, socklen_t length, char* __restrict host,
                       socklen_t host_length, char* __restrict service, socklen_t service_length, int flags)
    ZAN_NOT_A_CALL(getnameinfo, "use gethostbyaddr");
#ifdef __USE_MISC
extern struct hostent* gethostbyname2(const char* name, int family) ZAN_NOT_A_CALL(gethostbyname2, "use gethostbyname");
extern int gethostbyname_r(const char* __restrict name, struct hostent* __restrict result, char* __restrict buffer,
                           size_t length, struct hostent** __restrict found, int* __restrict error)
    ZAN_NOT_A_CALL(gethostbyname_r, "use gethostbyname");
extern int gethostbyaddr_r(const void* __restrict address, __socklen_t length, int type,
                           struct hostent* __restrict result, char* __restrict buffer, size_t buffer_length,
                           struct hostent** __restrict found, int* __restrict error)
    ZAN_NOT_A_CALL(gethostbyaddr_r, "use gethostbyaddr");
#endif
#ifdef __cplusplus
}
#endif
#endif
