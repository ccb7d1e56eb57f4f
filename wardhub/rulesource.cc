// Where the rules text comes from: the configuration server on port 414,
// else the file gateway.cf. Also the switches of config.cf that the rules
// grammar reads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/sysio.h"
#include "platform/base/paths.h"
#include "wardhub/gwfile.h"
#include "wardhub/whlog.h"

namespace ostrel {

namespace {

int g_wait_ms = 20000;

// The most the configuration server may hand over; a longer text is not
// taken and the file copy is read instead.
constexpr size_t kMaxRulesText = 16 * 1024 * 1024;

enum FETCH { FETCH_OK, FETCH_NONE };

void log_fallback() {
  wh_log("301 Internal warning: wardhub was unable to get the rules from rulekeeper. Using file copy instead.");
}

FETCH fetch_from_rulekeeper(std::string* text) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    wh_log("401 Internal error: socket failed (%s)", strerror(errno));
    return FETCH_NONE;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(RULEKEEPER_PORT);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    close(fd);
    return FETCH_NONE;
  }
  text->clear();
  // One limit for the whole text: a server that sends it a byte at a time
  // holds the daemon, which answers nothing meanwhile, no longer than a
  // silent one.
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    int left = spent >= g_wait_ms ? 0 : static_cast<int>(g_wait_ms - spent);
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, left);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      // Silence: at first as the text describes; later the server stalled
      // in the middle of the text, which is no complete text either.
      log_fallback();
      close(fd);
      return FETCH_NONE;
    }
    char buffer[8192];
    ssize_t n;
    do {
      n = read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n == 0) break;
    if (n < 0 || text->size() + static_cast<size_t>(n) > kMaxRulesText) {
      log_fallback();
      close(fd);
      return FETCH_NONE;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return FETCH_OK;
}

// What the next open_rules takes instead of asking the configuration
// server: the text a fetch of the loop gathered, or the file.
enum PRESET { PRESET_NONE, PRESET_TEXT, PRESET_FILE };
PRESET g_preset = PRESET_NONE;
std::string g_preset_text;

}  // namespace

void open_rules_set_wait(int milliseconds) { g_wait_ms = milliseconds; }
int open_rules_wait() { return g_wait_ms; }

int rules_fetch_start() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    wh_log("401 Internal error: socket failed (%s)", strerror(errno));
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(RULEKEEPER_PORT);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

int rules_fetch_read(int fd, std::string* text) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 1;
    if (n == 0) return 0;
    // A connect the server refused reads the file without a word, as a
    // refused connect always has.
    if (n < 0 && errno == ECONNREFUSED && text->empty()) return -2;
    if (n < 0 || text->size() + static_cast<size_t>(n) > kMaxRulesText) {
      log_fallback();
      return -1;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
}

void rules_fetch_expired() { log_fallback(); }

void open_rules_preset(const std::string* text) {
  g_preset = text ? PRESET_TEXT : PRESET_FILE;
  g_preset_text = text ? *text : std::string();
}

bool open_rules(std::string* text) {
  PRESET preset = g_preset;
  g_preset = PRESET_NONE;
  if (preset == PRESET_TEXT) {
    text->swap(g_preset_text);
    g_preset_text.clear();
    return true;
  }
  if (preset == PRESET_NONE && fetch_from_rulekeeper(text) == FETCH_OK) return true;
  std::string path = sys_path(GATEWAY_CF_PATH);
  struct stat st;
  bool regular = stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (regular && st.st_size == 0) {
    // It was read: there is simply nothing in it.
    wh_log("403 Config file %s is empty: no rules loaded", "gateway.cf");
    return false;
  }
  if (!regular || static_cast<size_t>(st.st_size) > kMaxRulesText ||
      !read_system_file(GATEWAY_CF_PATH, text, kMaxRulesText)) {
    wh_log("403 Can't read config file %s", "gateway.cf");
    return false;
  }
  return true;
}

RULES_OPTIONS rules_options_from_config() {
  RULES_OPTIONS options;
  options.forward_lookups = config_get_int("wardhub.perform_forward_lookups", 1) != 0;
  options.reverse_lookups = config_get_int("wardhub.perform_reverse_lookups", 0) != 0;
  return options;
}

}  // namespace ostrel
