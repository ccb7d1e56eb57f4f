#include "platform/desktop/dde.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/process/exitcode.h"

namespace ostrel {
namespace {

// Wire messages (one datagram each): a kind byte, a 32-bit sequence number
// and the body. A client sends connect (body: the topic) and execute (body:
// the command); the server answers each with accept or refuse carrying the
// request's number.
constexpr char kConnect = 'C';
constexpr char kExecute = 'E';
constexpr char kAccept = 'A';
constexpr char kRefuse = 'R';
constexpr size_t kHeader = 5;
constexpr size_t kMaxMessage = kHeader + kDdeMaxData + 1;
constexpr int kConnectTimeoutMs = 10000;
constexpr size_t kMaxServiceName = 64;
// Conversations one server instance holds at once; a client beyond them
// is refused.
constexpr size_t kMaxServed = 256;

struct StringRecord {
  std::string text;
};

struct DataRecord {
  std::vector<BYTE> bytes;
};

struct Instance;

struct Conversation {
  int fd = -1;
  DWORD instance = 0;
  bool server_side = false;
  bool connected = false;
  DWORD pid = 0;
  DWORD uid = 0;
  std::string service;
  std::string topic;
  uint32_t sequence = 0;
  std::mutex io;
};

struct Instance {
  DWORD id = 0;
  PFNCALLBACK callback = nullptr;
  DWORD commands = 0;
  UINT last_error = DMLERR_NO_ERROR;
  int wake[2] = {-1, -1};
  std::thread server;
  std::map<std::string, int> listeners;  // service file name -> socket
  std::set<Conversation*> conversations;
};

// Every record handed out, so a handle that names none is refused rather
// than followed.
std::recursive_mutex g_mutex;
std::map<DWORD, Instance*> g_instances;
std::set<StringRecord*> g_strings;
std::set<DataRecord*> g_data;
std::set<Conversation*> g_conversations;
DWORD g_next_instance = 1;

template <typename T>
T* lookup(const std::set<T*>& set, void* h) {
  return set.count(static_cast<T*>(h)) ? static_cast<T*>(h) : nullptr;
}

Instance* instance_of(DWORD id) {
  auto it = g_instances.find(id);
  return it == g_instances.end() ? nullptr : it->second;
}

// Records the instance's error and the thread's last error.
void dde_error(DWORD instance, UINT dml, DWORD win32) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (Instance* in = instance_of(instance)) in->last_error = dml;
  SetLastError(win32);
}

// The socket file of a service; false for a name that cannot be one.
bool service_file(const std::string& service, std::string* out) {
  if (service.empty() || service.size() > kMaxServiceName || service[0] == '.') return false;
  std::string name;
  for (char c : service) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!isalnum(u) && c != '.' && c != '_' && c != '-') return false;
    name += static_cast<char>(tolower(u));
  }
  std::string dir = private_run_directory("dde");
  if (dir.empty()) return false;
  *out = dir + "/" + name;
  return true;
}

bool socket_address(const std::string& path, sockaddr_un* a) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  memcpy(a->sun_path, path.c_str(), path.size() + 1);
  return true;
}

bool send_message(int fd, char kind, uint32_t sequence, const void* body, size_t size) {
  std::vector<char> m(kHeader + size);
  m[0] = kind;
  memcpy(&m[1], &sequence, 4);
  if (size) memcpy(&m[kHeader], body, size);
  ssize_t n;
  do n = send(fd, m.data(), m.size(), MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(m.size());
}

// The answer to request sequence within timeout_ms (INFINITE: no limit):
// 1 accepted, 0 refused, -1 timed out, -2 the peer went away.
int await_answer(int fd, uint32_t sequence, DWORD timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int wait = -1;
    if (timeout_ms != INFINITE) {
      timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long long spent = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
      if (spent >= timeout_ms) return -1;
      wait = static_cast<int>(timeout_ms - spent);
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -2;
    if (r == 0) return -1;
    char m[kHeader];
    ssize_t n = recv(fd, m, sizeof m, MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < static_cast<ssize_t>(kHeader)) return -2;
    uint32_t got;
    memcpy(&got, &m[1], 4);
    // An answer to an earlier request that timed out is passed over.
    if (got != sequence) continue;
    return m[0] == kAccept ? 1 : 0;
  }
}

HSZ make_string(const std::string& text) {
  auto* s = new StringRecord{text};
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_strings.insert(s);
  return s;
}

void free_string(HSZ h) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (StringRecord* s = lookup(g_strings, h)) {
    g_strings.erase(s);
    delete s;
  }
}

