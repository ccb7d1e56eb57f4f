// Descriptors and streams of programs over the runtime, against the same
// source built natively (the native build is the oracle): redirection by
// dup2 and by the starting process, appends from two processes, the error
// cases, creation modes and stdio; then what only the runtime has: file
// types, limits, text mode, the open-file table's calls and descriptors
// taken from another process.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/net/completion.h"
#include "platform/files/file.h"
#include "platform/sync/sync.h"
#include "tests/support/eventually.h"
#include "tests/support/zan_runtime_fixture.h"
#include "tests/support/zankeeper.h"

namespace ostrel::zan {
namespace {

// Where a started program's standard descriptors go: a file of its
// directory (read, written afresh or appended to), the one before it (2>&1),
// a pipe to cat writing a file, or nothing (closed).
struct Io {
  enum Kind { kNone, kRead, kWrite, kAppend, kSameAsOut, kPipeToCat, kClosed } kind = kNone;
  std::string file;
};

struct Launch {
  Launch(std::vector<std::string> a, Io i = {}, Io o = {}, Io e = {}, mode_t m = 022, std::vector<std::string> v = {})
      : argv(std::move(a)), in(std::move(i)), out(std::move(o)), err(std::move(e)), umask_value(m), env(std::move(v)) {}
  std::vector<std::string> argv;
  Io in, out, err;
  mode_t umask_value;
  std::vector<std::string> env;
  // The user the program runs as (its own group, no others); -1: the test's.
  int user = -1;
};

class FdTest : public testing::ZanRuntimeFixture {
 protected:
  void SetUp() override {
    make_root("zanfd");
    root_ = drive_.path();
    start_keeper(1);
  }

  // A directory of the drive root for one build's run.
  std::string dir(const std::string& name) {
    std::string d = root_ + "/" + name;
    std::filesystem::create_directories(d);
    return d;
  }

