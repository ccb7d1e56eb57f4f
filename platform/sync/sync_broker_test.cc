// The broker's decisions over a section's kept security (callers of other
// users are stood in for by their ids), the memory it hands out, a process
// of the owner's side opening a shared section from another holder, and a
// handle over what a broker gave; the calls the broker makes for a caller
// on events and mutexes it handed.
#include "platform/sync/sync_broker.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/sync/section.h"
#include "platform/security/security.h"
#include "platform/sync/sync.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

constexpr DWORD kGenericAll = 0x10000000u;

// A DACL built from (allow?, mask, SID) entries, with its descriptor.
struct Security {
  alignas(8) BYTE acl[512];
  SECURITY_DESCRIPTOR sd;
  SECURITY_ATTRIBUTES sa;
  Security(bool null_dacl, std::vector<std::tuple<bool, DWORD, std::vector<BYTE>>> entries) {
    auto* a = reinterpret_cast<ACL*>(acl);
    EXPECT_TRUE(InitializeAcl(a, sizeof acl, ACL_REVISION));
    for (auto& [allow, mask, sid] : entries) {
      if (allow) EXPECT_TRUE(AddAccessAllowedAce(a, ACL_REVISION, mask, sid.data()));
      else EXPECT_TRUE(AddAccessDeniedAce(a, ACL_REVISION, mask, sid.data()));
    }
    EXPECT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, null_dacl ? nullptr : a, FALSE));
    sa = {sizeof sa, &sd, FALSE};
  }
};

std::vector<BYTE> everyone() {
  PSID sid = nullptr;
  AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid);
  std::vector<BYTE> out(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  FreeSid(sid);
  return out;
}

std::vector<BYTE> of(bool (*make)(unsigned, PSID, DWORD*), unsigned id) {
  DWORD size = 0;
  make(id, nullptr, &size);
  std::vector<BYTE> out(size);
  EXPECT_TRUE(make(id, out.data(), &size));
  return out;
}

class SyncBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(drive_.make("ostrel-broker", false)); }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
  }
  void make(const char* name, SECURITY_ATTRIBUTES* sa, const char* text) {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, 4096, name);
    ASSERT_NE(h, nullptr) << name;
    handles_.push_back(h);
    void* v = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0);
    ASSERT_NE(v, nullptr);
    strcpy(static_cast<char*>(v), text);
    UnmapViewOfFile(v);
    texts_[name] = text;
  }
  testing::DriveRoot drive_;
  std::vector<HANDLE> handles_;
  std::map<std::string, std::string> texts_;
};

