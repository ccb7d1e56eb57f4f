/* Built with the default file mode text (0x20): writes "o\n" to its
   standard output and "n\n" to a new file of the name it is given. */
#include <fcntl.h>
#include <unistd.h>

#include <zan.h>

int zan_default_file_mode = 0x20;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (write(1, "o\n", 2) != 2) return 3;
  int fd = open(argv[1], O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || write(fd, "n\n", 2) != 2) return 4;
  return close(fd) == 0 ? 0 : 5;
}
