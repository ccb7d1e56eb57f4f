// A root process that dropped to a user and then starts or becomes a
// program of the user's choosing: the program (this test binary again,
// running only the ProgramSide case, as nobody) finds no descriptor of
// root's object table or of a shared section's memory, and no variable
// naming them. Were it handed the table, it would take the table's lock
// and hold it; root's object creation goes on while the program runs. The
// inherited event handle reaches the program through the broker (here a
// stand-in that the test serves on a socket, as root's service would),
// under its value and within its rights, also in a wait together with an
// event of the program's own. What the process held in root's table before
// an exec (a mutex its primary thread owns, an event only it holds) is
// let go once the exec has taken place, while the program runs on; so
// are the holds a started program came with, but for those it takes over.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/net/rpc.h"
#include "platform/process/inherit.h"
#include "platform/process/process.h"
#include "platform/sync/section.h"
#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync_table.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"

namespace ostrel {
namespace {

constexpr const char* kReportVariable = "OSTREL_DROP_TEST_REPORT";
constexpr const char* kTableVariable = "OSTREL_DROP_TEST_TABLE";  // "DEV:INODE" of root's table
constexpr const char* kHandleVariable = "OSTREL_DROP_TEST_HANDLE";  // an inherited event's value
constexpr const char* kBrokerVariable = "OSTREL_DROP_TEST_BROKER";  // the stand-in broker's socket
constexpr uid_t kNobody = 65534;

// The stand-in broker's wire: a request of words (op, wait-all, ms, tid,
// count, number of tokens, tokens), an answer (error, result, previous).
constexpr size_t kMaxWords = 6 + 8;

int connect_to(const char* path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un a = {};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

DWORD stand_in_call(const BrokerRequest& request, BrokerReply* reply) {
  const char* path = getenv(kBrokerVariable);
  int fd = path ? connect_to(path) : -1;
  if (fd < 0 || request.tokens.size() > kMaxWords - 6) {
    if (fd >= 0) close(fd);
    return RPC_S_SERVER_UNAVAILABLE;
  }
  uint32_t words[kMaxWords] = {static_cast<uint32_t>(request.op), request.wait_all, request.ms,
                               static_cast<uint32_t>(request.tid), static_cast<uint32_t>(request.count),
                               static_cast<uint32_t>(request.tokens.size())};
  for (size_t i = 0; i < request.tokens.size(); ++i) words[6 + i] = request.tokens[i];
  uint32_t answer[3] = {RPC_S_CALL_FAILED, 0, 0};
  bool ok = write(fd, words, sizeof words) == sizeof words && read(fd, answer, sizeof answer) == sizeof answer;
  close(fd);
  if (!ok) return RPC_S_CALL_FAILED;
  reply->result = answer[1];
  reply->previous = static_cast<int32_t>(answer[2]);
  return answer[0];
}

// The program's side: what it holds of root's, written to the report
// file as "tables N memory N variable N locked N brokered N pid N". A table
// found is locked and held until the program is ended.
TEST(SyncDrop, ProgramSide) {
  const char* report = getenv(kReportVariable);
  if (!report) GTEST_SKIP() << "runs in a started program only";
  const char* table = getenv(kTableVariable);
  int tables = 0, memory = 0, table_fd = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (struct dirent* e = readdir(d)) {
      char link[512];
      std::string path = std::string("/proc/self/fd/") + e->d_name;
      ssize_t n = readlink(path.c_str(), link, sizeof link - 1);
      struct stat st;
      if (n <= 0 || stat(path.c_str(), &st) != 0) continue;
      link[n] = '\0';
      std::string id = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
      if (table && id == table) {
        ++tables;
        table_fd = atoi(e->d_name);
      }
      if (strstr(link, "memfd:ostrel-section")) ++memory;
    }
    closedir(d);
  }
  bool variable = getenv("OSTREL_OBJECT_TABLE") != nullptr;
  bool locked = false;
  if (table_fd >= 0) {
    void* p = mmap(nullptr, sizeof(sync_table::Header), PROT_READ | PROT_WRITE, MAP_SHARED, table_fd, 0);
    if (p != MAP_FAILED) {
      int rc = pthread_mutex_lock(&static_cast<sync_table::Header*>(p)->lock);
      locked = rc == 0 || rc == EOWNERDEAD;
    }
  }
  // The inherited event's value, once the program took its inherited
  // handles: calls on it go through the broker (unset, it waits in vain;
  // set through it, root's event is set), a wait with an event of its own
  // finds whichever is set, and objects of the program's own get other
  // values.
  handle_adopt_inherited();
  sync_set_broker(nullptr, stand_in_call);
  const char* value = getenv(kHandleVariable);
  HANDLE inherited = handle_from_value(value ? static_cast<uint32_t>(strtoul(value, nullptr, 10)) : 0);
  HANDLE local = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HANDLE both[2] = {local, inherited};
  bool brokered = local && WaitForSingleObject(inherited, 0) == WAIT_TIMEOUT &&
                  WaitForMultipleObjects(2, both, FALSE, 30) == WAIT_TIMEOUT && SetEvent(inherited) &&
                  WaitForSingleObject(inherited, 0) == WAIT_OBJECT_0 &&
                  WaitForMultipleObjects(2, both, FALSE, 0) == WAIT_OBJECT_0 + 1 && SetEvent(local) &&
                  WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0;
  std::vector<HANDLE> own;
  for (int i = 0; i < 8; ++i) own.push_back(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  for (HANDLE h : own) {
    if (h == inherited) brokered = false;
    if (h) CloseHandle(h);
  }
  std::string temp = std::string(report) + ".tmp";
  if (FILE* f = fopen(temp.c_str(), "w")) {
    fprintf(f, "tables %d memory %d variable %d locked %d brokered %d pid %d\n", tables, memory, variable ? 1 : 0,
            locked ? 1 : 0, brokered ? 1 : 0, static_cast<int>(getpid()));
    fclose(f);
    rename(temp.c_str(), report);
  }
  // Runs on until the test ends it (beyond every wait of the test).
  sleep(120);
  _exit(0);
}

class SyncDropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the table is root's and the test drops to a user";
    ASSERT_TRUE(drive_.make("ostrel-drop", false));
    char tmpl[] = "/tmp/ostrel-drop-report-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    reports_ = tmpl;
    ASSERT_EQ(chown(tmpl, kNobody, kNobody), 0);
    event_ = CreateEventA(nullptr, TRUE, FALSE, "DropEvent");
    ASSERT_NE(event_, nullptr);
    ASSERT_TRUE(SetHandleInformation(event_, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE));
    SECURITY_ATTRIBUTES sa = {sizeof sa, &sd, FALSE};
    section_ = CreateFileMappingA(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0, 4096, "DropSection");
    ASSERT_NE(section_, nullptr);
    view_ = MapViewOfFile(section_, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(view_, nullptr);
    start_broker();
  }
  void TearDown() override {
    if (serving_.joinable()) {
      stop_ = true;
      serving_.join();
    }
    if (listener_ >= 0) close(listener_);
    if (view_) UnmapViewOfFile(view_);
    if (section_) CloseHandle(section_);
    if (event_) CloseHandle(event_);
    std::error_code ignored;
    if (!reports_.empty()) std::filesystem::remove_all(reports_, ignored);
  }

  // The stand-in broker: each connection one call, made for the caller
  // its socket's credentials name.
  void start_broker() {
    socket_ = reports_ + "/broker";
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(bind(listener_, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(chown(socket_.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(listen(listener_, 16), 0);
    serving_ = std::thread([this] {
      while (!stop_) {
        struct pollfd p = {listener_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        struct ucred cred = {};
        socklen_t len = sizeof cred;
        uint32_t words[kMaxWords];
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
            read(fd, words, sizeof words) == sizeof words && words[5] <= kMaxWords - 6) {
          BrokerCaller caller;
          caller.pid = cred.pid;
          caller.uid = cred.uid;
          caller.groups = {cred.gid};
          BrokerRequest request;
          request.op = static_cast<BrokerOp>(words[0]);
          request.wait_all = words[1];
          request.ms = words[2];
          request.tid = static_cast<int32_t>(words[3]);
          request.count = static_cast<int32_t>(words[4]);
          request.tokens.assign(words + 6, words + 6 + words[5]);
          BrokerReply reply;
          uint32_t answer[3] = {sync_broker_act(caller, request, &reply), reply.result,
                                static_cast<uint32_t>(reply.previous)};
          if (write(fd, answer, sizeof answer) != sizeof answer) {
          }
        }
        close(fd);
      }
    });
  }

  // Forks a copy that drops to nobody with host calls (it keeps the table
  // it mapped and the section memory it holds) and execs the program side
  // of this binary, or starts it with inheritance and waits for it. The
  // copy's pid.
  pid_t run_dropped(bool exec, const std::string& report) {
    struct stat st;
    if (stat(sync_table_name().c_str(), &st) != 0) return -1;
    std::string environment = std::string(kReportVariable) + "=" + report;
    environment += std::string(1, '\0') + kTableVariable + "=" + std::to_string(st.st_dev) + ":" +
                   std::to_string(st.st_ino);
    environment += std::string(1, '\0') + kHandleVariable + "=" + std::to_string(handle_value(event_));
    environment += std::string(1, '\0') + kBrokerVariable + "=" + socket_;
    for (char** e = environ; *e; ++e) {
      environment.push_back('\0');
      environment += *e;
    }
    environment.append(2, '\0');
    std::vector<std::string> argv = {"/proc/self/exe", "--gtest_filter=SyncDrop.ProgramSide"};
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (exec) {
      // As root: it takes the test's mutex and makes an event only it holds.
      HANDLE taken = OpenMutexA(SYNCHRONIZE, FALSE, "DropMutex");
      if (!taken || WaitForSingleObject(taken, 10000) != WAIT_OBJECT_0) _exit(203);
      if (!CreateEventA(nullptr, TRUE, FALSE, "DropOnly")) _exit(204);
    }
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(200);
    if (exec) {
      process_exec("/proc/self/exe", argv, environment.c_str());
      _exit(201);
    }
    ProcessStartExtras extras;
    extras.inherit_handles = true;
    extras.environment = environment.c_str();
    PROCESS_INFORMATION pi;
    if (!process_start(nullptr, "/proc/self/exe", argv, 0, nullptr, nullptr, &pi, &extras)) _exit(202);
    WaitForSingleObject(pi.hProcess, 90000);
    _exit(0);
  }

  // The holds the process pid has on a named object in root's table.
  static uint32_t holds_of(const char* name, pid_t pid) {
    using namespace sync_table;
    Segment* seg = lock_current();
    if (!seg) return 0xFFFFFFFFu;
    uint32_t count = 0;
    long slot = find_named(seg->h, name);
    for (uint32_t i = slot >= 0 ? seg->h->objects[slot].holders : 0; i; i = seg->h->holders[i - 1].next)
      if (seg->h->holders[i - 1].pid == pid) count += seg->h->holders[i - 1].count;
    unlock_table(seg->h);
    segment_release(seg);
    return count;
  }

  // Creates a named event within a bounded wait: false when the creation
  // is still blocked then (it finishes once the program has been ended).
  bool creates_while_running(const char* name, pid_t program) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    HANDLE made = nullptr;
    std::thread t([&] {
      HANDLE h = CreateEventA(nullptr, TRUE, FALSE, name);
      std::lock_guard<std::mutex> g(m);
      made = h;
      done = true;
      cv.notify_all();
    });
    bool in_time;
    {
      std::unique_lock<std::mutex> lock(m);
      in_time = cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    }
    if (!in_time && program > 0) kill(program, SIGKILL);
    t.join();
    if (made) CloseHandle(made);
    return in_time && made != nullptr;
  }

  testing::DriveRoot drive_;
  std::string reports_, socket_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread serving_;
  HANDLE event_ = nullptr;
  HANDLE section_ = nullptr;
  void* view_ = nullptr;
};

TEST_F(SyncDropTest, AProgramOfADroppedProcessGetsNothingOfRoots) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "DropMutex");
  ASSERT_NE(mutex, nullptr);
  for (bool exec : {true, false}) {
    SCOPED_TRACE(exec ? "exec" : "start");
    std::string report = reports_ + (exec ? "/exec" : "/start");
    pid_t child = run_dropped(exec, report);
    ASSERT_GT(child, 0);
    std::string line;
    bool reported = testing::eventually(
        [&] {
          std::ifstream in(report);
          return static_cast<bool>(std::getline(in, line));
        },
        30000, 20);
    int tables = -1, memory = -1, variable = -1, locked = -1, brokered = -1, program = -1;
    if (reported)
      sscanf(line.c_str(), "tables %d memory %d variable %d locked %d brokered %d pid %d", &tables, &memory, &variable,
             &locked, &brokered, &program);
    EXPECT_TRUE(reported);
    EXPECT_EQ(tables, 0) << line;
    EXPECT_EQ(memory, 0) << line;
    EXPECT_EQ(variable, 0) << line;
    EXPECT_EQ(brokered, 1) << line;
    // Of the holds its start or exec came with, the program keeps the one
    // it takes over (the inherited event's), not the section's.
    EXPECT_TRUE(testing::eventually([&] { return holds_of("DropSection", program) == 0; }, 30000, 20));
    EXPECT_EQ(holds_of("DropEvent", program), 1u);
    EXPECT_EQ(WaitForSingleObject(event_, 0), WAIT_OBJECT_0) << "set by the program through the broker";
    ResetEvent(event_);
    EXPECT_TRUE(creates_while_running(exec ? "AfterExec" : "AfterStart", program));
    if (exec) {
      EXPECT_EQ(WaitForSingleObject(mutex, 30000), WAIT_ABANDONED_0);
      ReleaseMutex(mutex);
      EXPECT_TRUE(testing::eventually(
          [] {
            HANDLE h = OpenEventA(SYNCHRONIZE, FALSE, "DropOnly");
            if (h) CloseHandle(h);
            return h == nullptr;
          },
          30000, 20));
      EXPECT_NE(sync_table::process_start_time(program), 0u) << "the program ended: its end, not the exec, let go";
    }
    if (program > 0) kill(program, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
  }
  CloseHandle(mutex);
}

}  // namespace
}  // namespace ostrel