  // Starts a program in directory d (fork and exec: the umask and the
  // descriptors as the run says); its pid.
  pid_t start(const std::string& d, const Launch& r, int* in_pipe = nullptr) {
    int feed[2] = {-1, -1};
    if (in_pipe && pipe(feed) != 0) return -1;
    // A pipe to cat: cat is this process's child, so the test waits for it.
    int to_cat[2] = {-1, -1};
    if (r.out.kind == Io::kPipeToCat) {
      if (pipe(to_cat) != 0) return -1;
      cat_ = fork();
      if (cat_ == 0) {
        if (chdir(d.c_str()) != 0) _exit(120);
        dup2(to_cat[0], 0);
        close(to_cat[0]);
        close(to_cat[1]);
        int o = open(r.out.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        execl("/bin/cat", "cat", static_cast<char*>(nullptr));
        _exit(122);
      }
    }
    pid_t pid = fork();
    if (pid != 0) {
      if (in_pipe) {
        close(feed[0]);
        *in_pipe = feed[1];
      }
      if (to_cat[0] >= 0) {
        close(to_cat[0]);
        close(to_cat[1]);
      }
      return pid;
    }
    if (to_cat[1] >= 0) {
      dup2(to_cat[1], 1);
      close(to_cat[0]);
      close(to_cat[1]);
    }
    if (chdir(d.c_str()) != 0) _exit(120);
    umask(r.umask_value);
    setenv("OSTREL_ROOT", root_.c_str(), 1);
    for (const std::string& e : r.env) putenv(const_cast<char*>(e.c_str()));
    if (in_pipe) {
      dup2(feed[0], 0);
      close(feed[0]);
      close(feed[1]);
    }
    auto bind = [&](int fd, const Io& io) {
      int f = -1;
      switch (io.kind) {
        case Io::kNone: return;
        case Io::kClosed: close(fd); return;
        case Io::kRead: f = open(io.file.c_str(), O_RDONLY); break;
        case Io::kWrite: f = open(io.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); break;
        case Io::kAppend: f = open(io.file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644); break;
        case Io::kSameAsOut: dup2(1, fd); return;
        case Io::kPipeToCat: return;  // bound before the program started
      }
      if (f < 0) _exit(123);
      dup2(f, fd);
      close(f);
    };
    bind(0, r.in);
    bind(1, r.out);
    bind(2, r.err);
    if (r.user >= 0) {
      auto id = static_cast<uid_t>(r.user);
      if (setgroups(0, nullptr) != 0 || setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) _exit(125);
    }
    std::vector<char*> args;
    for (const std::string& a : r.argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(124);
  }

  int wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The cat of a pipe ends once the program closed its end.
    if (cat_ > 0) {
      while (waitpid(cat_, nullptr, 0) < 0 && errno == EINTR) {
      }
      cat_ = -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  int run(const std::string& d, Launch r) {
    r.argv[0] = testing::test_bin(r.argv[0].c_str());
    return wait(start(d, r));
  }

  // Runs the same run with the runtime build in DIR/zan and the native
  // build in DIR/native; every file the runs leave must be byte for byte
  // the same, and so the statuses.
  void same_as_native(const std::string& name, Launch r, const std::map<std::string, std::string>& inputs = {}) {
    std::string zan = dir(name + "/zan"), native = dir(name + "/native");
    for (const auto& [file, text] : inputs) {
      std::ofstream(zan + "/" + file) << text;
      std::ofstream(native + "/" + file) << text;
    }
    Launch n = r;
    n.argv[0] += "_native";
    EXPECT_EQ(run(zan, r), run(native, n)) << name;
    for (const auto& entry : std::filesystem::directory_iterator(native)) {
      std::string file = entry.path().filename();
      EXPECT_EQ(testing::read_file(zan + "/" + file), testing::read_file(native + "/" + file)) << name << " " << file;
    }
  }

  std::vector<std::string> lines(const std::string& path) {
    return testing::split_lines(testing::read_file(path), true);
  }

  std::string root_;
  pid_t cat_ = -1;
};

Io file(Io::Kind kind, const std::string& name) { return Io{kind, name}; }

// dup2 of a file onto descriptor 1 around printf, puts and write, then
// stdout restored; and redirections made by the starting process.
TEST_F(FdTest, RedirectionAsNative) {
  same_as_native("dup2", Launch{{"zt_fd", "redirect", "out.txt"}, {}, file(Io::kWrite, "stdout.txt"), {}});
  const std::string input = "first line\nsecond line\n" + std::string(150, 'x') + "\nlast";
  struct Row {
    const char* id;
    Io out, err;
  } rows[] = {
      {"in-out", file(Io::kWrite, "out"), file(Io::kWrite, "err")},
      {"append", file(Io::kAppend, "out"), file(Io::kWrite, "err")},
      {"err-to-out", file(Io::kWrite, "out"), Io{Io::kSameAsOut, ""}},
      {"pipe", file(Io::kPipeToCat, "piped"), Io{Io::kSameAsOut, ""}},
  };
  for (const Row& row : rows) {
    Launch r{{"zt_fd", "copy"}, file(Io::kRead, "in"), row.out, row.err};
    same_as_native(row.id, r, {{"in", input}, {"out", "already there\n"}});
  }
  EXPECT_EQ(testing::read_file(root_ + "/append/zan/out").rfind("already there\nchunk ", 0), 0u);
}

// Two appenders of 2,000 lines each at once: 4,000 whole lines, each
// writer's in order; two over the runtime, then one of each build.
TEST_F(FdTest, AppendsFromTwoProcesses) {
  for (const char* second : {"zt_fd", "zt_fd_native"}) {
    std::string d = dir(std::string("append-") + second);
    pid_t a = start(d, Launch{{testing::test_bin("zt_fd"), "append", "log", "A", "2000"}, {}, {}, {}});
    pid_t b = start(d, Launch{{testing::test_bin(second), "append", "log", "B", "2000"}, {}, {}, {}});
    EXPECT_EQ(wait(a), 0);
    EXPECT_EQ(wait(b), 0);
    std::vector<std::string> got = lines(d + "/log");
    ASSERT_EQ(got.size(), 4000u) << second;
    int next[2] = {0, 0};
    for (const std::string& l : got) {
      char tag = 0;
      int i = -1;
      ASSERT_EQ(sscanf(l.c_str(), "%c %d", &tag, &i), 2) << l;
      ASSERT_TRUE(tag == 'A' || tag == 'B') << l;
      EXPECT_EQ(i, next[tag - 'A']++) << second;
    }
  }
}

// Closing twice, reading a write-only descriptor, exclusive creation of an
// existing file (and the number it freed), directories, a missing file,
// lseek's whence, readv of 1,025 elements, a gathered write read back
// scattered, dup2 onto itself, empty writes and the position after 10 bytes.
TEST_F(FdTest, ErrorsAsNative) {
  std::filesystem::create_directories(root_ + "/errors/zan/d");
  std::filesystem::create_directories(root_ + "/errors/native/d");
  same_as_native("errors", Launch{{"zt_fd", "errors", "d"}, {}, file(Io::kWrite, "result"), {}});
  std::vector<std::string> got = lines(root_ + "/errors/zan/result");
  EXPECT_NE(std::find(got.begin(), got.end(), "close again -1 EBADF"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "readv 1025 -1 EINVAL"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "parts abc d efg"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "closed below the copy -1 EBADF"), got.end());
}

// One thread makes and closes pipes while another changes and closes the
// descriptors they take: each call works or gives EBADF, as natively, and a
// lock on a descriptor closed meanwhile is no failure the runtime logs
// (a lock that failed, a descriptor with no lock).
TEST_F(FdTest, CloseRacingAnotherThreadIsEbadfOnly) {
  same_as_native("race", Launch{{"zt_fd", "race", "400"}, {}, file(Io::kWrite, "result"), {}});
  EXPECT_EQ(testing::read_file(root_ + "/race/zan/result"), "race ok\n");
  for (unsigned id : {0xC0000FDEu, 0xC0000FDDu, 0xC0000FE0u})
    for (const auto& strings : testing::source_events("Zantrix DLL", id)) {
      std::string all;
      for (const std::string& s : strings) all += s + " ";
      ADD_FAILURE() << std::hex << id << ": " << all;
    }
}

// Two threads close the same descriptors at once while others write files
// and read them back: each descriptor is closed once, the other close gives
// EBADF, as natively, and every write lands in its own file (a second close
// of a handle value that the host had given meanwhile to a writer's file
// took that file away from it).
TEST_F(FdTest, DescriptorClosedByTwoThreadsIsClosedOnce) {
  same_as_native("closes", Launch{{"zt_fd", "closes", "2000"}, {}, file(Io::kWrite, "result"), {}});
  EXPECT_EQ(testing::read_file(root_ + "/closes/zan/result"), "closes ok\n");
  // dup2 onto a descriptor another thread is closing takes the number.
  same_as_native("dup2s", Launch{{"zt_fd", "dup2s", "2000"}, {}, file(Io::kWrite, "result"), {}});
  EXPECT_EQ(testing::read_file(root_ + "/dup2s/zan/result"), "dup2s ok\n");
}

// Files created with 0666, 0640 and 0600 (and by creat) under umask 022
// and 077 get the modes of the native build.
TEST_F(FdTest, CreationModesAsNative) {
  for (mode_t mask : {022, 077}) {
    char value[16];
    snprintf(value, sizeof value, "UMASK=0%o", mask);
    std::string d = "modes" + std::to_string(mask);
    Launch r{{"zt_fd", "modes"}, {}, {}, {}, mask, {value}};
    same_as_native(d, r);
    for (const char* f : {"m666", "m640", "m600", "c644"}) {
      struct stat a {}, b {};
      ASSERT_EQ(stat((root_ + "/" + d + "/zan/" + f).c_str(), &a), 0) << f;
      ASSERT_EQ(stat((root_ + "/" + d + "/native/" + f).c_str(), &b), 0) << f;
      EXPECT_EQ(a.st_mode & 07777, b.st_mode & 07777) << f << " umask " << mask;
    }
  }
}

TEST_F(FdTest, StdioAsNative) {
  same_as_native("stdio", Launch{{"zt_fd", "stdio", "data"}, {}, file(Io::kWrite, "result"), {}});
  EXPECT_EQ(lines(root_ + "/stdio/zan/result").back(), "fopen null null EFAULT");
}

// File types of a file, a pipe and NUL:, the standard descriptors a parent
// closed, the limits, text mode and the open-file table's calls.
TEST_F(FdTest, RuntimeOnlyCalls) {
  std::string d = dir("rt");
  int feed = -1;
  pid_t pid = start(d, Launch{{testing::test_bin("zt_fdrt"), "types"}, {}, file(Io::kWrite, "types.out"),
                              file(Io::kWrite, "types.err")},
                    &feed);
  close(feed);
  EXPECT_EQ(wait(pid), 0);
  EXPECT_EQ(lines(d + "/types.out"), (std::vector<std::string>{"file 2", "std 0 type 4 path ", "std 1 type 2 path ",
                                                           "std 2 type 2 path "}));
  // Closed by the parent: NUL: under the path "/dev/null".
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "types"}, Io{Io::kClosed, ""}, file(Io::kWrite, "closed.out"), Io{Io::kClosed, ""}}),
            0);
  EXPECT_EQ(lines(d + "/closed.out"), (std::vector<std::string>{"file 2", "std 0 type 3 path /dev/null",
                                                            "std 1 type 2 path ", "std 2 type 3 path /dev/null"}));
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "limits"}, {}, file(Io::kWrite, "limits.out"), {}}), 0);
  EXPECT_EQ(lines(d + "/limits.out"),
            (std::vector<std::string>{"whence 3 -1 22", "eof new 0 0", "read at end 0 0", "eof after 1 0",
                                      "eof closed -1 9", "read into read-only -1 14",
                                      "read after 3 0", "far 3000000000 0", "tell far 3000000000 0",
                                      "opened 997 last 999 errno 24", "fdopen 999 stream", "fdopen 1000 null 9",
                                      "fopen drive stream"}));
  EXPECT_EQ(testing::read_file(root_ + "/x"), "in the drive root\n");
  struct stat st {};
  ASSERT_EQ(stat((d + "/o666").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(stat((d + "/o444").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "text"}, {}, file(Io::kWrite, "text.out"), {}}), 0);
  EXPECT_EQ(lines(d + "/text.out"),
            (std::vector<std::string>{"write x LF 2 0", "write CR LF 2 0", "write LF 1 0", "read 3 [aLFb]",
                                      "read 2 [LFc]", "read 0 []", "read 2 [ab]", "read 2 [LFc]", "read 0 []"}));
  EXPECT_EQ(testing::read_file(d + "/text"), "x\r\n\r\n\r\n");
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "table"}, {}, file(Io::kWrite, "table.out"), {}}), 0);
  EXPECT_EQ(lines(d + "/table.out"),
            (std::vector<std::string>{
                "minimum 13 from 5", "fresh type 1 handle -1", "slot kept 1 refs kept 1", "store on free 0 0",
                "specific open -1 24", "specific 1000 -1 24", "flags set 0x98", "flags cleared 0x10",
                "bad flags -1 22", "fd flags 0x20000000", "dup clears close-on-exec 0", "handle to index 1",
                "socket 7", "first new 13", "full at 19 after 31", "wrong size word -1 22", "null record -1 14",
                "deregister 1 closes 1 open after 0", "query 1 close null", "same name same type 1"}));
}

