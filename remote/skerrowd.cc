// skerrowd: start-up, the modes, and one session's commands.
#include "remote/skerrowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/auth/auth.h"
#include "lib/daemon/compat.h"
#include "lib/daemon/config.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"
#include "remote/pushcheck.h"
#include "remote/rulekeeper.h"
#include "remote/server.h"

namespace ostrel {
namespace {

constexpr size_t kRequestMax = 4229;
constexpr const char* kInstallDir = "/Velmor/Ostrel";
constexpr const char* kBroolPath = "/Velmor/Ostrel/sg/ostrel.brool";

bool all_digits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; s++)
    if (!isdigit(static_cast<unsigned char>(*s))) return false;
  return true;
}

// The port of a Scrydeck argument (digits, or a file whose first word is);
// -1 after the message on standard output.
int scrydeck_port(const char* arg) {
  std::string word = arg;
  if (!all_digits(arg)) {
    FILE* f = fopen(sys_path(arg).c_str(), "r");
    if (f == nullptr) {
      printf("cannot read configuration file %s\n", arg);
      return -1;
    }
    char line[256] = {0};
    if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
    fclose(f);
    char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    size_t n = strcspn(p, " \t\r\n");
    word.assign(p, n);
    if (!all_digits(word.c_str())) {
      printf("invalid port number %s specified in %s\n", word.c_str(), arg);
      return -1;
    }
  }
  long port = word.size() > 5 ? 0 : strtol(word.c_str(), nullptr, 10);
  if (port < 1 || port > 65535) {
    printf("invalid port number %s specified in %s\n", word.c_str(), arg);
    return -1;
  }
  return static_cast<int>(port);
}

// LAN-node mode: the controlling unit's addresses, and the child on 415.
// Returns true in the child.
bool lan_node_fork(SKERROWD_MODE* mode) {
  FILE* f = fopen(sys_path(kBroolPath).c_str(), "r");
  char name[258] = {0};
  if (f != nullptr) {
    if (fgets(name, sizeof name, f) == nullptr) name[0] = '\0';
    fclose(f);
  }
  name[256] = '\0';
  trim_white(name);
  if (name[0] == '\0') {
    printf("This system is an OstrelLAN, but no controlling Ostrel has been configured.\n");
    printf("No ostrelslave process will be started\n");
    return false;
  }
  NETDB_HOST host;
  if (!netdb_gethostbyname(name, &host, nullptr) || host.count < 1) {
    printf("Unable to parse '%s' as the Ostrel name\n", name);
    printf("No ostrelslave process will be started\n");
    return false;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    printf("Unable to create ostrel slave process\n");
    return false;
  }
  if (pid > 0) return false;
  mode->ident = "ostrelslave";
  mode->port = 415;
  mode->writable = true;
  mode->controlled = true;
  mode->controllers = host.count < 64 ? host.count : 64;
  memcpy(mode->controller, host.addresses, sizeof(uint32_t) * static_cast<size_t>(mode->controllers));
  return true;
}

bool is_controller(const SKERROWD_MODE& mode, uint32_t address) {
  for (int i = 0; i < mode.controllers; i++)
    if (mode.controller[i] == address) return true;
  return false;
}

// Canonical path of a system directory, or "".
std::string canonical_dir(const char* system_path) {
  std::string out;
  return map_path_confined(system_path, &out) ? out : "";
}

bool under(const std::string& path, const std::string& dir) {
  return !dir.empty() && (path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                                          path[dir.size()] == '/'));
}

// Whether a peer may reach a canonical Linux path (as the command runner
// gives it too): under the installation
// or the log directory, and not one of the key files. The key files
// decipher under a key anyone can rebuild from this unit's name and
// address, so no command may read, copy, move or replace them.
bool peer_may_touch(const std::string& path) {
  char logdir[1024];
  config_logdir(logdir, sizeof logdir);
  if (!under(path, canonical_dir(kInstallDir)) && !under(path, canonical_dir(logdir))) return false;
  return path != canonical_dir(SKERROWKEYS_PATH) && path != canonical_dir(FLEDGELS_PATH);
}

