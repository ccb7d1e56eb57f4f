// PlaySoundA over the ALSA player.
#include "platform/desktop/sound.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/paths.h"

extern char** environ;

namespace ostrel {

namespace {

bool is_wave(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char header[12];
  ssize_t n = read(fd, header, sizeof header);
  close(fd);
  return n == 12 && memcmp(header, "RIFF", 4) == 0 && memcmp(header + 8, "WAVE", 4) == 0;
}

}  // namespace

BOOL PlaySoundA(const char* sound, HANDLE, DWORD flags) {
  if (platform_should_fail("PlaySoundA") || sound == nullptr || (flags & SND_FILENAME) == 0) return FALSE;
  std::string path;
  if (!map_path_confined(sound, &path) || !is_wave(path)) return FALSE;
  const char* argv[] = {"aplay", "-q", path.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, "aplay", &actions, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return FALSE;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? TRUE : FALSE;
}

}  // namespace ostrel
