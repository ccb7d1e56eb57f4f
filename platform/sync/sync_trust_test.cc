// Object tables and section files that someone else made: a table planted
// by an ordinary user before the daemons start, a link or a group-writable
// file in place of the table, and section entries that name a path. Each
// is refused with a line on standard error; the file they point at is
// neither written nor removed. Runs as root (it plants as "nobody").
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/paths.h"
#include "platform/sync/section.h"
#include "platform/sync/section_table.h"
#include "platform/sync/sync.h"
#include "platform/sync/sync_broker.h"
#include "platform/sync/sync_table.h"
#include "tests/support/drive_root.h"

namespace ostrel {
namespace {

using namespace sync_table;

constexpr uid_t kNobody = 65534;
constexpr const char* kPrecious = "precious root-owned text\n";

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes a complete table of this layout at path, as a planter would: the
// stop event is held by holder, and the section "Planted" names backing.
bool plant_table(const std::string& path, const std::string& backing, pid_t holder) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ftruncate(fd, sizeof(Header)) == 0;
  void* p = ok ? mmap(nullptr, sizeof(Header), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
  close(fd);
  if (p == MAP_FAILED) return false;
  auto* h = static_cast<Header*>(p);
  ok = init_header(h);
  h->gate.store(0);
  const char* names[2] = {"OstrelServiceEvent", "Planted"};
  for (uint32_t i = 0; i < 2; ++i) {
    Object& o = h->objects[i];
    o.type = i == 0 ? kEventObject : kSectionObject;
    snprintf(h->names[i], sizeof h->names[i], "%s", names[i]);
    h->name_hash[i] = name_hash_of(h->names[i]);
    Holder& r = h->holders[i];
    r.pid = holder;
    r.start_time = process_start_time(holder);
    r.ns = pid_namespace();
    r.count = 1;
    r.object = i;
    o.holders = i + 1;
  }
  h->objects[0].manual = 1;
  h->objects[1].section_size = 4096;
  snprintf(h->backings[1], sizeof h->backings[1], "%s", backing.c_str());
  h->holders_used = 2;
  h->objects_in_use = 2;
  h->objects_high = 2;
  munmap(p, sizeof(Header));
  return ok;
}

// Runs body as the user uid in a child; its exit status.
template <typename Body>
int as_user(uid_t uid, Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(100);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename Body>
int as_nobody(Body body) {
  return as_user(kNobody, body);
}

class ObjectTrustTest : public ::testing::Test {
 protected:
  // The tables these tests plant in root's object folder must not meet the
  // other programs of the machine (tests running beside them sweep that
  // folder too): the test process gets a folder of its own, an empty
  // file system in a mount namespace of its own.
  static void SetUpTestSuite() {
    static bool done = false;
    if (done || geteuid() != 0) return;
    done = true;
    mkdir("/run/ostrel", 0711);
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("ostrel-objects", "/run/ostrel", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0711"), 0)
        << strerror(errno);
  }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "plants files as another user: needs root";
    ASSERT_TRUE(drive_.make("ostrel-trust", false));
    root_ = drive_.path();
    victim_ = root_ + "/victim";
    std::ofstream(victim_) << kPrecious;
    chmod(victim_.c_str(), 0600);
    holder_ = fork();
    if (holder_ == 0) {
      pause();
      _exit(0);
    }
    folder_ = sync_object_folder();
    ASSERT_FALSE(folder_.empty());
    table_ = folder_ + "/" + segment_name(drive_root());
  }
  void TearDown() override {
    if (holder_ > 0) {
      kill(holder_, SIGKILL);
      waitpid(holder_, nullptr, 0);
    }
    if (!table_.empty()) unlink(table_.c_str());
    drive_.remove();
  }
  void expect_victim_untouched() {
    EXPECT_EQ(slurp(victim_), kPrecious);
    struct stat st;
    ASSERT_EQ(stat(victim_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  // Runs "ostrelctl run" under this root with a program that leaves a
  // mark; its status, and its standard error in *err.
  int start_daemons(std::string* err) {
    const char* bin = getenv("OSTREL_BIN");
    if (!bin) return -1;
    std::string ctl = std::string(bin) + "/ostrelctl";
    std::string err_path = root_ + "/ctl.err";
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(err_path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) dup2(fd, 2);
      execl(ctl.c_str(), ctl.c_str(), "run", "-n", "/usr/bin/touch", (root_ + "/started").c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    *err = slurp(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::DriveRoot drive_;
  std::string root_, victim_, folder_, table_;
  pid_t holder_ = -1;
};

// The table's file name is how every process of a root finds it, whichever
// build made it: the prefix, the layout version and the root's hash in 16
// hexadecimal digits, zeros ahead.
TEST(ObjectTableName, IsTheSameForEveryProcessOfTheRoot) {
  const std::string v = std::string(kTablePrefix) + "v" + std::to_string(kVersion) + "-";
  const std::pair<const char*, const char*> names[] = {{"/", "44bd54d473cd3d44"},
                                                       {"", "44bd54d473cd3d44"},
                                                       {"/tmp/s34r2", "48b2061bcac93ec4"},
                                                       {"/srv/ostrel root", "d8144be1560e5275"},
                                                       {"/r17840", "00fa8e1158cb4e52"}};
  for (const auto& [root, hash] : names) EXPECT_EQ(segment_name(root), v + hash) << root;
}

// A user plants complete tables where the table used to be found
// (/dev/shm, any layout) and cannot plant one in the object folder: the
// daemons' objects are fresh and the planted section is unknown.
TEST_F(ObjectTrustTest, TablePlantedByAUserIsNeitherAdoptedNorBlocking) {
  std::string hash = segment_name(drive_root()).substr(strlen(kTablePrefix) + 3);
  std::vector<std::string> shared = {"/dev/shm/ostrel-objects-v3-" + hash, "/dev/shm/ostrel-objects-v4-" + hash};
  pid_t holder = holder_;
  std::string victim = victim_, table = table_;
  EXPECT_EQ(as_nobody([&] {
              for (const std::string& path : shared)
                if (!plant_table(path, victim, holder)) return 1;
              // Not in the object folder.
              return plant_table(table, victim, holder) ? 2 : 0;
            }),
            0);
  EXPECT_FALSE(std::filesystem::exists(table));

  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent");
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the planted stop event was adopted";
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Planted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  struct stat st;
  ASSERT_EQ(stat(table.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 077, 0u);
  CloseHandle(stop);
  expect_victim_untouched();
  for (const std::string& path : shared) unlink(path.c_str());
}

// What stands in the table's place in the object folder, and how it got
// there (a file of the user's, a link to a root file, a table of root's
// that group members may write).
struct PlantCase {
  const char* name;
  const char* why;  // the reason in the refusal line
  void (*plant)(const std::string& table, const std::string& victim, pid_t holder);
};

const PlantCase kPlantCases[] = {
    {"user_owned", "owned by uid 65534",
     [](const std::string& table, const std::string& victim, pid_t holder) {
       ASSERT_TRUE(plant_table(table, victim, holder));
       ASSERT_EQ(chown(table.c_str(), kNobody, kNobody), 0);
     }},
    {"symlink", "is a symbolic link",
     [](const std::string& table, const std::string& victim, pid_t) {
       ASSERT_EQ(symlink(victim.c_str(), table.c_str()), 0);
     }},
    {"group_writable", "mode 660",
     [](const std::string& table, const std::string& victim, pid_t holder) {
       ASSERT_TRUE(plant_table(table, victim, holder));
       ASSERT_EQ(chmod(table.c_str(), 0660), 0);
     }},
};

class PlantedTableTest : public ObjectTrustTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(PlantedTableTest, StartingTheDaemonsFailsClosed) {
  GetParam().plant(table_, victim_, holder_);
  std::string err;
  EXPECT_EQ(start_daemons(&err), 1);
  EXPECT_NE(err.find("refusing object table " + table_ + ": "), std::string::npos) << err;
  EXPECT_NE(err.find(GetParam().why), std::string::npos) << err;
  EXPECT_NE(err.find("cannot create event OstrelServiceEvent"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(root_ + "/started"));

  // In this process too: no object of the root can be made or opened.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, PAGE_READWRITE, 0, 4096, "Planted"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::string mine = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(mine.find("refusing object table"), std::string::npos) << mine;
  expect_victim_untouched();
  EXPECT_TRUE(std::filesystem::is_symlink(table_) || std::filesystem::is_regular_file(table_));
}

INSTANTIATE_TEST_SUITE_P(Cases, PlantedTableTest, ::testing::ValuesIn(kPlantCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A table file of root's with the right size but another layout (every
// byte set, so each count in it is beyond its bound) is refused before
// anything in it is used, and left as it was.
TEST_F(ObjectTrustTest, ATableOfAnotherLayoutIsRefusedAndLeftAsItWas) {
  int fd = open(table_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::vector<unsigned char> bytes(sizeof(Header), 0xff);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "OstrelServiceEvent"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("is not an object table of this layout"), std::string::npos) << err;
  std::string after = slurp(table_);
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](char c) { return static_cast<unsigned char>(c) == 0xff; }));
}

// A table that passes its check but whose section entry names something
// other than a plain section file of the folder: the view is refused and
// freeing the section removes nothing outside the folder.
struct BackingCase {
  const char* name;
  const char* backing;  // "@" stands for the victim's path
};

const BackingCase kBackingCases[] = {
    {"absolute_path", "@"},
    {"dot_dot", "ostrel-section-x/../../victim"},
    {"not_a_section_name", ".."},
    {"link_in_the_folder", "ostrel-section-trust-link"},
};

class SectionEntryTest : public ObjectTrustTest, public ::testing::WithParamInterface<BackingCase> {};

TEST_P(SectionEntryTest, ViewIsRefusedAndNothingOutsideIsRemoved) {
  std::string backing = GetParam().backing;
  if (backing == "@") backing = victim_;
  std::string link = folder_ + "/ostrel-section-trust-link";
  if (backing == "ostrel-section-trust-link") {
    ASSERT_EQ(symlink(victim_.c_str(), link.c_str()), 0);
  }
  ASSERT_TRUE(plant_table(table_, backing, holder_));

  HANDLE section = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Planted");
  ASSERT_NE(section, nullptr);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing section file"), std::string::npos) << err;

  // The holder ends: the next look frees the section and its "file".
  kill(holder_, SIGKILL);
  waitpid(holder_, nullptr, 0);
  holder_ = -1;
  CloseHandle(section);
  EXPECT_EQ(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "Planted"), nullptr);
  expect_victim_untouched();
  unlink(link.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, SectionEntryTest, ::testing::ValuesIn(kBackingCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Tables left by processes that all died are swept by the next process that
// makes a table: only those that pass the owner check and whose holders are
// all gone; their section files go by name in the folder, and a section
// entry naming a path removes nothing.
TEST_F(ObjectTrustTest, SweepRemovesOnlyCheckedTablesWithoutLiveHolders) {
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::string section = folder_ + "/ostrel-section-trust-sweep";
  std::ofstream(section) << "x";
  chmod(section.c_str(), 0600);
  struct Stale {
    const char* hash;
    pid_t holder;
    std::string backing;
    mode_t mode;
    bool swept;
  };
  std::vector<Stale> stale = {
      {"00000000000000a1", dead, "ostrel-section-trust-sweep", 0600, true},
      {"00000000000000a2", dead, victim_, 0600, true},
      {"00000000000000a3", dead, "ostrel-section-x", 0660, false},  // fails the check
      {"00000000000000a4", holder_, "ostrel-section-y", 0600, false},  // a live holder
  };
  std::vector<std::string> paths;
  for (const Stale& t : stale) {
    paths.push_back(folder_ + "/" + kTablePrefix + "v" + std::to_string(kVersion) + "-" + t.hash);
    ASSERT_TRUE(plant_table(paths.back(), t.backing, t.holder));
    ASSERT_EQ(chmod(paths.back().c_str(), t.mode), 0);
  }
  // A table of another layout (a build before or after this one) is that
  // build's to sweep: neither opened nor refused here.
  std::string foreign = folder_ + "/" + kTablePrefix + "v" + std::to_string(kVersion + 1) + "-00000000000000a5";
  std::ofstream(foreign) << "another layout";
  ASSERT_EQ(chmod(foreign.c_str(), 0600), 0);
  // A fresh process that makes the table of another root sweeps.
  std::string other = root_ + "/other";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ::testing::internal::CaptureStderr();
  pid_t sweeper = fork();
  if (sweeper == 0) {
    setenv("OSTREL_ROOT", other.c_str(), 1);
    drive_root_reset();
    HANDLE ev = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bool ok = ev != nullptr;
    if (ev) CloseHandle(ev);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(sweeper, &status, 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (size_t i = 0; i < stale.size(); ++i)
    EXPECT_EQ(std::filesystem::exists(paths[i]), !stale[i].swept) << stale[i].hash;
  EXPECT_FALSE(std::filesystem::exists(section));
  EXPECT_NE(err.find("refusing object table " + paths[2]), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists(foreign));
  EXPECT_EQ(err.find(foreign), std::string::npos) << err;
  expect_victim_untouched();
  for (const std::string& path : paths) unlink(path.c_str());
  unlink(foreign.c_str());
}

// One user makes the name of another user's object folder first. That
// folder is never used: with no other place to be had the user's objects
// are refused with a line naming who took the name, and once the system
// has made the user's runtime directory (which no other user can make
// first) the user's programs make and open their objects there.
TEST_F(ObjectTrustTest, AFolderSquattedByAnotherUserIsNeverUsed) {
  constexpr uid_t kUser = 65533;
  // This test's own /dev/shm and /run/user, in the suite's mount namespace.
  ASSERT_EQ(mount("ostrel-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0) << strerror(errno);
  mkdir("/run/user", 0755);
  ASSERT_EQ(mount("ostrel-run-user", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << strerror(errno);
  std::string squat = "/dev/shm/ostrel-user-" + std::to_string(kUser);
  EXPECT_EQ(as_nobody([&] { return mkdir(squat.c_str(), 0777) == 0 && chmod(squat.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  // Makes an event, then a second process of the user opens and sets it.
  auto make_and_open = [] {
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, "UsersOwn");
    if (!made) return 1;
    pid_t other = fork();
    if (other == 0) {
      HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "UsersOwn");
      _exit(opened && SetEvent(opened) ? 0 : 1);
    }
    int status = 0;
    waitpid(other, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && WaitForSingleObject(made, 0) == WAIT_OBJECT_0;
    return ok ? 0 : 2;
  };
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(as_user(kUser, make_and_open), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing object folder " + squat + ": made by uid 65534"), std::string::npos) << err;

  std::string run = "/run/user/" + std::to_string(kUser);
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(chown(run.c_str(), kUser, kUser), 0);
  EXPECT_EQ(as_user(kUser, make_and_open), 0);
  struct stat st;
  ASSERT_EQ(stat((run + "/ostrel-objects").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(squat));
  // A runtime directory that is not the user's own is not used either.
  ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(as_user(kUser, make_and_open), 1);
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::filesystem::is_empty(squat));
  umount2("/run/user", MNT_DETACH);
  umount2("/dev/shm", MNT_DETACH);
}

// Where no runtime directory can be had, a program that asks the broker
// keeps its objects in the folder that root's service makes for its user
// in root's place, which no other user can take first: a squat of the
// shared name then stops nothing. Here the test process stands in for the
// service. A broker that cannot make the folder (a service that does not
// run as root) leaves the program to the shared name, refused as before.
TEST_F(ObjectTrustTest, TheServiceMakesTheUsersFolderWhereNoOtherUserCanTakeIt) {
  constexpr uid_t kUser = 65533;
  ASSERT_EQ(mount("ostrel-shm", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"), 0) << strerror(errno);
  mkdir("/run/user", 0755);
  ASSERT_EQ(mount("ostrel-run-user", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755"), 0) << strerror(errno);
  mkdir("/run/ostrel-users", 0755);
  // As a tight creation mask would leave it: the service opens it for search.
  ASSERT_EQ(mount("ostrel-users", "/run/ostrel-users", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700"), 0)
      << strerror(errno);
  std::string squat = "/dev/shm/ostrel-user-" + std::to_string(kUser);
  std::string own = "/run/ostrel-users/" + std::to_string(kUser);
  EXPECT_EQ(as_nobody([&] { return mkdir(squat.c_str(), 0777) == 0 && chmod(squat.c_str(), 0777) == 0 ? 0 : 1; }), 0);

  // The user's program asks over one pipe and reads the answer from the
  // other; the service's side answers each request until the program ends.
  static int request[2], answer[2];
  static bool refuse_to_make;
  auto serve = [&](int* served) {
    return std::thread([served] {
      char c;
      while (read(request[0], &c, 1) == 1) {
        DWORD result = refuse_to_make ? static_cast<DWORD>(ERROR_NOT_SUPPORTED)
                                      : sync_broker_make_folder(BrokerCaller{0, kUser, {kUser}});
        ++*served;
        if (write(answer[1], &result, sizeof result) != sizeof result) return;
      }
    });
  };
  // Makes an event, then a second process of the user opens and sets it.
  auto make_and_open = [] {
    close(request[0]);
    close(answer[1]);
    sync_set_broker_folder_maker([] {
      DWORD result = ERROR_NOT_SUPPORTED;
      if (write(request[1], "m", 1) != 1 || read(answer[0], &result, sizeof result) != sizeof result)
        return static_cast<DWORD>(ERROR_NOT_SUPPORTED);
      return result;
    });
    HANDLE made = CreateEventA(nullptr, TRUE, FALSE, "UsersOwn");
    if (!made) return 1;
    pid_t other = fork();
    if (other == 0) {
      HANDLE opened = OpenEventA(EVENT_ALL_ACCESS, FALSE, "UsersOwn");
      _exit(opened && SetEvent(opened) ? 0 : 1);
    }
    int status = 0;
    waitpid(other, &status, 0);
    bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && WaitForSingleObject(made, 0) == WAIT_OBJECT_0;
    return ok ? 0 : 2;
  };
  auto run_user = [&](int* served) {
    if (pipe(request) != 0 || pipe(answer) != 0) return -1;
    std::thread service = serve(served);
    int status = as_user(kUser, make_and_open);
    // The service's side ends once no writer is left.
    close(request[1]);
    service.join();
    for (int fd : {request[0], answer[0], answer[1]}) close(fd);
    return status;
  };

  // The service cannot make it: the squatted name is refused as before.
  refuse_to_make = true;
  int served = 0;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(run_user(&served), 1);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("refusing object folder " + squat + ": made by uid 65534"), std::string::npos) << err;
  EXPECT_GE(served, 1);
  // Nor may a user make it, whatever it asks.
  EXPECT_EQ(as_user(kUser, [] { return static_cast<int>(sync_broker_make_folder(BrokerCaller{0, kUser, {kUser}})); }),
            static_cast<int>(ERROR_NOT_SUPPORTED));

  // The service makes it at the first program's call; the next program
  // finds it and does not ask.
  refuse_to_make = false;
  served = 0;
  EXPECT_EQ(run_user(&served), 0);
  EXPECT_EQ(served, 1);
  struct stat st;
  ASSERT_EQ(stat("/run/ostrel-users", &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kUser);
  EXPECT_EQ(st.st_gid, kUser);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  served = 0;
  EXPECT_EQ(run_user(&served), 0);
  EXPECT_EQ(served, 0);
  EXPECT_TRUE(std::filesystem::is_empty(squat));
  EXPECT_EQ(sync_broker_make_folder(BrokerCaller{0, 0, {0}}), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  umount2("/run/ostrel-users", MNT_DETACH);
  umount2("/run/user", MNT_DETACH);
  umount2("/dev/shm", MNT_DETACH);
}

}  // namespace
}  // namespace ostrel
