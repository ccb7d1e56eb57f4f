// burrowd: start, the server file and its re-reading, the accept loop with
// one child per connection, the serving of one request, signals and exit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/config.h"
#include "lib/daemon/conninfo.h"
#include "lib/daemon/daemon.h"
#include "lib/daemon/handover.h"
#include "lib/daemon/log.h"
#include "lib/daemon/query.h"
#include "lib/daemon/stats.h"
#include "proxies/gopher/gopher.h"
#include "proxies/gopher/item.h"
#include "proxies/gopher/tcpobject.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

constexpr int ACCEPT_FAILURES_MAX = 10;
constexpr int REREAD_INTERVAL = 15;
constexpr int PRIME_INTERVAL = 30;
constexpr int LOG_UPTO_NOTICE = (1 << (LOG_NOTICE + 1)) - 1;
// How often the accept loop looks at the stop event.
constexpr int STOP_TEST_MS = 250;

// The parent's state.
GOPHER_SERVER* master_list = nullptr;
const char* server_path = nullptr;
FILECHANGE server_change = {};
TCPObject* listener = nullptr;
TCPObject* client_object = nullptr;
int loud_flags = 0;
bool child_flag = false;
int server_timeout = 300;
int max_children = 256;
// Each running child: the read end of its pipe (end of file once the
// child has ended) and the address of the client it serves.
struct CHILD {
  int pipe;
  uint32_t client;  // network order
};
std::vector<CHILD> children;
// The clients refused at their share of the children since they last got
// one: each is logged once.
std::vector<uint32_t> refused_clients;

// The stop event, tested by the accept loop itself: the parent forks, and
// a second thread of it (one that watched the event) could hold a lock,
// the memory allocator's for one, at the moment of a fork, leaving that
// lock held for ever in the child. None when loud.
HANDLE stop_event = nullptr;

volatile sig_atomic_t exit_requested = 0;
int wake_pipe[2] = {-1, -1};

// The child's state for SIGTERM.
volatile sig_atomic_t kill_requested = 0;
volatile sig_atomic_t client_fd_for_kill = -1;
volatile sig_atomic_t server_fd_for_kill = -1;

std::atomic<int> request_wait_ms{GOPHER_REQUEST_WAIT_MS};

void parent_signal(int) {
  int saved = errno;
  exit_requested = 1;
  if (wake_pipe[1] >= 0) {
    char c = 'x';
    ssize_t ignored = write(wake_pipe[1], &c, 1);
    (void)ignored;
  }
  errno = saved;
}

void child_term(int) {
  int saved = errno;
  kill_requested = 1;
  if (client_fd_for_kill >= 0) shutdown(client_fd_for_kill, SHUT_RDWR);
  if (server_fd_for_kill >= 0) shutdown(server_fd_for_kill, SHUT_RDWR);
  errno = saved;
}

void set_handler(int signal_number, void (*handler)(int)) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // interrupts the waits, so the flags are seen
  sigaction(signal_number, &action, nullptr);
}

// The parent's signals: SIGQUIT, SIGTERM and SIGINT end it through the
// exit path (run by the accept loop); SIGPIPE is ignored.
void gopher_signals() {
  if (wake_pipe[0] < 0) {
    if (pipe(wake_pipe) != 0) {
      wake_pipe[0] = wake_pipe[1] = -1;
    } else {
      for (int fd : wake_pipe) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      }
    }
  }
  set_handler(SIGQUIT, parent_signal);
  set_handler(SIGTERM, parent_signal);
  set_handler(SIGINT, parent_signal);
  signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] void gopher_exit() {
  if (server_list_dump(GOPHER_DUMP_PATH, master_list) != 0)
    log_numbered("401 Internal error: flush failed! Master list in jeopardy!");
  log_numbered("118 Daemon exiting");
  exit(0);
}

