/* A host library standing in for a file type's add-in: loading it leaves
   the file "addin-loaded" in the loading process's directory, holding the
   effective user id it was loaded under. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

__attribute__((constructor)) static void mark_loaded(void) {
  int fd = open("addin-loaded", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char text[32];
  int n = snprintf(text, sizeof text, "%u\n", (unsigned)geteuid());
  if (n > 0 && write(fd, text, (size_t)n) < 0) n = 0;
  close(fd);
}
