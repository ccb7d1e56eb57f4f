// The ACE client's files: the data directory, the configuration file
// sdconf.rec (enciphered with the own cipher under a key text of config.cf)
// and the node secret file that holds the secret the server gave this host.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/auth/ace_client.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"

namespace ostrel {
namespace {

std::mutex dir_lock;
bool dir_known = false;
char data_dir[512];
ACE_CONFIG process_config;

bool is_directory(const std::string& system_path) {
  struct stat st;
  return stat(sys_path(system_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string with_slash(const char* dir) {
  std::string d = dir;
  if (d.empty() || d.back() != '/') d += '/';
  return d;
}

uint32_t word(const uint8_t* area, int index) {
  const uint8_t* p = area + 4 * index;
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Reads up to `room` bytes of a file of the system; the count, or -1. The
// configuration names the servers that decide who passes and the node
// secret seals the talk with them: a file another user can change is not
// read (logged with 401 by the check).
ssize_t read_file(const std::string& system_path, uint8_t* buffer, size_t room) {
  int fd = open(sys_path(system_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (!auth_file_guarded(fd, system_path.c_str())) {
    close(fd);
    return -1;
  }
  size_t got = 0;
  while (got < room) {
    ssize_t n = read(fd, buffer + got, room - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  return static_cast<ssize_t>(got);
}

}  // namespace

void ace_warning(const char* format, ...) {
  int saved = errno;
  char text[512];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  errno = saved;
  log_numbered("343 ACE Warning: %s: %m", text);
}

const char* ace_data_dir() {
  std::lock_guard<std::mutex> g(dir_lock);
  if (!dir_known) {
    // The ACE software's two further directories are looked up, but the
    // client uses no file in them.
    (void)getenv("USR_ACE");
    (void)getenv("CVT_ACE");
    const char* var = getenv("VAR_ACE");
    std::string dir;
    if (var && *var && is_directory(var))
      dir = with_slash(var);
    else if (is_directory(ACE_DEFAULT_DATA_DIR))
      dir = ACE_DEFAULT_DATA_DIR;
    else
      dir = with_slash(CONFIG_DIR);
    auth_copy(data_dir, sizeof data_dir, dir.c_str());
    dir_known = true;
  }
  return data_dir;
}

void ace_data_dir_reset() {
  std::lock_guard<std::mutex> g(dir_lock);
  dir_known = false;
}

void ace_key_text(const char* setting, const char* default_text, uint8_t key[8]) {
  char text[64];
  config_get_string(setting, default_text, text, sizeof text);
  memset(key, 0, 8);
  memcpy(key, text, strnlen(text, 8));
  OPENSSL_cleanse(text, sizeof text);
}

int ace_parse_config(const uint8_t* data, size_t length, const uint8_t key[8], ACE_CONFIG* c) {
  if (length < ACE_CONFIG_READ) return -1;
  uint8_t area[ACE_CONFIG_AREA] = {0};
  memcpy(area, data, ACE_CONFIG_READ);
  ace_decrypt(area, key, sizeof area, ACE_CIPHER_OWN);
  memset(c, 0, sizeof *c);
  c->first_word = word(area, 0);
  c->rounds = static_cast<int>(word(area, 1));
  uint32_t count = word(area, 2);
  c->server_count = count > ACE_MAX_SERVERS ? ACE_MAX_SERVERS : static_cast<int>(count);
  c->timeout = static_cast<int>(word(area, 3));
  c->cipher = static_cast<int>(word(area, 4));
  c->use_services = word(area, 5) != 0;
  c->port = static_cast<int>(word(area, 9) & 0xffff);
  ace_msg_get_text(c->service, area + 44, 32);
  ace_msg_get_text(c->protocol, area + 76, 4);
  for (int i = 0; i < ACE_MAX_SERVERS; i++) {
    ace_msg_get_text(c->server_names[i], area + 80 + 64 * i, 64);
    memcpy(&c->server_addresses[i], area + 336 + 4 * i, 4);
  }
  if (!c->service[0]) auth_copy(c->service, sizeof c->service, "securid");
  return 0;
}

int ace_read_config() {
  uint8_t data[ACE_CONFIG_READ];
  ssize_t n = read_file(std::string(ace_data_dir()) + ACE_CONFIG_NAME, data, sizeof data);
  if (n < 0) n = read_file(std::string(CONFIG_DIR) + "/" + ACE_CONFIG_NAME, data, sizeof data);
  if (n < 0) return 2;
  uint8_t key[8];
  ace_key_text("ace.config_key", ACE_CONFIG_KEY_DEFAULT, key);
  ACE_CONFIG c;
  int r = ace_parse_config(data, static_cast<size_t>(n), key, &c);
  OPENSSL_cleanse(key, sizeof key);
  if (r != 0) {
    log_numbered("343 ACE Warning: %s is shorter than %zu bytes", ACE_CONFIG_NAME, ACE_CONFIG_READ);
    return 3;
  }
  process_config = c;
  return 0;
}

const ACE_CONFIG* ace_config() { return &process_config; }

void ace_node_secret_path(char* path, size_t size) {
  snprintf(path, size, "%s%s", ace_data_dir(), process_config.service);
}

int put_node_secret(const uint8_t secret[16]) {
  char path[600], safe[1200];
  ace_node_secret_path(path, sizeof path);
  strsafe(safe, path, sizeof safe);
  uint8_t file[ACE_NODE_FILE_SIZE];
  uint8_t key[8];
  if (RAND_bytes(file, sizeof file) != 1) {
    ace_warning("put_node_secret() cannot create service file %s", safe);
    return -1;
  }
  memcpy(file + ACE_NODE_SECRET_AT, secret, 16);
  ace_key_text("ace.node_secret_key", ACE_NODE_SECRET_KEY_DEFAULT, key);
  bool enciphered = ace_encrypt(file + ACE_NODE_SECRET_AT, key, 16, process_config.cipher);
  OPENSSL_cleanse(key, sizeof key);
  // A temporary file of an unpredictable name, created exclusively beside
  // the real one, then renamed over it and made read-only.
  std::string real = sys_path(path);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0 && enciphered; attempt++) {
    uint8_t r[8];
    if (RAND_bytes(r, sizeof r) != 1) break;
    char suffix[20];
    snprintf(suffix, sizeof suffix, ".%02x%02x%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2], r[3], r[4], r[5], r[6],
             r[7]);
    temporary = real + suffix;
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    OPENSSL_cleanse(file, sizeof file);
    ace_warning("put_node_secret() cannot create service file %s", safe);
    return -1;
  }
  size_t done = 0;
  while (done < sizeof file) {
    ssize_t n = write(fd, file + done, sizeof file - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  OPENSSL_cleanse(file, sizeof file);
  bool ok = done == sizeof file && fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok && rename(temporary.c_str(), real.c_str()) != 0) ok = false;
  if (!ok) {
    int saved = errno;
    unlink(temporary.c_str());
    errno = saved;
    ace_warning("put_node_secret() cannot write to  service file %s", safe);
    return -1;
  }
  chmod(real.c_str(), 0400);
  return 0;
}

int ace_read_node_secret(uint8_t secret[16]) {
  char path[600];
  ace_node_secret_path(path, sizeof path);
  uint8_t file[ACE_NODE_FILE_SIZE + 1];
  ssize_t n = read_file(path, file, sizeof file);
  if (n != static_cast<ssize_t>(ACE_NODE_FILE_SIZE)) {
    OPENSSL_cleanse(file, sizeof file);
    return -1;
  }
  uint8_t key[8];
  ace_key_text("ace.node_secret_key", ACE_NODE_SECRET_KEY_DEFAULT, key);
  bool ok = ace_decrypt(file + ACE_NODE_SECRET_AT, key, 16, process_config.cipher);
  if (ok) memcpy(secret, file + ACE_NODE_SECRET_AT, 16);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(file, sizeof file);
  return ok ? 0 : -1;
}

}  // namespace ostrel