// A file type's add-in library is loaded by every program that inherits a
// descriptor of that type, from the name in the shared table, which any
// program may register for a type. A program of root loads it only when
// the library and each folder above it are root's (or the program's own
// user's) and no one else may change them: another user's library, or one
// that user could replace, is not loaded.
TEST_F(FdTest, AddInLibraryLoadedOnlyWhenNoOtherUserCanChangeIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  constexpr uid_t kGuest = 65534;
  // Every user may reach the drive root, and the kernel service in it.
  ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
  std::string d = dir("addin");
  std::string library = testing::read_file(testing::test_bin("zt_addin.so"));
  ASSERT_FALSE(library.empty());
  std::string program = std::filesystem::absolute(testing::test_bin("zt_fdrt")).string();
  ASSERT_EQ(symlink(program.c_str(), (d + "/zt_fdrt").c_str()), 0);
  struct Row {
    const char* id;
    uid_t file_owner;
    mode_t file_mode;
    uid_t folder_owner;
    mode_t folder_mode;
    bool loaded;
  } rows[] = {
      {"root's", 0, 0755, 0, 0755, true},
      {"the guest's", kGuest, 0755, 0, 0755, false},
      {"writable by others", 0, 0757, 0, 0755, false},
      {"writable by its group", 0, 0775, 0, 0755, false},
      {"in the guest's folder", 0, 0755, kGuest, 0755, false},
      {"in a folder others may write", 0, 0755, 0, 0777, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    std::string folder = "lib" + std::to_string(n++);
    std::string path = d + "/" + folder;
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    std::ofstream(path + "/zt_addin.so", std::ios::binary) << library;
    ASSERT_EQ(chown((path + "/zt_addin.so").c_str(), row.file_owner, row.file_owner), 0);
    ASSERT_EQ(chmod((path + "/zt_addin.so").c_str(), row.file_mode), 0);
    ASSERT_EQ(chown(path.c_str(), row.folder_owner, row.folder_owner), 0);
    ASSERT_EQ(chmod(path.c_str(), row.folder_mode), 0);
    // Root's program holds a pipe; before it starts a child, which inherits
    // the pipe, the guest names the library as the pipe type's.
    unlink((d + "/addin-loaded").c_str());
    int feed = -1;
    pid_t parent = start(d, Launch{{program, "piped"}, {}, file(Io::kWrite, "piped.out"), {}}, &feed);
    ASSERT_TRUE(testing::eventually([&] { return !testing::read_file(d + "/piped.out").empty(); })) << row.id;
    Launch guest{{"zt_fdrt", "addin", "Pipe", "/addin/" + folder + "/zt_addin.so"}, {}, file(Io::kWrite, "guest.out"),
                 file(Io::kWrite, "guest.err")};
    guest.user = static_cast<int>(kGuest);
    EXPECT_EQ(run(d, guest), 0) << row.id << ": " << testing::read_file(d + "/guest.err");
    EXPECT_EQ(lines(d + "/guest.out"), (std::vector<std::string>{"type 4"})) << row.id;
    EXPECT_EQ(write(feed, "go\n", 3), 3);
    close(feed);
    EXPECT_EQ(wait(parent), 0) << row.id;
    EXPECT_EQ(lines(d + "/piped.out").size(), 5u) << row.id;
    EXPECT_EQ(testing::read_file(d + "/addin-loaded"), row.loaded ? "0\n" : "") << row.id;
  }
}

// A close that waits for the descriptor's lock and is interrupted by
// signals frees the descriptor all the same once the lock comes free: it
// is not left open over a handle it has already closed.
TEST_F(FdTest, InterruptedCloseFreesTheDescriptor) {
  std::string d = dir("interrupted");
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "interrupted"}, {}, file(Io::kWrite, "out"), file(Io::kWrite, "err")}), 0)
      << testing::read_file(d + "/err");
  EXPECT_EQ(lines(d + "/out"),
            (std::vector<std::string>{"signalled 1", "close 0 0", "after -1 9", "reopened same 1"}));
}