// The Linux path of a file a peer names, when the peer may reach it; -1
// with EACCES else.
int peer_path(const std::string& name, std::string* out) {
  std::string path;
  if (!map_path_confined(name, &path) || !peer_may_touch(path)) {
    errno = EACCES;
    return -1;
  }
  *out = sys_path_of(path);
  return 0;
}

// The bytes of a name field up to its first NUL.
std::string name_text(const unsigned char* data, size_t length) {
  size_t n = strnlen(reinterpret_cast<const char*>(data), length);
  return std::string(reinterpret_cast<const char*>(data), n);
}

void log_illegal_name(const unsigned char* data, size_t length) {
  char safe[256];
  strnsafe(safe, reinterpret_cast<const char*>(data), sizeof safe, length);
  log_numbered("401 Internal error: remote management attempted to use an illegal name '%s'", safe);
}

void put_be32(unsigned char* out, uint32_t v) {
  out[0] = static_cast<unsigned char>(v >> 24);
  out[1] = static_cast<unsigned char>(v >> 16);
  out[2] = static_cast<unsigned char>(v >> 8);
  out[3] = static_cast<unsigned char>(v);
}

enum { kGoOn = 0, kEnd = 1 };

// The session's open file is gateway.sig, opened for writing: a push is
// about to make its set current.
bool signature_open = false;

// Replies; kEnd when the reply could not be sent.
int reply(RM_SESSION* s, int result, int error, const void* data = nullptr, size_t length = 0) {
  return rm_send_reply(s, result, result < 0 ? error : 0, data, length, false) == 0 ? kGoOn : kEnd;
}

int command_open(RM_SESSION* s, const SKERROWD_MODE& mode, const RM_COMMAND& c) {
  std::string name = name_text(c.data, c.data_length);
  int flags = rm_flags_from_wire(c.flags);
  if (!mode.writable && (c.flags & (RM_O_CREAT | RM_O_WRONLY | RM_O_TRUNC | RM_O_RDWR | RM_O_APPEND)) != 0) {
    char safe[256];
    strsafe(safe, name.c_str(), sizeof safe);
    log_numbered("401 Internal error: remote user tried to open file '%s' for writing", safe);
    flags = O_RDONLY;
  }
  std::string path;
  if (peer_path(name, &path) != 0) return reply(s, -1, errno);
  int fd = open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, c.mode & 07777);
  int error = errno;
  s->fd = fd;
  signature_open = fd >= 0 && (flags & O_ACCMODE) != O_RDONLY && path == sys_path_of(canonical_dir(RK_GATEWAY_SIG));
  return reply(s, fd, error);
}

// Closes the open file. A push writes gateway.sig last: when that closes,
// the pushed set must load as the control daemon loads it, or the
// signature goes, the backups come back and the close fails, so the push
// counts as failed and the unit keeps its previous files.
int command_close(RM_SESSION* s) {
  int r = close(s->fd);
  int error = errno;
  s->fd = -1;
  bool signature = signature_open;
  signature_open = false;
  if (r != 0 || !signature) return reply(s, r, error);
  std::string failed;
  if (pushed_set_loads(&failed)) return reply(s, 0, 0);
  log_numbered("405 re-read of %s failed; using previous config file", failed.c_str());
  unlink(sys_path(RK_GATEWAY_SIG).c_str());
  pushed_set_restore();
  return reply(s, -1, EINVAL);
}

int command_stat(RM_SESSION* s, const RM_COMMAND& c) {
  std::string path;
  if (peer_path(name_text(c.data, c.data_length), &path) != 0) return reply(s, -1, errno);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return reply(s, -1, errno);
  unsigned char data[12] = {0};
  put_be32(data, static_cast<uint32_t>(st.st_size));
  put_be32(data + 4, static_cast<uint32_t>(st.st_mtime));
  data[8] = static_cast<unsigned char>((st.st_mode >> 8) & 0xff);
  data[9] = static_cast<unsigned char>(st.st_mode & 0xff);
  return reply(s, 0, 0, data, sizeof data);
}