Conversation* new_conversation(int fd, DWORD instance, bool server_side) {
  auto* c = new Conversation;
  c->fd = fd;
  c->instance = instance;
  c->server_side = server_side;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_conversations.insert(c);
  if (Instance* in = instance_of(instance)) in->conversations.insert(c);
  return c;
}

// owner: the instance, also while it is being ended (no longer listed).
void end_conversation(Conversation* c, Instance* owner = nullptr) {
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    g_conversations.erase(c);
    if (!owner) owner = instance_of(c->instance);
    if (owner) owner->conversations.erase(c);
  }
  close(c->fd);
  delete c;
}

HDDEDATA call_back(Instance* in, UINT type, Conversation* c, HSZ hsz1, HSZ hsz2, HDDEDATA data) {
  return in->callback ? in->callback(type, 0, c, hsz1, hsz2, data, 0, 0) : nullptr;
}

// One message of a server-side conversation; false when it ends.
bool serve_message(Instance* in, Conversation* c) {
  std::vector<char> m(kMaxMessage);
  ssize_t n = recv(c->fd, m.data(), m.size(), MSG_TRUNC | MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n < static_cast<ssize_t>(kHeader)) return false;
  DdeMessage message;
  if (!dde_decode_message(m.data(), static_cast<size_t>(n), &message)) {
    // Too long for a command: refused, the conversation goes on.
    uint32_t sequence;
    memcpy(&sequence, &m[1], 4);
    return send_message(c->fd, kRefuse, sequence, nullptr, 0);
  }
  uint32_t sequence = message.sequence;
  if (!c->connected) {
    if (message.kind != kConnect) return false;
    c->topic = message.body;
    bool accepted = false;
    if (!(in->commands & CBF_FAIL_CONNECTIONS)) {
      HSZ topic = make_string(c->topic);
      HSZ service = make_string(c->service);
      accepted = call_back(in, XTYP_CONNECT, c, topic, service, nullptr) != nullptr;
      free_string(topic);
      free_string(service);
    }
    if (!send_message(c->fd, accepted ? kAccept : kRefuse, sequence, nullptr, 0) || !accepted) return false;
    c->connected = true;
    return true;
  }
  if (message.kind != kExecute) return false;
  bool acknowledged = false;
  if (!(in->commands & CBF_FAIL_EXECUTES)) {
    HDDEDATA data = DdeCreateDataHandle(in->id, reinterpret_cast<const BYTE*>(message.body.data()),
                                        static_cast<DWORD>(message.body.size()), 0, nullptr, 0, 0);
    HSZ topic = make_string(c->topic);
    acknowledged = data && reinterpret_cast<uintptr_t>(call_back(in, XTYP_EXECUTE, c, topic, nullptr, data)) ==
                               DDE_FACK;
    free_string(topic);
    if (data) DdeFreeDataHandle(data);
  }
  return send_message(c->fd, acknowledged ? kAccept : kRefuse, sequence, nullptr, 0);
}