// A child that types a standard descriptor otherwise than the entry it
// shares with its parent (the child loaded a type's library for another
// descriptor) gets an entry of its own: the parent's keeps its type.
TEST_F(FdTest, RetypedStandardDescriptorIsTheChildsOwn) {
  std::string d = dir("retype");
  std::string program = std::filesystem::absolute(testing::test_bin("zt_fdrt")).string();
  ASSERT_EQ(symlink(program.c_str(), (d + "/zt_fdrt").c_str()), 0);
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "retyped"}, {}, file(Io::kWrite, "retyped.out"), {}}), 0);
  std::vector<std::string> out = lines(d + "/retyped.out");
  ASSERT_EQ(out.size(), 5u) << testing::read_file(d + "/retyped.out");
  EXPECT_EQ(out[2], "std 1 type 2 path ");
  EXPECT_EQ(out[4], "parent std 1 type 1 status 0");
}

// access of a path that a registered type claims is that type's answer, a
// claiming type without an access operation gives EINVAL, and once the
// type is gone the path is a disk path again.
TEST_F(FdTest, AccessOfAClaimedPath) {
  std::string d = dir("claim");
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "claim"}, {}, file(Io::kWrite, "claim.out"), file(Io::kWrite, "claim.err")}), 0)
      << testing::read_file(d + "/claim.err");
  EXPECT_EQ(lines(d + "/claim.out"),
            (std::vector<std::string>{"types 13 14", "claimed 4: 0 0 [claimed 4]", "claimed 2: -1 30 [claimed 2]",
                                      "/dev/mute 0: -1 22 []", "plain 6: 0 0 []", "claimed 2: -1 2 []",
                                      "claimed 2: 0 0 []"}));
}

