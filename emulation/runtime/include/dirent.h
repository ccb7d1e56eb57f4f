/* dirent.h of the runtime: its own directory stream and entry. d_ino is
   always 0; d_reclen is the entry's size; after the name comes the entry's
   attribute word (directory, hidden, read-only, ...). The entry lives in
   the stream and each readdir overwrites it. */
#pragma GCC system_header
#ifndef ZAN_DIRENT_H
#define ZAN_DIRENT_H
#include "zan_sys.h"
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif
struct dirent {
  uint32_t d_ino;
  uint16_t d_reclen;
  uint16_t d_namlen;
  char d_name[256];
  uint32_t d_attributes;
};
typedef struct __zan_dir DIR;
extern DIR* opendir(const char* path) ZAN_NOTHROW __asm__("zan_opendir");
extern struct dirent* readdir(DIR* dir) ZAN_NOTHROW __asm__("zan_readdir");
extern void rewinddir(DIR* dir) ZAN_NOTHROW __asm__("zan_rewinddir");
extern int closedir(DIR* dir) ZAN_NOTHROW __asm__("zan_closedir");
#ifdef __cplusplus
}
#endif
#endif
