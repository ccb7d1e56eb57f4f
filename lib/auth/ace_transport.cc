// The ACE client's UDP exchange: one 124-byte request, rounds of
// retransmission to the configured servers, and acceptance only of a reply
// from one of them that is not a late copy of the last accepted reply.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "lib/auth/ace_client.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/resolver.h"

namespace ostrel {
namespace {

ACE_CONTEXT context;
constexpr int DEFAULT_SERVICE_PORT = 755;

struct SERVER {
  struct sockaddr_in address;
};

// The servers of this exchange; empty after the warning that says why.
std::vector<SERVER> server_list() {
  const ACE_CONFIG* c = ace_config();
  std::vector<SERVER> list;
  if (c->use_services) {
    int port = 0;
    struct servent entry, *found = nullptr;
    char scratch[1024];
    if (getservbyname_r(c->service, c->protocol, &entry, scratch, sizeof scratch, &found) == 0 && found) {
      port = ntohs(static_cast<uint16_t>(found->s_port));
    } else if (strcmp(c->service, "securid") == 0 && strcmp(c->protocol, "udp") == 0) {
      port = DEFAULT_SERVICE_PORT;
    } else {
      char service[80], protocol[16];
      ace_warning("Unable to locate %s/%s in the Unix services file.", strsafe(service, c->service, sizeof service),
                  strsafe(protocol, c->protocol, sizeof protocol));
      return list;
    }
    for (int i = 0; i < c->server_count; i++) {
      uint32_t a = 0;
      if (!c->server_names[i][0] || resolver_lookup(c->server_names[i], &a, 1) < 1) {
        char safe[160];
        ace_warning("Unable to resolve ACE/Server name <%s>", strsafe(safe, c->server_names[i], sizeof safe));
        break;
      }
      SERVER s = {};
      s.address.sin_family = AF_INET;
      s.address.sin_port = htons(static_cast<uint16_t>(port));
      s.address.sin_addr.s_addr = a;
      list.push_back(s);
    }
  } else {
    for (int i = 0; i < c->server_count; i++) {
      SERVER s = {};
      s.address.sin_family = AF_INET;
      s.address.sin_port = htons(static_cast<uint16_t>(c->port));
      s.address.sin_addr.s_addr = c->server_addresses[i];
      list.push_back(s);
    }
  }
  if (list.empty()) ace_warning("Unable to locate ACE/Server host");
  return list;
}

bool send_to(int socket, const uint8_t* request, const struct sockaddr_in& to) {
  ssize_t n = sendto(socket, request, ACE_MSG_SIZE, MSG_NOSIGNAL, reinterpret_cast<const struct sockaddr*>(&to),
                     sizeof to);
  return n == static_cast<ssize_t>(ACE_MSG_SIZE);
}

std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

}  // namespace

ACE_CONTEXT* ace_context() { return &context; }

int ace_open_socket() {
  if (context.socket >= 0) close(context.socket);
  context.socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (context.socket < 0) {
    ace_warning("Unable to create ACE/Server socket");
    return -1;
  }
  char name[257];
  config_get_string("ace.interface_nearest_server", "", name, 64);
  if (!name[0]) {
    if (gethostname(name, sizeof name) != 0) {
      ace_warning("gethostname failed");
      ace_close();
      return -1;
    }
    name[sizeof name - 1] = '\0';
  }
  uint32_t addresses[2] = {0, 0};
  int found = resolver_lookup(name, addresses, 2);
  if (found < 1) {
    char safe[600];
    ace_warning("gethostbyname failed for host <%s>.", strsafe(safe, name, sizeof safe));
    ace_close();
    return -1;
  }
  context.local_multiple = found > 1;
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = addresses[0];
  if (bind(context.socket, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0) {
    ace_warning("Unable to bind ACE/Server socket");
    ace_close();
    return -1;
  }
  socklen_t length = sizeof context.local;
  if (getsockname(context.socket, reinterpret_cast<struct sockaddr*>(&context.local), &length) != 0) {
    ace_warning("getsockname failed");
    ace_close();
    return -1;
  }
  return 0;
}

void ace_close() {
  if (context.socket >= 0) close(context.socket);
  context.socket = -1;
}

int ace_exchange(ACE_CONTEXT* x) {
  const ACE_CONFIG* c = ace_config();
  if (x->socket < 0) return 0;
  std::vector<SERVER> servers = server_list();
  if (servers.empty()) return 0;
  if (x->mode == ACE_MODE_NEW || x->current < 0 || x->current >= static_cast<int>(servers.size())) {
    x->current = 0;
    x->timeout = c->timeout;
  }
  if (x->timeout <= 0) x->timeout = c->timeout;
  int sent = 0, received = 0;
  for (int round = 0; round < c->rounds; round++) {
    const SERVER& current = servers[static_cast<size_t>(x->current)];
    if (!send_to(x->socket, x->request, current.address)) {
      ace_warning("Unable to send to the ACE/Server.");
      return 0;
    }
    sent++;
    if (x->mode == ACE_MODE_NEW && servers.size() > 1) {
      int other = x->current == 0 ? 1 : 0;
      if (send_to(x->socket, x->request, servers[static_cast<size_t>(other)].address)) sent++;
    }
    auto deadline = now() + std::chrono::seconds(x->timeout > 0 ? x->timeout : 0);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()).count();
      if (left <= 0) break;
      struct pollfd p = {x->socket, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (p.revents & (POLLERR | POLLNVAL))) break;
      uint8_t data[ACE_MSG_SIZE + 1];
      struct sockaddr_in from = {};
      socklen_t from_length = sizeof from;
      ssize_t n = recvfrom(x->socket, data, sizeof data, 0, reinterpret_cast<struct sockaddr*>(&from), &from_length);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n != static_cast<ssize_t>(ACE_MSG_SIZE)) continue;
      // A late copy of the reply that ended an exchange in which more
      // requests went out than replies came back.
      if (x->have_accepted && x->accepted_sent > x->accepted_received && memcmp(data, x->accepted, ACE_MSG_SIZE) == 0)
        continue;
      received++;
      for (size_t i = 0; i < servers.size(); i++) {
        if (from.sin_addr.s_addr == servers[i].address.sin_addr.s_addr &&
            from.sin_port == servers[i].address.sin_port) {
          x->current = static_cast<int>(i);
          memcpy(x->reply, data, ACE_MSG_SIZE);
          memcpy(x->accepted, data, ACE_MSG_SIZE);
          x->have_accepted = true;
          x->accepted_sent = sent;
          x->accepted_received = received;
          return 1;
        }
      }
    }
  }
  char server[INET_ADDRSTRLEN] = "", local[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &servers[static_cast<size_t>(x->current)].address.sin_addr, server, sizeof server);
  inet_ntop(AF_INET, &x->local.sin_addr, local, sizeof local);
  if (x->local_multiple)
    log_numbered("301 Internal warning: no response received from ACE/Server on %s. Multiple addresses were found "
                 "for the local host. Is %s the address of the interface nearest to the ACE/Server? If not, then "
                 "set 'ace.interface_nearest_server'",
                 server, local);
  else
    log_numbered("301 Internal warning: no response received from ACE/Server on %s.", server);
  return 0;
}

