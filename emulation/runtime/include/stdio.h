/* stdio.h with the runtime's perror, the calls that make streams over
   the runtime's descriptors (the C library's stdio does the rest over
   them), and the stream calls, which run inside the runtime's
   standard-library bracket. */
#pragma GCC system_header
#ifndef ZAN_STDIO_H
#define ZAN_STDIO_H
#include "zan_sys.h"
#include_next <stdio.h>
#ifdef __cplusplus
extern "C" {
#endif
extern void perror(const char* text) __asm__("zan_perror");
extern FILE* fopen(const char* path, const char* mode) __asm__("zan_fopen");
extern FILE* fdopen(int fd, const char* mode) ZAN_NOTHROW __asm__("zan_fdopen");
extern FILE* freopen(const char* path, const char* mode, FILE* stream) __asm__("zan_freopen");
extern int fileno(FILE* stream) ZAN_NOTHROW __asm__("zan_fileno");
/* "/dev/tty", copied into the buffer when one is given. */
extern char* ctermid(char* buffer) ZAN_NOTHROW __asm__("zan_ctermid");
extern int printf(const char* __restrict format, ...) __asm__("zan_printf");
extern int vprintf(const char* __restrict format, __gnuc_va_list args) __asm__("zan_vprintf");
extern int fprintf(FILE* __restrict stream, const char* __restrict format, ...) __asm__("zan_fprintf");
extern int vfprintf(FILE* __restrict stream, const char* __restrict format, __gnuc_va_list args)
    __asm__("zan_vfprintf");
extern int puts(const char* text) __asm__("zan_puts");
extern int fputs(const char* __restrict text, FILE* __restrict stream) __asm__("zan_fputs");
extern char* fgets(char* __restrict buffer, int size, FILE* __restrict stream) __asm__("zan_fgets");
extern int fgetc(FILE* stream) __asm__("zan_fgetc");
extern int getc(FILE* stream) __asm__("zan_getc");
extern int getchar(void) __asm__("zan_getchar");
extern int ungetc(int c, FILE* stream) __asm__("zan_ungetc");
extern int fputc(int c, FILE* stream) __asm__("zan_fputc");
extern int putc(int c, FILE* stream) __asm__("zan_putc");
extern int putchar(int c) __asm__("zan_putchar");
extern size_t fread(void* __restrict buffer, size_t size, size_t count, FILE* __restrict stream) __asm__("zan_fread");
extern size_t fwrite(const void* __restrict buffer, size_t size, size_t count, FILE* __restrict stream)
    __asm__("zan_fwrite");
extern int fseek(FILE* stream, long offset, int whence) __asm__("zan_fseek");
extern long ftell(FILE* stream) __asm__("zan_ftell");
extern void rewind(FILE* stream) __asm__("zan_rewind");
#ifndef __USE_FILE_OFFSET64
extern int fgetpos(FILE* __restrict stream, fpos_t* __restrict position) __asm__("zan_fgetpos");
extern int fsetpos(FILE* stream, const fpos_t* position) __asm__("zan_fsetpos");
#endif
extern int fflush(FILE* stream) __asm__("zan_fflush");
extern int fclose(FILE* stream) __asm__("zan_fclose");
extern void setbuf(FILE* __restrict stream, char* __restrict buffer) ZAN_NOTHROW __asm__("zan_setbuf");
extern int setvbuf(FILE* __restrict stream, char* __restrict buffer, int mode, size_t size) ZAN_NOTHROW
    __asm__("zan_setvbuf");
extern int feof(FILE* stream) ZAN_NOTHROW __asm__("zan_feof");
extern int ferror(FILE* stream) ZAN_NOTHROW __asm__("zan_ferror");
extern void clearerr(FILE* stream) ZAN_NOTHROW __asm__("zan_clearerr");
/* A stream to (mode's last 'w') or from (its last 'r') "/bin/sh -c"
   command; pclose gives the shell's status word. */
extern FILE* popen(const char* command, const char* mode) __asm__("zan_popen");
extern int pclose(FILE* stream) __asm__("zan_pclose");
#ifdef __cplusplus
}
#endif
/* remove: a directory goes to rmdir, anything else to unlink; rename
   replaces an existing target in one step or changes nothing. */
/* Formatted output to a descriptor of the runtime. */
#ifdef __USE_XOPEN2K8
extern int vdprintf(int fd, const char* __restrict format, __gnuc_va_list args) __asm__("zan_vdprintf");
extern int dprintf(int fd, const char* __restrict format, ...) __asm__("zan_dprintf");
#endif
/* The large-file names are the same calls; a temporary stream would be a
   file and a descriptor of the host's. */
#ifdef __USE_LARGEFILE64
extern FILE* fopen64(const char* path, const char* mode) __asm__("zan_fopen");
extern FILE* freopen64(const char* path, const char* mode, FILE* stream) __asm__("zan_freopen");
extern FILE* tmpfile64(void) __attribute__((__error__("tmpfile64 is not a call of the runtime; use mkstemp and fdopen")));
#endif
extern FILE* tmpfile(void) __attribute__((__error__("tmpfile is not a call of the runtime; use mkstemp and fdopen")));
extern int remove(const char* path) ZAN_NOTHROW __asm__("zan_remove");
extern int rename(const char* old_path, const char* new_path) ZAN_NOTHROW __asm__("zan_rename");
#endif