// A program takes another's descriptor: both then write to the one open
// file; a descriptor of 1,000 and a process without a slot are refused.
TEST_F(FdTest, DescriptorFromAnotherProcess) {
  std::string d = dir("dup");
  int feed = -1;
  pid_t holder = start(d, Launch{{testing::test_bin("zt_fdrt"), "hold", "shared"}, {}, file(Io::kWrite, "holder"), {}},
                       &feed);
  ASSERT_TRUE(testing::eventually([&] { return !lines(d + "/holder").empty(); }));
  std::string fd_line = lines(d + "/holder")[0];
  ASSERT_EQ(fd_line.rfind("fd ", 0), 0u) << fd_line;
  std::string fd = fd_line.substr(3);
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "take", std::to_string(holder), fd}, {}, file(Io::kWrite, "taker"), {}}), 0);
  EXPECT_EQ(lines(d + "/taker"),
            (std::vector<std::string>{"fd 1000 -1 22", "unregistered -1 3", "taken 0 0", "written 6 0"}));
  // A third program gives the holder's descriptor to a fourth, which still
  // writes and closes it after the holder and the giver have ended.
  int to_receiver = -1;
  pid_t receiver = start(d, Launch{{testing::test_bin("zt_fdrt"), "receive"}, {}, file(Io::kWrite, "receiver"), {}},
                         &to_receiver);
  std::string given_line;
  ASSERT_TRUE(testing::eventually([&] {
    if (run(d, Launch{{"zt_fdrt", "give", std::to_string(holder), fd, std::to_string(receiver)}, {},
                      file(Io::kWrite, "giver"), {}}) != 0)
      return false;
    given_line = lines(d + "/giver").empty() ? "" : lines(d + "/giver")[0];
    return given_line.rfind("given -1 ", 0) != 0;  // until the receiver holds its slot
  }));
  int given = -1, error = -1;
  ASSERT_EQ(sscanf(given_line.c_str(), "given %d %d", &given, &error), 2) << given_line;
  EXPECT_EQ(error, 0);
  ASSERT_EQ(write(feed, "go\n", 3), 3);
  close(feed);
  EXPECT_EQ(wait(holder), 0);
  std::string number = std::to_string(given) + "\n";
  ASSERT_EQ(write(to_receiver, number.data(), number.size()), static_cast<ssize_t>(number.size()));
  close(to_receiver);
  EXPECT_EQ(wait(receiver), 0);
  EXPECT_EQ(lines(d + "/receiver"), (std::vector<std::string>{"received 9 0", "closed 0 0"}));
  EXPECT_EQ(testing::read_file(d + "/shared"), "holder first\ntaker\nholder last\nreceiver\n");
}