int call_acm(int type, ACE_CONTEXT* x, int protocol) {
  const int cipher = ace_config()->cipher;
  x->request[ACE_AT_TYPE] = static_cast<uint8_t>(type);
  x->request[ACE_AT_PROTOCOL] = static_cast<uint8_t>(protocol);
  if (type != ACE_MSG_BAD_PASSCODE) {
    x->request[ACE_AT_SIZE] = 0;
    x->request[ACE_AT_SIZE + 1] = 16;
  }
  bool follow = type == ACE_MSG_NEXT_CODE || type == ACE_MSG_NEW_PIN;
  x->request[ACE_AT_ECHO] = follow ? x->reply[ACE_AT_ECHO] : 0;
  bool sealed_secret = type == ACE_MSG_CHECK && x->has_secret;
  if (follow) ace_seal(x->request + ACE_SEAL_FROM, x->digest + 32, ACE_MSG_SIZE - ACE_SEAL_FROM, cipher);
  if (sealed_secret)
    ace_seal(x->request + ACE_SEAL_SECRET_FROM, x->node_secret, ACE_MSG_SIZE - ACE_SEAL_SECRET_FROM, cipher);
  if (type == ACE_MSG_CHECK) x->mode = x->has_secret ? ACE_MODE_NEW : ACE_MODE_FOLLOW;
  else if (follow || type == ACE_MSG_HISTORY) x->mode = ACE_MODE_FOLLOW;
  else x->mode = ACE_MODE_NEW;
  x->last_type = type;
  int accepted = ace_exchange(x);
  OPENSSL_cleanse(x->request, sizeof x->request);
  memset(&x->parsed, 0, sizeof x->parsed);
  if (!accepted) {
    memset(x->reply, 0, sizeof x->reply);
    x->parsed.code = ACE_CODE_REFUSED;
    return ACE_CODE_REFUSED;
  }
  bool refused = false;
  constexpr size_t region = ACE_MSG_SIZE - ACE_SEAL_FROM;
  if (follow) {
    refused = ace_unseal(x->reply + ACE_SEAL_FROM, x->digest + 48, region, cipher) != 0;
  } else if (type == ACE_MSG_CHECK) {
    uint8_t copy[ACE_MSG_SIZE];
    memcpy(copy, x->reply, sizeof copy);
    if (ace_unseal(copy + ACE_SEAL_FROM, x->digest + 16, region, cipher) == 0) {
      memcpy(x->reply, copy, sizeof copy);
    } else {
      // A refusal comes sealed with the first digest bytes; its data stay
      // readable for the history of refused passcodes.
      ace_unseal(x->reply + ACE_SEAL_FROM, x->digest, region, cipher);
      refused = true;
    }
    OPENSSL_cleanse(copy, sizeof copy);
  }
  ace_msg_parse_reply(x->reply, &x->parsed);
  if (refused) {
    x->parsed.code = ACE_CODE_REFUSED;
    x->parsed.has_secret = false;
  }
  return x->parsed.code;
}

}  // namespace ostrel