int command_write(RM_SESSION* s, const RM_COMMAND& c) {
  size_t done = 0;
  size_t want = static_cast<size_t>(c.count);
  while (done < want) {
    ssize_t n = write(s->fd, c.data + done, want - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0) return reply(s, -1, errno);
      break;
    }
    done += static_cast<size_t>(n);
  }
  return reply(s, static_cast<int>(done), 0);
}

int command_run(RM_SESSION* s, const RM_COMMAND& c) {
  std::string line = name_text(c.data, c.data_length);
  // The command's children are waited for by the runner, not by the
  // reaper: the default action stands while it runs.
  struct sigaction old_action, default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGCHLD, &default_action, &old_action);
  errno = 0;
  // Every source and target of the line passes the same check as a file
  // the peer opens.
  int r = run_unix_command_checked(1, line.c_str(), peer_may_touch);
  int error = errno;
  sigaction(SIGCHLD, &old_action, nullptr);
  return reply(s, r, r < 0 && error == 0 ? EINVAL : error);
}

int command_address(RM_SESSION* s) {
  char host[257] = {0};
  NETDB_HOST entry;
  if (gethostname(host, sizeof host - 1) != 0 || !netdb_gethostbyname(host, &entry, nullptr) || entry.count < 1) {
    log_numbered("401 Internal error: unable to determine host identity");
    return reply(s, -1, errno ? errno : ENOENT);
  }
  char text[INET_ADDRSTRLEN];
  in_addr a;
  a.s_addr = entry.addresses[0];
  inet_ntop(AF_INET, &a, text, sizeof text);
  return reply(s, static_cast<int>(strlen(text)), 0, text, strlen(text));
}

// One request; kEnd when the session ends.
int dispatch(RM_SESSION* s, const SKERROWD_MODE& mode, const unsigned char* record, size_t length) {
  char letter = static_cast<char>(record[20]);
  const unsigned char* payload = record + RM_REQUEST_MIN;
  size_t size = length - RM_REQUEST_MIN;
  // State refusals come before the payload is looked at.
  switch (letter) {
    case 'B':
      log_numbered("116 %s: remote management completed", "skerrowd");
      return kEnd;
    case 'C':
      if (s->fd >= 0) return reply(s, -1, EBADF);
      break;
    case 'D':
    case 'E':
    case 'H':
      if (s->fd < 0) return reply(s, -1, EBADF);
      break;
    case 'F':
      if (!mode.writable) return reply(s, -1, EACCES);
      if (s->fd < 0) return reply(s, -1, EBADF);
      break;
    case 'J':
      // Read-only sessions run nothing: cp, mv and rm would write.
      if (!mode.writable) return reply(s, -1, EACCES);
      break;
    case 'G':
    case 'K':
    case 'M':
    case 'N':
    case 'O':
      break;
    default:
      return reply(s, -1, EOPNOTSUPP);
  }
  RM_COMMAND c;
  switch (rm_parse_command(letter, payload, size, &c)) {
    case RM_PARSE_OK:
      break;
    case RM_PARSE_END:
      log_numbered("401 Internal error: bad command provided");
      return kEnd;
    case RM_PARSE_BAD:
      log_numbered("401 Internal error: bad command provided");
      return reply(s, -1, EINVAL);
    case RM_PARSE_NAME:
      log_illegal_name(letter == 'C' ? payload + 2 * RM_NUMBER : payload,
                       letter == 'C' ? (size >= 2 * RM_NUMBER ? size - 2 * RM_NUMBER : 0) : size);
      return reply(s, -1, EINVAL);
    case RM_PARSE_TOO_LONG:
      log_numbered("401 Internal error: bad filename provided");
      return reply(s, -1, ENAMETOOLONG);
  }
  switch (letter) {
    case 'C':
      return command_open(s, mode, c);
    case 'D':
      return command_close(s);
    case 'E': {
      unsigned char data[RM_COUNT_MAX];
      ssize_t n;
      do {
        n = read(s->fd, data, static_cast<size_t>(c.count));
      } while (n < 0 && errno == EINTR);
      if (n < 0) return reply(s, -1, errno);
      return reply(s, static_cast<int>(n), 0, data, static_cast<size_t>(n));
    }
    case 'F':
      return command_write(s, c);
    case 'G':
      return command_stat(s, c);
    case 'H': {
      off_t r = lseek(s->fd, static_cast<off_t>(c.offset), c.whence);
      return reply(s, r < 0 ? -1 : static_cast<int>(r), errno);
    }
    case 'J':
      return command_run(s, c);
    case 'K':
      return reply(s, 0, 0);
    case 'M':
      return command_address(s);
    case 'N': {
      char host[257] = {0};
      if (gethostname(host, 256) != 0) return reply(s, -1, errno);
      return reply(s, static_cast<int>(strlen(host)), 0, host, strlen(host));
    }
    case 'O': {
      char logdir[1024];
      config_logdir(logdir, sizeof logdir);
      std::string text = std::string(kInstallDir) + " " + CONFIG_DIR + " " + logdir;
      if (text.size() > RM_DATA_MAX) text.resize(RM_DATA_MAX);
      return reply(s, static_cast<int>(strlen(logdir)), 0, text.data(), text.size());
    }
  }
  return reply(s, -1, EOPNOTSUPP);
}