TEST_F(SyncBrokerTest, GrantsFollowTheKeptSecurity) {
  Security open(true, {});
  Security read_only(false, {{true, FILE_MAP_READ, everyone()}});
  // A deny entry before a wider allow takes writing away from everyone.
  Security deny_write(false, {{false, FILE_MAP_WRITE, everyone()}, {true, kGenericAll, everyone()}});
  Security one_user(false, {{true, FILE_MAP_READ | FILE_MAP_WRITE, of(host_user_sid, 1234)}});
  Security one_group(false, {{true, FILE_MAP_READ, of(host_group_sid, 4242)}});
  Security read_copy(false, {{true, FILE_MAP_READ | FILE_MAP_COPY, everyone()}});
  make("Open", &open.sa, "open");
  make("ReadOnly", &read_only.sa, "read only");
  make("DenyWrite", &deny_write.sa, "deny write");
  make("OneUser", &one_user.sa, "one user");
  make("OneGroup", &one_group.sa, "one group");
  make("ReadCopy", &read_copy.sa, "read copy");
  make("Private", nullptr, "private");
  HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "AnEvent");
  ASSERT_NE(event, nullptr);
  handles_.push_back(event);

  struct Case {
    const char* id;
    const char* name;
    uid_t uid;
    std::vector<gid_t> groups;
    DWORD access;
    DWORD error;  // ERROR_SUCCESS: a descriptor
    int mode;     // its access mode
  } cases[] = {
      {"open-write", "Open", 65534, {65534}, FILE_MAP_WRITE, ERROR_SUCCESS, O_RDWR},
      {"open-generic-read", "Open", 65534, {}, GENERIC_READ, ERROR_SUCCESS, O_RDONLY},
      {"read-granted", "ReadOnly", 65534, {}, FILE_MAP_READ, ERROR_SUCCESS, O_RDONLY},
      {"write-not-granted", "ReadOnly", 65534, {}, FILE_MAP_WRITE, ERROR_ACCESS_DENIED, 0},
      {"denied-before-allowed", "DenyWrite", 65534, {}, FILE_MAP_WRITE, ERROR_ACCESS_DENIED, 0},
      {"rest-of-allow", "DenyWrite", 65534, {}, FILE_MAP_READ, ERROR_SUCCESS, O_RDONLY},
      {"the-user", "OneUser", 1234, {}, FILE_MAP_WRITE, ERROR_SUCCESS, O_RDWR},
      {"another-user", "OneUser", 1235, {}, FILE_MAP_READ, ERROR_ACCESS_DENIED, 0},
      {"a-member", "OneGroup", 65534, {100, 4242}, FILE_MAP_READ, ERROR_SUCCESS, O_RDONLY},
      {"not-a-member", "OneGroup", 65534, {100}, FILE_MAP_READ, ERROR_ACCESS_DENIED, 0},
      // A copy view writes only its own pages: the memory is handed read-only.
      {"copy-is-read-only", "ReadCopy", 65534, {}, FILE_MAP_COPY, ERROR_SUCCESS, O_RDONLY},
      {"copy-no-write", "ReadCopy", 65534, {}, FILE_MAP_COPY | FILE_MAP_WRITE, ERROR_ACCESS_DENIED, 0},
      {"no-access-asked", "Open", 65534, {}, 0, ERROR_ACCESS_DENIED, 0},
      {"private", "Private", 65534, {}, FILE_MAP_READ, ERROR_ACCESS_DENIED, 0},
      {"private-to-root", "Private", 0, {0}, FILE_MAP_READ, ERROR_ACCESS_DENIED, 0},
      {"not-a-section", "AnEvent", 65534, {}, FILE_MAP_READ, ERROR_INVALID_HANDLE, 0},
      {"no-such-name", "Nothing", 65534, {}, FILE_MAP_READ, ERROR_FILE_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    BrokerCaller caller;
    caller.pid = getpid();
    caller.uid = c.uid;
    caller.groups = c.groups;
    DWORD error = ERROR_SUCCESS;
    int fd = sync_broker_serve(kBrokerSection, c.name, c.access, caller, &error);
    if (c.error != ERROR_SUCCESS) {
      EXPECT_EQ(fd, -1) << c.id;
      EXPECT_EQ(error, c.error) << c.id;
      continue;
    }
    ASSERT_GE(fd, 0) << c.id << " error " << error;
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, c.mode) << c.id;
    // Sealed: nobody shrinks or grows it.
    EXPECT_EQ(ftruncate(fd, 0), -1) << c.id;
    auto* p = static_cast<char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE(p, MAP_FAILED) << c.id;
    EXPECT_STREQ(p, texts_[c.name].c_str()) << c.id;
    munmap(p, 4096);
    close(fd);
  }
}

// What a user was handed for a copy view of root's section, used by that
// user's own process: its pages are private to it, and neither a write
// nor a shared writable mapping of the descriptor reaches root's memory.
TEST_F(SyncBrokerTest, CopyGrantWritesNothingOfTheOwners) {
  if (geteuid() != 0) GTEST_SKIP() << "uses the memory as another user: needs root";
  Security read_copy(false, {{true, FILE_MAP_READ | FILE_MAP_COPY, everyone()}});
  make("CopyOnly", &read_copy.sa, "root's text");
  BrokerCaller caller;
  caller.pid = getpid();
  caller.uid = 65534;
  caller.groups = {65534};
  DWORD error = ERROR_SUCCESS;
  int fd = sync_broker_serve(kBrokerSection, "CopyOnly", FILE_MAP_COPY, caller, &error);
  ASSERT_GE(fd, 0) << error;
  pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
      _exit(100);
    if (pwrite(fd, "nobody's", 8, 0) != -1) _exit(1);
    void* shared = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (shared != MAP_FAILED) {
      strcpy(static_cast<char*>(shared), "nobody's");
      _exit(2);
    }
    // The copy view the grant was for still maps, over a handle of what the
    // broker handed.
    HANDLE h = sync_broker_adopt(kBrokerSection, BrokerHanded{fd, 0}, FILE_MAP_COPY);
    auto* copy = h ? static_cast<char*>(MapViewOfFile(h, FILE_MAP_COPY, 0, 0, 0)) : nullptr;
    if (!copy || strcmp(copy, "root's text") != 0) _exit(3);
    strcpy(copy, "nobody's copy");
    _exit(0);
  }
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  auto* v = static_cast<char*>(MapViewOfFile(handles_.back(), FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "root's text");
  UnmapViewOfFile(v);
}

