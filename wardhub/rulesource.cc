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
#include <string>

#include "lib/daemon/config.h"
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
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, g_wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      // Silence: at first as the text describes; later the server stalled
      // in the middle of the text, which is no complete text either.
      wh_log("301 Internal warning: wardhub was unable to get the rules from rulekeeper. Using file copy instead.");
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
      wh_log("301 Internal warning: wardhub was unable to get the rules from rulekeeper. Using file copy instead.");
      close(fd);
      return FETCH_NONE;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return FETCH_OK;
}

}  // namespace

void open_rules_set_wait(int milliseconds) { g_wait_ms = milliseconds; }

bool open_rules(std::string* text) {
  if (fetch_from_rulekeeper(text) == FETCH_OK) return true;
  std::string path = map_path(GATEWAY_CF_PATH);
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
