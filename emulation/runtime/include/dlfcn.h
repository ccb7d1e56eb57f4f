/* dlfcn.h over the runtime's loader. dlopen takes RTLD_LAZY (1) alone; a
   null path is the program's own image. dlerror gives the text of the
   last failure (never null: "Error 0" before any). */
#pragma GCC system_header
#ifndef ZAN_DLFCN_H
#define ZAN_DLFCN_H
#include "zan_sys.h"
#include_next <dlfcn.h>
#ifdef __cplusplus
extern "C" {
#endif
extern void* dlopen(const char* path, int mode) ZAN_NOTHROW __asm__("zan_dlopen");
extern void* dlsym(void* __restrict module, const char* __restrict name) ZAN_NOTHROW __asm__("zan_dlsym");
extern char* dlerror(void) ZAN_NOTHROW __asm__("zan_dlerror");
extern int dlclose(void* module) ZAN_NOTHROW __asm__("zan_dlclose");
#ifdef __cplusplus
}
#endif
#endif
