/* The names of sysconf, pathconf and confstr, in place of the C library's
   own: the C library's unistd.h includes this file, so its numbering of
   these names never reaches a program over the runtime. A name that is
   defined here reaches the runtime's table (which answers it, or gives -1
   and EINVAL); any other name is unknown to the compiler. */
#pragma GCC system_header
#ifndef ZAN_BITS_CONFNAME_H
#define ZAN_BITS_CONFNAME_H
#include "../zan_sysconf.h"
#include "../zan_pathconf.h"
/* confstr: 0 the search path (not supported: 0 and ENOSYS); 1 and 2 the
   shell and the preprocessor under the directory ZRDIR names. */
#undef _CS_PATH
#define _CS_PATH 0
#endif