// A read that another process's byte-range lock refuses fails with
// ETXTBSY; with ZAN_NT_LOCKING_BUG_FIXED set it waits for the lock to go and
// then reads, or fails with EAGAIN on a non-blocking descriptor. The wait is
// a record lock: on the NT route a byte-range lock of the reader's own,
// which waits for this process's.
TEST_F(FdTest, ReadRefusedByALockOfAnotherProcess) {
  std::string d = dir("locks");
  std::ofstream(d + "/data") << "abcdef";
  HANDLE h = CreateFileA("/locks/data", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov = {};
  ASSERT_TRUE(LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 10, 0, &ov));
  EXPECT_EQ(run(d, Launch{{"zt_fdrt", "locked", "data"}, {}, file(Io::kWrite, "plain"), {}}), 0);
  EXPECT_EQ(lines(d + "/plain"), (std::vector<std::string>{"read -1 26 []"}));
  Launch nonblocking{{"zt_fdrt", "locked", "data", "nonblocking"}, {}, file(Io::kWrite, "nonblocking"), {}};
  nonblocking.env = {"ZAN_NT_LOCKING_BUG_FIXED=1"};
  EXPECT_EQ(run(d, nonblocking), 0);
  EXPECT_EQ(lines(d + "/nonblocking"), (std::vector<std::string>{"read -1 11 []"}));
  Launch waiting{{testing::test_bin("zt_fdrt"), "locked", "data"}, {}, file(Io::kWrite, "waiting"), {}};
  waiting.env = {"ZAN_NT_LOCKING_BUG_FIXED=1", "ZAN_NT_LIMITED_LOCKING=1"};
  pid_t reader = start(d, waiting);
  ASSERT_TRUE(UnlockFileEx(h, 0, 10, 0, &ov));
  EXPECT_EQ(wait(reader), 0);
  EXPECT_EQ(lines(d + "/waiting"), (std::vector<std::string>{"read 3 0 [abc]"}));
  CloseHandle(h);
}

}  // namespace
}  // namespace ostrel::zan