void rm_serve_session(RM_SESSION* s, const SKERROWD_MODE& mode, const sockaddr_in* peer) {
  static unsigned char record[kRequestMax + 1];
  const RM_REQUEST_LOOP loop = {"c", false, nullptr};
  rm_serve_requests(s, record, static_cast<int>(kRequestMax), loop, peer,
                    [s, &mode](const unsigned char* request, size_t length) {
                      return dispatch(s, mode, request, length) == kGoOn;
                    });
}

}  // namespace

int skerrowd_main(int argc, char** argv) {
  SKERROWD_MODE mode{};
  mode.ident = "skerrowd";
  mode.port = 418;
  mode.writable = true;
  if (argc > 2) {
    printf("skerrowd <port #>|<configuration file>\n");
    return 1;
  }
  if (argc == 2) {
    int port = scrydeck_port(argv[1]);
    if (port < 0) return 1;
    mode.ident = "Scrydeck";
    mode.port = port;
    mode.writable = false;
  } else {
    struct stat st;
    if (stat(sys_path(kBroolPath).c_str(), &st) == 0) {
      // The parent serves everybody read-only, whether a child starts or not.
      mode.writable = false;
      lan_node_fork(&mode);
    }
  }

  openlog(mode.ident, 5, LOG_LOCAL0);
  if (!config_enabled(mode.ident)) {
    closelog();
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  rm_install_reaper();

  int listener = rm_listen(mode.port, "skerrowd");
  log_numbered("122 Daemon listening on port(s): %d/tcp", mode.port);
  if (daemonize(0, 1, 1, "skerrowd", 0) < 0) {
    log_numbered("603 fork failed (%m)");
    return 1;
  }
  fflush(stdout);
  rm_detach_stdio();
  RM_SESSION* session = static_cast<RM_SESSION*>(calloc(1, sizeof(RM_SESSION)));
  if (session == nullptr) {
    log_numbered("701 FATAL: can't allocate memory");
    return 1;
  }

  for (;;) {
    sockaddr_in peer{};
    int s = rm_accept(&listener, mode.port, "skerrowd", &peer);
    if (s < 0) continue;
    if (rm_peer_refused(&peer)) {
      close(s);
      continue;
    }
    if (mode.controlled && !is_controller(mode, peer.sin_addr.s_addr)) {
      char address[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
      log_numbered("512 Unauthorized remote connect attempt from host %s (which is not the controlling Ostrel)",
                   address);
      close(s);
      continue;
    }
    rm_serve_connection(session, s, &peer, "skerrowd", mode.ident, [&] {
      if (rm_session_challenge(session) && rm_send_reply(session, 0, 0, nullptr, 0, false) == 0) {
        int hold = mode.writable ? pushed_set_hold() : -1;
        rm_serve_session(session, mode, &peer);
        if (hold >= 0) close(hold);
      }
    });
    signature_open = false;
    rm_log_children();
  }
}

}  // namespace ostrel