bool begins(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Mode words, log mask and signals, then the server file; false when the
// file cannot be read.
bool gopher_load_servers(const char* path) {
  if (begins(path, "shout")) {
    setlogmask(0xff);
    log_numbered("301 Internal warning: loud mode enabled");
    printf("\tLoud mode enabled\a\n");
    fflush(stdout);
    loud_flags = 3;
    if (begins(path, "shoutgw")) loud_flags |= 0x20;
  } else {
    setlogmask(LOG_UPTO_NOTICE);
  }
  if (strcmp(path, "nocheck") == 0) {
    log_numbered("301 Internal warning: Dunmarsh - PASSTHRU SECURITY IS DISABLED!");
  } else if (strcmp(path, "doorcheck") == 0) {
    log_numbered("301 Internal warning: Dunmarsh - PASSTHRU SECURITY ON Gateway only!");
  }
  gopher_signals();
  master_list = server_list_load(path);
  if (master_list == nullptr) return false;
  if (strcmp(path, "printme") == 0) server_list_print(master_list);
  return true;
}

std::string dotted(const in_addr& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

std::string safe_text(const char* text) {
  char safe[600];
  strsafe(safe, text, sizeof safe);
  return safe;
}

bool destination_ok(const GOPHER_ITEM* request) {
  if (request->host[0] == '\0' || request->port <= 0 || request->port > 65535) return false;
  for (const char* p = request->host; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

void send_text(TCPObject* client, STATS_INFO* stats, const std::string& text) {
  int written = TCPWriteLine(text.data(), static_cast<int>(text.size()), client);
  if (written > 0) stats->to_client += written;
}

std::string denied_line(const std::string& client_name, const std::string& destination) {
  return "0Connection from " + client_name + " to " + destination + " denied\t\terror.host\t1\r\n";
}

// Running children; ended ones are forgotten. One look at every pipe, not
// one call per child: the accept loop asks after each connection.
size_t running_children() {
  if (children.empty()) return 0;
  std::vector<pollfd> fds;
  fds.reserve(children.size());
  for (const CHILD& c : children) fds.push_back({c.pipe, POLLIN, 0});
  if (poll(fds.data(), fds.size(), 0) <= 0) return children.size();
  size_t kept = 0;
  for (size_t i = 0; i < children.size(); ++i) {
    if (fds[i].revents != 0) {
      close(children[i].pipe);
    } else {
      children[kept++] = children[i];
    }
  }
  children.resize(kept);
  return children.size();
}

// No client address holds more than a quarter of the children, so clients
// that connect and never send a selector cannot lock everybody else out.
// True when a new connection of this client stays within its share.
bool client_within_share(uint32_t client) {
  size_t share = static_cast<size_t>(max_children / 4);
  if (share < 1) share = 1;
  size_t held = 0;
  for (const CHILD& c : children)
    if (c.client == client) ++held;
  auto logged = std::find(refused_clients.begin(), refused_clients.end(), client);
  if (held < share) {
    if (logged != refused_clients.end()) refused_clients.erase(logged);
    return true;
  }
  if (logged == refused_clients.end()) {
    in_addr a;
    a.s_addr = client;
    log_numbered("301 Internal warning: %zu gopher children serving %s - refusing its further connections", held,
                 dotted(a).c_str());
    // Bounded: at most four addresses can hold a full share at once.
    if (refused_clients.size() >= 64) refused_clients.erase(refused_clients.begin());
    refused_clients.push_back(client);
  }
  return false;
}

[[noreturn]] void gopher_child(int fd, int child_pipe) {
  child_flag = true;
  // The stop-event watcher must not take the SIGTERM meant for the request.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);
  daemonize(0, 0, 1, "gopher_child", 0);
  openlog("burrowd", 13, LOG_LOCAL0);
  TCPObjectFree(listener);
  listener = nullptr;
  if (stop_event != nullptr) CloseHandle(stop_event);  // the child watches its own
  stop_event = nullptr;
  for (const CHILD& c : children) close(c.pipe);
  children.clear();
  refused_clients.clear();
  (void)child_pipe;  // held open until this process ends
  if (wake_pipe[0] >= 0) close(wake_pipe[0]);
  if (wake_pipe[1] >= 0) close(wake_pipe[1]);
  wake_pipe[0] = wake_pipe[1] = -1;
  signal(SIGQUIT, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGPIPE, SIG_IGN);
  client_fd_for_kill = fd;
  set_handler(SIGTERM, child_term);
  sigprocmask(SIG_UNBLOCK, &term, nullptr);
  if (!TCPObjectAttach(client_object, fd)) {
    sockaddr_in peer = {};
    socklen_t length = sizeof peer;
    getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
    log_numbered("401 Internal error: cannot set socket for client %s", dotted(peer.sin_addr).c_str());
    _exit(0);
  }
  TCPSetTimeout(server_timeout);
  gopher_serve(client_object, master_list);
  TCPObjectClose(client_object);
  // The statistics line is written; what the child still holds is the
  // parent's memory (some of it owned by threads that only the parent has).
  _exit(0);
}

// The stop event ends the program at once, as the watcher of daemonize
// would.
void test_stop_event() {
  if (stop_event != nullptr && WaitForSingleObject(stop_event, 0) == WAIT_OBJECT_0) ExitProcess(1);
}

[[noreturn]] void gopher_accept_loop() {
  file_changed(server_path, &server_change, PRIME_INTERVAL);
  int failures = 0;
  bool paused_logged = false;
  int wait_ms = stop_event != nullptr ? STOP_TEST_MS : -1;
  for (;;) {
    test_stop_event();
    if (exit_requested) gopher_exit();
    // At the limit of children no connection is taken until one ends.
    if (running_children() >= static_cast<size_t>(max_children)) {
      if (!paused_logged) {
        log_numbered("301 Internal warning: %d gopher children running - not accepting until one ends",
                     max_children);
        paused_logged = true;
      }
      std::vector<pollfd> fds;
      if (wake_pipe[0] >= 0) fds.push_back({wake_pipe[0], POLLIN, 0});
      for (const CHILD& c : children) fds.push_back({c.pipe, POLLIN, 0});
      poll(fds.data(), fds.size(), stop_event != nullptr ? STOP_TEST_MS : 1000);
      continue;
    }
    paused_logged = false;
    pollfd fds[2] = {{listener->fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    int ready = poll(fds, wake_pipe[0] >= 0 ? 2 : 1, wait_ms);
    if (ready <= 0 || exit_requested) continue;
    if (!(fds[0].revents & (POLLIN | POLLERR | POLLHUP))) continue;
    sockaddr_in peer = {};
    socklen_t peer_length = sizeof peer;
    int fd = accept(listener->fd, reinterpret_cast<sockaddr*>(&peer), &peer_length);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // Failures of one connection say nothing about the listener.
      bool one_connection = errno == ECONNABORTED || errno == EPROTO || errno == ENETDOWN || errno == ENOPROTOOPT ||
                            errno == EHOSTDOWN || errno == ENONET || errno == EHOSTUNREACH || errno == EOPNOTSUPP ||
                            errno == ENETUNREACH || errno == ETIMEDOUT;
      log_numbered("301 Internal warning: accept failed (%m)");
      if (one_connection) continue;
      if (failures++ >= ACCEPT_FAILURES_MAX) gopher_exit();
      continue;
    }
    failures = 0;
    running_children();  // children that ended during the wait
    if (!client_within_share(peer.sin_addr.s_addr)) {
      close(fd);
      continue;
    }
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    if (file_changed(server_path, &server_change, REREAD_INTERVAL)) {
      log_numbered("109 re-reading gopher configuration file");
      GOPHER_SERVER* fresh = server_list_load(server_path);
      if (fresh != nullptr) {
        server_list_free(master_list);
        master_list = fresh;
      } else {
        log_numbered("301 Internal warning: Unable to reload gopher server table");
      }
    }
    TCPLinger(fd, 0, 0);
    int child_pipe[2];
    if (pipe(child_pipe) != 0) {
      log_numbered("603 fork failed (%m)");
      close(fd);
      continue;
    }
    pid_t pid = fork();
    if (pid < 0) {
      log_numbered("603 fork failed (%m)");
      close(fd);
      close(child_pipe[0]);
      close(child_pipe[1]);
      continue;
    }
    if (pid == 0) {
      close(child_pipe[0]);
      gopher_child(fd, child_pipe[1]);
    }
    close(fd);
    close(child_pipe[1]);
    fcntl(child_pipe[0], F_SETFD, FD_CLOEXEC);
    children.push_back({child_pipe[0], peer.sin_addr.s_addr});
  }
}

}  // namespace

bool gopher_killed() { return kill_requested != 0; }

void gopher_note_server(int fd) {
  server_fd_for_kill = fd;
  if (kill_requested && fd >= 0) shutdown(fd, SHUT_RDWR);
}

void gopher_set_request_wait(int ms) { request_wait_ms = ms > 0 ? ms : GOPHER_REQUEST_WAIT_MS; }

void gopher_serve(TCPObject* client, const GOPHER_SERVER* list) {
  GOPHER_ITEM request;
  item_init(&request);
  STATS_INFO* stats = stats_alloc();
  stats->label = "gopher";
  stats->id = static_cast<uint32_t>(getpid());
  stats_register(stats);
  CONN_INFO info = {};
  char logged_selector[512] = "";

  do {
    int rc = tr_get_conn_info(client->fd, &info);
    stats->src = info.source.address;
    if (rc != 0) {
      if (rc == -2) {
        stats->result = "Immediate client close";
      } else {
        log_numbered("401 Internal error: tr_get_conn_info fails! (%%m)");
      }
      break;
    }
    const char* host_name = info.source.hostname;
    std::string client_name =
        safe_text(host_name && *host_name ? host_name : dotted(info.source.address.sin_addr).c_str());

    // The request line must come in time; the answers wait no longer on a
    // client than on a server.
    TCPSetSocketTimeouts(client->fd, request_wait_ms, server_timeout * 1000);
    char* line = TCPReadLine(client);
    int length = line ? client->line_length : 0;
    bool too_long = line != nullptr && length == client->capacity && line[length - 1] != '\n';
    if (line == nullptr || too_long || gopher_killed()) {
      if (line != nullptr) stats->from_client += length;
      log_numbered("343 burrowd Warning: aborted client %s - bad selector", client_name.c_str());
      stats->result = "Bad selector";
      break;
    }
    stats->from_client += length;
    std::string selector(line, strnlen(line, static_cast<size_t>(length)));
    size_t cut = selector.find_first_of("\r\n");
    if (cut != std::string::npos) selector.resize(cut);
    TCPSetSocketTimeouts(client->fd, server_timeout * 1000, server_timeout * 1000);

    bool pass_through = (info.flags & CI_FORWARDED) != 0;
    bool root = !pass_through && (selector.empty() || selector == "\t+");
    if (!pass_through && !root) {
      bool decoded = selector.size() <= ITEM_SELECTOR_MAX;
      if (decoded) {
        memcpy(request.selector, selector.c_str(), selector.size() + 1);
        decoded = request_decode_selector(&request, info.source.address.sin_addr.s_addr) != 0;
      }
      if (!decoded) {
        log_numbered("343 burrowd Warning: Unauthorized selector string from %s", client_name.c_str());
        stats->result = "Unauthorized selector";
        break;
      }
      snprintf(logged_selector, sizeof logged_selector, "%.511s", request.selector);
      printable_for_log(logged_selector);
      sockaddr_in kept_local = info.local;
      std::string port_text = std::to_string(request.port);
      bool destination_set = destination_ok(&request) && tr_set_dest(&info, request.host, port_text.c_str()) == 0;
      info.local = kept_local;  // the address the client reached, for rewriting
      if (!destination_set) {
        char host[ITEM_HOST_MAX + 1];
        snprintf(host, sizeof host, "%s", request.host);
        printable_for_log(host);
        send_text(client, stats, denied_line(client_name, safe_text(host)));
        stats->result = "Bad destination";
        break;
      }
      stats->arg = logged_selector;
    } else if (pass_through) {
      snprintf(logged_selector, sizeof logged_selector, "%.511s", selector.c_str());
      printable_for_log(logged_selector);
      stats->arg = logged_selector;
    }

    char** answers = nullptr;
    uint32_t id = static_cast<uint32_t>(getpid());
    int verdict = tr_verify(&answers, "gopher", &info, id, nullptr, stats);
    if (verdict == 0) verdict = tr_verify_auth(&answers, &info, id, nullptr, stats);
    free(answers);
    if (verdict != 0) {
      const char* name = info.destination.hostname;
      std::string destination = safe_text(name && *name ? name : dotted(info.destination.address.sin_addr).c_str());
      send_text(client, stats, denied_line(client_name, destination));
      if (stats->result == nullptr) stats->result = "Access denied";
      break;
    }

    if (root) {
      gopher_root_menu(client, &info, stats, list, client_name.c_str());
    } else if (pass_through) {
      gopher_relay_raw(client, &info, stats, selector.c_str());
    } else if (request.type == '1' || request.type == '7') {
      gopher_relay_menu(client, &info, stats, request.selector, client_name.c_str());
    } else if (request.type != '\0' && strchr("034569Ighs", request.type) != nullptr) {
      gopher_relay_raw(client, &info, stats, request.selector);
    }
  } while (false);

  if (gopher_killed()) stats->end_msg = "Killed by operator";
  stats_end(stats, 1);
  stats_free(stats);
  tr_free_conn_info(&info);
}

int burrowd_main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "Usage %s config-file port\n", argv[0]);
    return 1;
  }
  server_path = argv[1];
  int port = atoi(argv[2]);
  openlog("burrowd", 13, LOG_LOCAL0);
  if (!config_enabled("burrowd")) return 1;
  server_timeout = static_cast<int>(config_get_int("burrowd.timeout", 300));
  if (server_timeout <= 0) server_timeout = 300;
  max_children = static_cast<int>(config_get_int("burrowd.max_children", 256));
  if (max_children <= 0) max_children = 256;

  if (!gopher_load_servers(server_path)) {
    fprintf(stderr, "Cannot load server file '%s'- aborting!\n", server_path);
    return 1;
  }
  listener = TCPObjectOpenAddr(GOPHER_LISTEN_CAPACITY, TCP_MODE_LISTEN, INADDR_ANY, port, 100);
  if (listener == nullptr) {
    fprintf(stderr, "Aborting startup - cannot listen at %lx/%d", 0ul, port);
    return 1;
  }
  log_numbered("122 Daemon listening on port(s): %d/tcp", port);
  tr_note_driver();
  client_object = TCPObjectNew(GOPHER_CLIENT_CAPACITY);
  if (client_object == nullptr) {
    fprintf(stderr, "Aborting startup - client socket or malloc failure");
    return 1;
  }
  if (loud_flags == 0) {
    // The reaper of daemonize; the stop event is watched by the accept loop.
    if (daemonize(0, 0, 1, "burrowd", 1) != 0) {
      log_numbered("401 Internal error: daemonize failed!");
      return 1;
    }
    stop_event = OpenEventA(SYNCHRONIZE, FALSE, SERVICE_EVENT_NAME);
    if (stop_event == nullptr) {
      log_numbered("610 Internal error: Unable to open event %s. Maybe the Ostrel is not installed?",
                   SERVICE_EVENT_NAME);
      return 1;
    }
  } else {
    // Without daemonize nothing would collect the ended children.
    struct sigaction action = {};
    action.sa_handler = daemonize_reaper;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, nullptr);
  }
  gopher_signals();
  // A connection gone between the wait and the accept must not block the
  // loop.
  fcntl(listener->fd, F_SETFL, fcntl(listener->fd, F_GETFL) | O_NONBLOCK);
  gopher_accept_loop();
}

}  // namespace ostrel