// Another process of the owner's side opens a shared section by name and
// maps it from another holder's memory, also after the maker has gone.
TEST_F(SyncBrokerTest, OwnersSideOpensSharedSectionFromAnotherHolder) {
  Security open(true, {});
  make("Kept", &open.sa, "kept");
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t holder = fork();
  if (holder == 0) {
    HANDLE h = OpenFileMappingA(FILE_MAP_WRITE, FALSE, "Kept");
    auto* v = h ? static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
    if (!v || strcmp(v, "kept") != 0) _exit(1);
    strcpy(v, "written by the holder");
    char c = 'x';
    if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1) _exit(2);
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // The maker lets go; the holder keeps the memory for the next opener.
  for (HANDLE h : handles_) CloseHandle(h);
  handles_.clear();
  HANDLE again = OpenFileMappingA(FILE_MAP_READ, FALSE, "Kept");
  ASSERT_NE(again, nullptr);
  handles_.push_back(again);
  auto* v = static_cast<char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "written by the holder");
  UnmapViewOfFile(v);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// A handle over a broker's descriptor maps its memory; a descriptor that
// is not a sealed memory file is refused.
TEST_F(SyncBrokerTest, AdoptsOnlySealedMemory) {
  Security open(true, {});
  make("Handed", &open.sa, "handed");
  BrokerCaller caller;
  caller.pid = getpid();
  caller.uid = 65534;
  DWORD error = 0;
  int fd = sync_broker_serve(kBrokerSection, "Handed", FILE_MAP_WRITE, caller, &error);
  ASSERT_GE(fd, 0);
  HANDLE h = sync_broker_adopt(kBrokerSection, BrokerHanded{fd, 0}, FILE_MAP_WRITE);
  ASSERT_NE(h, nullptr);
  auto* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "handed");
  UnmapViewOfFile(v);
  CloseHandle(h);

  int plain = memfd_create("plain", MFD_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(ftruncate(plain, 4096), 0);
  EXPECT_EQ(sync_broker_adopt(kBrokerSection, BrokerHanded{plain, 0}, FILE_MAP_READ), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // Without a broker set, opening through it is not supported.
  sync_set_broker(nullptr, nullptr);
  EXPECT_EQ(sync_broker_open(kBrokerSection, "Handed", FILE_MAP_READ), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// The broker's calls for a caller (a spawned process stands in for another
// user's; a fork would inherit this process's handles): only on objects it handed to that caller and within the rights
// granted; a mutex taken for the caller is owned by the caller's thread
// (recursively, released only for it, abandoned when it ends); the hold
// ends with its close.
TEST_F(SyncBrokerTest, CallsActForTheCallerWithinItsGrant) {
  Security open(true, {});
  Security sync_only(false, {{true, SYNCHRONIZE, everyone()}});
  HANDLE mutex = CreateMutexA(&open.sa, FALSE, "BrokerMutex");
  HANDLE event = CreateEventA(&sync_only.sa, TRUE, FALSE, "BrokerEvent");
  ASSERT_TRUE(mutex && event);
  handles_.push_back(mutex);
  handles_.push_back(event);
  pid_t child = -1;
  char sleep_path[] = "/bin/sleep", seconds[] = "60";
  char* args[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&child, sleep_path, nullptr, nullptr, args, nullptr), 0);
  BrokerCaller caller;
  caller.pid = child;
  caller.uid = 65534;
  BrokerHanded m, e, refused;
  DWORD error = ERROR_SUCCESS;
  ASSERT_TRUE(sync_broker_grant(kBrokerMutex, "BrokerMutex", SYNCHRONIZE, caller, &m, &error));
  ASSERT_TRUE(sync_broker_grant(kBrokerEvent, "BrokerEvent", SYNCHRONIZE, caller, &e, &error));
  EXPECT_EQ(m.fd, -1);
  EXPECT_FALSE(sync_broker_grant(kBrokerEvent, "BrokerEvent", EVENT_MODIFY_STATE, caller, &refused, &error));
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  auto act = [&](BrokerOp op, uint32_t token, int tid = 0) {
    BrokerRequest request;
    request.op = op;
    request.tokens = {token};
    request.tid = tid;
    BrokerReply reply;
    reply.result = 0xFFFFu;
    DWORD err = sync_broker_act(caller, request, &reply);
    return std::pair<DWORD, DWORD>{err, err == ERROR_SUCCESS ? reply.result : 0xFFFFu};
  };
  using R = std::pair<DWORD, DWORD>;
  EXPECT_EQ(act(BrokerOp::kWait, m.token, child), R(ERROR_SUCCESS, WAIT_OBJECT_0));
  // The caller's thread owns it now, not this one.
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(act(BrokerOp::kWait, m.token, child), R(ERROR_SUCCESS, WAIT_OBJECT_0));
  EXPECT_EQ(act(BrokerOp::kReleaseMutex, m.token, child + 1).first, static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_EQ(act(BrokerOp::kReleaseMutex, m.token, child).first, ERROR_SUCCESS);
  EXPECT_EQ(act(BrokerOp::kReleaseMutex, m.token, child).first, ERROR_SUCCESS);
  EXPECT_EQ(act(BrokerOp::kReleaseMutex, m.token, child).first, static_cast<DWORD>(ERROR_NOT_OWNER));
  // Rights and types.
  EXPECT_EQ(act(BrokerOp::kSetEvent, e.token).first, ERROR_ACCESS_DENIED);
  EXPECT_EQ(act(BrokerOp::kSetEvent, m.token).first, ERROR_INVALID_HANDLE);
  EXPECT_EQ(act(BrokerOp::kWait, m.token, 0).first, ERROR_INVALID_PARAMETER);
  EXPECT_EQ(act(BrokerOp::kWait, 0, child).first, ERROR_INVALID_HANDLE);
  EXPECT_EQ(act(BrokerOp::kWait, e.token, child), R(ERROR_SUCCESS, WAIT_TIMEOUT));
  ASSERT_TRUE(SetEvent(event));
  EXPECT_EQ(act(BrokerOp::kWait, e.token, child), R(ERROR_SUCCESS, WAIT_OBJECT_0));
  // A closed hold takes no more calls.
  EXPECT_EQ(act(BrokerOp::kClose, e.token).first, ERROR_SUCCESS);
  EXPECT_EQ(act(BrokerOp::kWait, e.token, child).first, ERROR_INVALID_HANDLE);
  EXPECT_EQ(act(BrokerOp::kClose, e.token).first, ERROR_INVALID_HANDLE);
  // The caller ends holding the mutex: abandoned to the next waiter.
  EXPECT_EQ(act(BrokerOp::kWait, m.token, child), R(ERROR_SUCCESS, WAIT_OBJECT_0));
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(WaitForSingleObject(mutex, 5000), WAIT_ABANDONED_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(act(BrokerOp::kWait, m.token, child).first, ERROR_ACCESS_DENIED);
}

// A fork child's holds: the broker hands the child a hold of what its
// parent (the host's parent of the caller, of the caller's user) holds
// through it, with the parent's rights, and nothing else. This process
// stands in for the parent and holds the mutex through the broker; a
// spawned process for its child.
TEST_F(SyncBrokerTest, ForkChildInheritsOnlyItsParentsHolds) {
  Security open(true, {});
  HANDLE mutex = CreateMutexA(&open.sa, FALSE, "InheritedMutex");
  HANDLE event = CreateEventA(&open.sa, TRUE, FALSE, "NotHeldEvent");
  ASSERT_TRUE(mutex && event);
  handles_.push_back(mutex);
  handles_.push_back(event);
  BrokerCaller parent;
  parent.pid = getpid();
  parent.uid = geteuid();
  BrokerHanded m, e;
  DWORD error = ERROR_SUCCESS;
  ASSERT_TRUE(sync_broker_grant(kBrokerMutex, "InheritedMutex", SYNCHRONIZE, parent, &m, &error));
  pid_t kid = -1;
  char sleep_path[] = "/bin/sleep", seconds[] = "60";
  char* args[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(posix_spawn(&kid, sleep_path, nullptr, nullptr, args, nullptr), 0);
  {
    // e's token names the event, which this process holds only itself.
    BrokerCaller other;
    other.pid = kid;
    other.uid = geteuid();
    ASSERT_TRUE(sync_broker_grant(kBrokerEvent, "NotHeldEvent", SYNCHRONIZE, other, &e, &error));
  }
  struct Case {
    const char* name;
    int pid;
    uid_t uid;
    uint32_t token;
    DWORD expected;
  };
  const Case cases[] = {
      {"another user than the parent's", kid, geteuid() + 1, m.token, ERROR_ACCESS_DENIED},
      {"not the holder's child", 1, 0, m.token, ERROR_ACCESS_DENIED},
      {"a token the parent does not hold", kid, geteuid(), e.token, ERROR_INVALID_HANDLE},
      {"no token", kid, geteuid(), 0, ERROR_INVALID_HANDLE},
      {"the parent's hold", kid, geteuid(), m.token, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerCaller caller;
    caller.pid = c.pid;
    caller.uid = c.uid;
    BrokerRequest request;
    request.op = BrokerOp::kInherit;
    request.tokens = {c.token};
    BrokerReply reply;
    EXPECT_EQ(sync_broker_act(caller, request, &reply), c.expected);
  }
  // The child's own hold, with the parent's rights.
  BrokerCaller child;
  child.pid = kid;
  child.uid = geteuid();
  BrokerRequest wait;
  wait.op = BrokerOp::kWait;
  wait.tokens = {m.token};
  wait.tid = kid;
  BrokerReply reply;
  EXPECT_EQ(sync_broker_act(child, wait, &reply), ERROR_SUCCESS);
  EXPECT_EQ(reply.result, WAIT_OBJECT_0);
  kill(kid, SIGKILL);
  waitpid(kid, nullptr, 0);
}

}  // namespace
}  // namespace ostrel