// The server thread of an instance: new conversations on its services and
// the messages of those it has, until the instance ends.
void serve(Instance* in) {
  std::vector<Conversation*> served;
  for (;;) {
    std::vector<pollfd> fds{{in->wake[0], POLLIN, 0}};
    std::vector<std::pair<int, std::string>> listeners;
    {
      std::lock_guard<std::recursive_mutex> lock(g_mutex);
      for (const auto& [name, fd] : in->listeners) listeners.emplace_back(fd, name);
    }
    for (const auto& l : listeners) fds.push_back({l.first, POLLIN, 0});
    for (Conversation* c : served) fds.push_back({c->fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      char b;
      if (read(in->wake[0], &b, 1) == 1 && b == 'q') break;
      continue;
    }
    for (size_t i = 0; i < listeners.size(); ++i) {
      if (!fds[1 + i].revents) continue;
      int fd = accept4(listeners[i].first, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (served.size() >= kMaxServed) {
        close(fd);
        continue;
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        continue;
      }
      Conversation* c = new_conversation(fd, in->id, true);
      c->pid = static_cast<DWORD>(cred.pid);
      c->uid = static_cast<DWORD>(cred.uid);
      c->service = listeners[i].second;
      served.push_back(c);
    }
    size_t base = 1 + listeners.size();
    std::vector<Conversation*> still;
    for (size_t i = 0; i < served.size(); ++i) {
      Conversation* c = served[i];
      bool keep = i + base >= fds.size() || !fds[i + base].revents || serve_message(in, c);
      if (keep) {
        still.push_back(c);
        continue;
      }
      if (c->connected) call_back(in, XTYP_DISCONNECT, c, nullptr, nullptr, nullptr);
      end_conversation(c, in);
    }
    served.swap(still);
  }
  for (Conversation* c : served) end_conversation(c, in);
}

void wake_server(Instance* in, char why) {
  if (in->wake[1] >= 0) {
    ssize_t n;
    do n = write(in->wake[1], &why, 1);
    while (n < 0 && errno == EINTR);
  }
}

}  // namespace

bool dde_decode_message(const char* data, size_t size, DdeMessage* out) {
  if (!data || size < kHeader || size > kMaxMessage) return false;
  out->kind = data[0];
  memcpy(&out->sequence, data + 1, 4);
  out->body.assign(data + kHeader, size - kHeader);
  return true;
}

UINT DdeInitializeA(DWORD* instance, PFNCALLBACK callback, DWORD commands, DWORD) {
  if (platform_should_fail("DdeInitializeA")) return DMLERR_SYS_ERROR;
  if (!instance || *instance != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return DMLERR_INVALIDPARAMETER;
  }
  auto* in = new Instance;
  in->callback = callback;
  in->commands = commands;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  in->id = g_next_instance++;
  g_instances[in->id] = in;
  *instance = in->id;
  return DMLERR_NO_ERROR;
}

BOOL DdeUninitialize(DWORD instance) {
  if (platform_should_fail("DdeUninitialize")) return FALSE;
  Instance* in;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    in = instance_of(instance);
    if (!in) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    g_instances.erase(instance);
  }
  if (in->server.joinable()) {
    wake_server(in, 'q');
    in->server.join();
  }
  for (const auto& [name, fd] : in->listeners) {
    std::string path;
    if (service_file(name, &path)) unlink(path.c_str());
    close(fd);
  }
  std::vector<Conversation*> left;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    left.assign(in->conversations.begin(), in->conversations.end());
    in->conversations.clear();
  }
  for (Conversation* c : left) end_conversation(c, in);
  for (int fd : in->wake)
    if (fd >= 0) close(fd);
  delete in;
  return TRUE;
}

UINT DdeGetLastError(DWORD instance) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  Instance* in = instance_of(instance);
  if (!in) return DMLERR_INVALIDPARAMETER;
  UINT e = in->last_error;
  in->last_error = DMLERR_NO_ERROR;
  return e;
}

HSZ DdeCreateStringHandleA(DWORD instance, const char* text, int) {
  if (platform_should_fail("DdeCreateStringHandleA")) return nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    if (!instance_of(instance) || !text || strlen(text) > 255) {
      dde_error(instance, DMLERR_INVALIDPARAMETER, ERROR_INVALID_PARAMETER);
      return nullptr;
    }
  }
  return make_string(text);
}

BOOL DdeFreeStringHandle(DWORD, HSZ hsz) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!lookup(g_strings, hsz)) return FALSE;
  free_string(hsz);
  return TRUE;
}

DWORD DdeQueryStringA(DWORD, HSZ hsz, char* buffer, DWORD size, int) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  StringRecord* s = lookup(g_strings, hsz);
  if (!s) return 0;
  if (buffer && size > 0) {
    size_t n = s->text.size() < size - 1 ? s->text.size() : size - 1;
    memcpy(buffer, s->text.data(), n);
    buffer[n] = '\0';
    return static_cast<DWORD>(n);
  }
  return static_cast<DWORD>(s->text.size());
}

HCONV DdeConnect(DWORD instance, HSZ service, HSZ topic, void*) {
  if (platform_should_fail("DdeConnect")) return nullptr;
  std::string service_text, topic_text;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    StringRecord* s = lookup(g_strings, service);
    StringRecord* t = lookup(g_strings, topic);
    if (!instance_of(instance) || !s || !t) {
      dde_error(instance, DMLERR_INVALIDPARAMETER, ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    service_text = s->text;
    topic_text = t->text;
  }
  std::string path;
  sockaddr_un a;
  if (!service_file(service_text, &path) || !socket_address(path, &a)) {
    dde_error(instance, DMLERR_NO_CONV_ESTABLISHED, ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    dde_error(instance, DMLERR_SYS_ERROR, set_last_error_from_errno(errno));
    return nullptr;
  }
  int r;
  do r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  while (r < 0 && errno == EINTR);
  if (r < 0) {
    close(fd);
    dde_error(instance, DMLERR_NO_CONV_ESTABLISHED, ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  int answer = send_message(fd, kConnect, 0, topic_text.data(), topic_text.size())
                   ? await_answer(fd, 0, kConnectTimeoutMs)
                   : -2;
  if (answer != 1) {
    close(fd);
    dde_error(instance, DMLERR_NO_CONV_ESTABLISHED, answer == 0 ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  Conversation* c = new_conversation(fd, instance, false);
  c->connected = true;
  c->service = service_text;
  c->topic = topic_text;
  c->sequence = 1;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    c->pid = static_cast<DWORD>(cred.pid);
    c->uid = static_cast<DWORD>(cred.uid);
  }
  return c;
}

BOOL DdeDisconnect(HCONV conv) {
  if (platform_should_fail("DdeDisconnect")) return FALSE;
  Conversation* c;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    c = lookup(g_conversations, conv);
    // A server's conversations end with their client or the instance.
    if (!c || c->server_side) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    g_conversations.erase(c);
    if (Instance* in = instance_of(c->instance)) in->conversations.erase(c);
  }
  { std::lock_guard<std::mutex> io(c->io); }
  close(c->fd);
  delete c;
  return TRUE;
}

BOOL DdeQueryConvPeer(HCONV conv, DWORD* pid, DWORD* uid) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  Conversation* c = lookup(g_conversations, conv);
  if (!c) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (pid) *pid = c->pid;
  if (uid) *uid = c->uid;
  return TRUE;
}

HDDEDATA DdeCreateDataHandle(DWORD instance, const BYTE* source, DWORD size, DWORD offset, HSZ, UINT, UINT) {
  if (platform_should_fail("DdeCreateDataHandle")) return nullptr;
  if (size > kDdeMaxData + 1) {
    dde_error(instance, DMLERR_INVALIDPARAMETER, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto* d = new DataRecord;
  if (source) d->bytes.assign(source + offset, source + offset + size);
  else d->bytes.assign(size, 0);
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_data.insert(d);
  return d;
}

DWORD DdeGetData(HDDEDATA data, BYTE* buffer, DWORD size, DWORD offset) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  DataRecord* d = lookup(g_data, data);
  if (!d) return 0;
  if (!buffer) return static_cast<DWORD>(d->bytes.size());
  if (offset >= d->bytes.size()) return 0;
  size_t n = d->bytes.size() - offset < size ? d->bytes.size() - offset : size;
  memcpy(buffer, d->bytes.data() + offset, n);
  return static_cast<DWORD>(n);
}

BOOL DdeFreeDataHandle(HDDEDATA data) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  DataRecord* d = lookup(g_data, data);
  if (!d) return FALSE;
  g_data.erase(d);
  delete d;
  return TRUE;
}

HDDEDATA DdeClientTransaction(BYTE* data, DWORD size, HCONV conv, HSZ, UINT, UINT type, DWORD timeout,
                              DWORD* result) {
  if (result) *result = 0;
  std::vector<BYTE> bytes;
  Conversation* c;
  {
    std::lock_guard<std::recursive_mutex> lock(g_mutex);
    // A data handle given over is the system's from here on.
    if (size == 0xFFFFFFFFu) {
      DataRecord* d = lookup(g_data, data);
      if (d) {
        bytes = d->bytes;
        g_data.erase(d);
        delete d;
      }
      data = d ? data : nullptr;
    } else if (data) {
      bytes.assign(data, data + size);
    }
    c = lookup(g_conversations, conv);
    if (!c || c->server_side) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
  }
  DWORD instance = c->instance;
  if (platform_should_fail("DdeClientTransaction")) {
    dde_error(instance, DMLERR_SYS_ERROR, GetLastError());
    return nullptr;
  }
  if (type != XTYP_EXECUTE || (size == 0xFFFFFFFFu && !data) || timeout == TIMEOUT_ASYNC ||
      bytes.size() > kDdeMaxData + 1) {
    dde_error(instance, DMLERR_INVALIDPARAMETER, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  int answer;
  {
    std::lock_guard<std::mutex> io(c->io);
    uint32_t sequence = c->sequence++;
    answer = send_message(c->fd, kExecute, sequence, bytes.data(), bytes.size())
                 ? await_answer(c->fd, sequence, timeout)
                 : -2;
  }
  if (answer == 1) {
    if (result) *result = DDE_FACK;
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(1));
  }
  if (answer == -1) dde_error(instance, DMLERR_EXECACKTIMEOUT, ERROR_TIMEOUT);
  else if (answer == 0) dde_error(instance, DMLERR_NOTPROCESSED, ERROR_GEN_FAILURE);
  else dde_error(instance, DMLERR_NO_CONV_ESTABLISHED, ERROR_BROKEN_PIPE);
  return nullptr;
}

HDDEDATA DdeNameService(DWORD instance, HSZ service, HSZ, UINT command) {
  if (platform_should_fail("DdeNameService")) return nullptr;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  Instance* in = instance_of(instance);
  StringRecord* s = lookup(g_strings, service);
  if (!in || !s || !(command & (DNS_REGISTER | DNS_UNREGISTER))) {
    dde_error(instance, DMLERR_INVALIDPARAMETER, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A pure client serves nothing.
  if ((in->commands & APPCMD_CLIENTONLY) || (in->commands & CBF_FAIL_ALLSVRXACTIONS) == CBF_FAIL_ALLSVRXACTIONS) {
    dde_error(instance, DMLERR_DLL_USAGE, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string path;
  sockaddr_un a;
  if (!service_file(s->text, &path) || !socket_address(path, &a)) {
    dde_error(instance, DMLERR_INVALIDPARAMETER, ERROR_INVALID_NAME);
    return nullptr;
  }
  std::string key = path.substr(path.rfind('/') + 1);
  if (command & DNS_UNREGISTER) {
    auto it = in->listeners.find(key);
    if (it == in->listeners.end()) {
      dde_error(instance, DMLERR_INVALIDPARAMETER, ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    unlink(path.c_str());
    close(it->second);
    in->listeners.erase(it);
    wake_server(in, 'w');
    return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(1));
  }
  if (in->listeners.count(key)) return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(1));
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    dde_error(instance, DMLERR_SYS_ERROR, set_last_error_from_errno(errno));
    return nullptr;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EADDRINUSE) {
      DWORD e = set_last_error_from_errno(errno);
      close(fd);
      dde_error(instance, DMLERR_SYS_ERROR, e);
      return nullptr;
    }
    // A socket left by a server that ended is taken over; a live one is not.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) close(probe);
    struct stat st;
    if (live || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      close(fd);
      dde_error(instance, DMLERR_DLL_USAGE, ERROR_ALREADY_EXISTS);
      return nullptr;
    }
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      dde_error(instance, DMLERR_SYS_ERROR, set_last_error_from_errno(errno));
      return nullptr;
    }
  }
  if (chmod(path.c_str(), 0600) != 0 || listen(fd, 16) != 0) {
    DWORD e = set_last_error_from_errno(errno);
    close(fd);
    dde_error(instance, DMLERR_SYS_ERROR, e);
    return nullptr;
  }
  in->listeners[key] = fd;
  if (!in->server.joinable()) {
    if (pipe2(in->wake, O_CLOEXEC) != 0) {
      DWORD e = set_last_error_from_errno(errno);
      in->listeners.erase(key);
      unlink(path.c_str());
      close(fd);
      dde_error(instance, DMLERR_SYS_ERROR, e);
      return nullptr;
    }
    in->server = std::thread(serve, in);
  } else {
    wake_server(in, 'w');
  }
  return reinterpret_cast<HDDEDATA>(static_cast<uintptr_t>(1));
}

}  // namespace ostrel
