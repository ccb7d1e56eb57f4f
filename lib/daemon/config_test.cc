// The config.cf cache, its getters, host sections, log directory names and
// the file-change test, native flavour.
#include "lib/daemon/config.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/daemon/log.h"
#include "platform/base/paths.h"
#include "platform/net/winsock.h"
#include "tests/support/drive_root.h"
#include "tests/support/files.h"
#include "tests/support/other_user.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

using testing::read_file;

// This host, for the tests that replace the this-system test.
std::string this_host = "hosta";
bool fake_this_system(const char* name) { return strcasecmp(name, this_host.c_str()) == 0; }

std::atomic<time_t> fake_now{1000000};
time_t fake_clock() { return fake_now; }

// A drive root of its own; the log is open so that warnings can be read.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(drive_.make("ostrel-configtest"));
    root_ = drive_.path();
    config_set_clock(fake_clock);
    fake_now += 1000;
    config_cache_drop();
    openlog("configtest", LOG_PID, LOG_LOCAL0);
  }
  void TearDown() override {
    closelog();
    config_set_clock(nullptr);
    config_set_this_system_test(nullptr);
    config_set_restartable(nullptr);
    config_cache_drop();
    drive_.remove();
  }

  void write(const std::string& system_path, const std::string& text) {
    std::ofstream(map_path(system_path), std::ios::binary | std::ios::trunc) << text;
  }
  void write_config(const std::string& text) { write(CONFIG_CF_PATH, text); }
  std::string log_text() const { return read_file(root_ + "/Velmor/Ostrel/sg/logfile"); }
  std::string get(const char* name) {
    char buf[256];
    return config_get_string(name, "<default>", buf, sizeof buf);
  }
  // Lines that cfgfile_gets returns for a file.
  std::vector<std::string> applying_lines(const std::string& text, int* lineno = nullptr) {
    write("/Velmor/Ostrel/sg/sections.cf", text);
    std::vector<std::string> lines;
    CFGFILE* f = cfgfile_open("/Velmor/Ostrel/sg/sections.cf", "r");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return lines;
    char buf[1024];
    while (cfgfile_gets(buf, sizeof buf, f) != nullptr) lines.push_back(buf);
    EXPECT_TRUE(cfgfile_eof(f));
    if (lineno != nullptr) *lineno = cfgfile_lineno(f);
    cfgfile_close(f);
    return lines;
  }

  testing::DriveRoot drive_;
  std::string root_;
};

TEST_F(ConfigTest, HostSectionRules) {
  config_set_this_system_test(fake_this_system);
  struct Row {
    const char* section;
    const char* host;
    bool applies;
  } rows[] = {
      {"{hosta !hostb}", "hosta", true},
      {"{hosta !hostb}", "hostc", true},   // no name here: the last is negated
      {"{hostb}", "hostc", false},
      {"{hostb}", "hostb", true},
      {"{!hosta}", "hosta", false},
      {"{!hostb hosta}", "hostc", false},  // last name not negated
      {"{!hosta hosta}", "hosta", false},  // the first name of this host decides
      {"{hostb,HOSTA}", "hosta", true},
      {"{\thostb\t!hostc }", "hostd", true},
      {"{hostb}\r", "hostb", true},
      {"{}", "hosta", false},
      {"{", "hosta", false},
  };
  for (const Row& r : rows) {
    this_host = r.host;
    int lineno = 0;
    auto lines = applying_lines(std::string("all=1\n") + r.section + "\ninside=1\n", &lineno);
    std::vector<std::string> expected = {"all=1\n"};
    if (r.applies) expected.push_back("inside=1\n");
    EXPECT_EQ(lines, expected) << r.section << " on " << r.host;
    EXPECT_EQ(lineno, 3);
  }

  // A section lasts until the next one.
  this_host = "hosta";
  auto lines = applying_lines("a=1\n{hostb}\nb=1\n{hosta}\nc=1\r\n{hostb}\nd=1\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1\n", "c=1\n"}));
}

// Without a replacement, host sections use the one "this host" test: all of
// 127.0.0.0/8 and 0.0.0.0 are this host, a documentation address is not.
TEST_F(ConfigTest, DefaultHostSectionTestIsThisHost) {
  for (const char* name : {"0.0.0.0", "127.0.0.1", "127.200.3.4", "localhost"}) {
    auto lines = applying_lines(std::string("{") + name + "}\ninside=1\n");
    EXPECT_EQ(lines, (std::vector<std::string>{"inside=1\n"})) << name;
  }
  EXPECT_TRUE(applying_lines("{192.0.2.213}\ninside=1\n").empty());
}

// A line that does not fit the buffer is one line: skipped whole and
// reported, its tail never read as a line (a long comment in gsp.cf ending in
// "7001/tcp 198.51.100.10" became a served port).
TEST_F(ConfigTest, OverlongLinesAreSkippedWhole) {
  config_set_this_system_test(fake_this_system);
  this_host = "hosta";
  const std::string tail = "7001/tcp 198.51.100.10\n";
  struct Row {
    const char* id;
    std::string text;
    int size;
    std::vector<std::string> lines;
    int reported;  // over-long lines reported
  } rows[] = {
      {"long-comment", "a\n#" + std::string(40, 'x') + " " + tail + "b\n", 32, {"a\n", "b\n"}, 1},
      {"exact-fit", std::string(30, 'y') + "\n", 32, {std::string(30, 'y') + "\n"}, 0},
      {"one-over", std::string(31, 'y') + "\nb\n", 32, {"b\n"}, 1},
      {"last-without-feed", "a\n" + std::string(31, 'z'), 32, {"a\n", std::string(31, 'z')}, 0},
      {"last-over-without-feed", "a\n" + std::string(32, 'z'), 32, {"a\n"}, 1},
      {"crlf-fits", std::string(30, 'y') + "\r\n", 32, {std::string(30, 'y') + "\n"}, 0},
      {"several", std::string(100, 'q') + "\n" + std::string(100, 'r') + "\nc\n", 32, {"c\n"}, 2},
      // An over-long section line opens a section that applies nowhere.
      {"long-section", "a\n{hosta " + std::string(40, 'h') + "}\nb\n{hosta}\nc\n", 32, {"a\n", "c\n"}, 1},
      // Lines of a section for another host are not reported.
      {"long-in-other-section", "{hostb}\n" + std::string(40, 'x') + "\n{hosta}\nc\n", 32, {"c\n"}, 0},
  };
  for (const Row& r : rows) {
    write("/Velmor/Ostrel/sg/long.cf", r.text);
    CFGFILE* f = cfgfile_open("/Velmor/Ostrel/sg/long.cf", "r");
    ASSERT_NE(f, nullptr);
    std::vector<int> reported;
    cfgfile_on_overlong(
        f, [](CFGFILE* file, const char* start, void* context) {
          EXPECT_NE(start[0], '\0');
          static_cast<std::vector<int>*>(context)->push_back(cfgfile_lineno(file));
        },
        &reported);
    std::vector<char> buf(r.size);
    std::vector<std::string> lines;
    while (cfgfile_gets(buf.data(), r.size, f) != nullptr) lines.push_back(buf.data());
    EXPECT_TRUE(cfgfile_eof(f)) << r.id;
    cfgfile_close(f);
    EXPECT_EQ(lines, r.lines) << r.id;
    EXPECT_EQ(static_cast<int>(reported.size()), r.reported) << r.id;
  }

  // Without a handler of the reader's own the line is a 301 warning naming
  // the file and the line.
  write("/Velmor/Ostrel/sg/long.cf", "a\n#" + std::string(40, 'x') + " " + tail + "b\n");
  CFGFILE* f = cfgfile_open("/Velmor/Ostrel/sg/long.cf", "r");
  ASSERT_NE(f, nullptr);
  char buf[32];
  std::vector<std::string> lines;
  while (cfgfile_gets(buf, sizeof buf, f) != nullptr) lines.push_back(buf);
  cfgfile_close(f);
  EXPECT_EQ(lines, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_NE(log_text().find("301 Internal warning: /Velmor/Ostrel/sg/long.cf: line 2 is longer than 30 characters "
                            "(ignored)"),
            std::string::npos)
      << log_text();
}

TEST_F(ConfigTest, DefaultThisSystemTest) {
  char host[257];
  ASSERT_EQ(gethostname(host, sizeof host), 0);
  std::string upper = host;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  auto lines = applying_lines("{LocalHost}\na=1\n{" + upper + "}\nb=1\n{127.0.0.9}\nc=1\n{192.0.2.77}\nd=1\n{!localhost}\ne=1\n");
  EXPECT_EQ(lines, (std::vector<std::string>{"a=1\n", "b=1\n", "c=1\n"}));
}

TEST_F(ConfigTest, GrammarAndFirstValueWins) {
  std::string long_value(1100, 'v');
  write_config(
      "# comment = 1\n"
      "   #indented = 2\n"
      "no equals sign\n"
      "  spaced name \t=  a b = c \t\n"
      "Alpha = first value\n"
      "empty =\n"
      "long = " + long_value + "\n"
      "ALPHA=second\n");
  EXPECT_EQ(get("spaced name"), "a b = c");
  EXPECT_EQ(get("alpha"), "first value");
  EXPECT_EQ(get("aLpHa"), "first value");
  EXPECT_EQ(get("empty"), "");
  EXPECT_EQ(get("comment"), "<default>");
  EXPECT_EQ(get("#indented"), "<default>");
  EXPECT_EQ(get("missing"), "<default>");
  // A line longer than the reader's buffer is skipped whole with a warning.
  EXPECT_EQ(get("long"), "<default>");
  EXPECT_NE(log_text().find("301 Internal warning: /Velmor/Ostrel/sg/config.cf: line 7 is longer than"),
            std::string::npos)
      << log_text();

  EXPECT_NE(log_text().find("343 config Warning: duplicate config variable ALPHA found with values 'second' and "
                            "'first value'"),
            std::string::npos)
      << log_text();

  char small[4];
  errno = 0;
  EXPECT_EQ(config_lookup(CONFIG_CF_PATH, "alpha", small, sizeof small), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(config_lookup(CONFIG_CF_PATH, "missing", small, sizeof small), -1);
  EXPECT_EQ(errno, EINVAL);
  char fits[12];
  EXPECT_EQ(config_lookup(CONFIG_CF_PATH, "alpha", fits, sizeof fits), 11);
  EXPECT_STREQ(fits, "first value");
  char cut[6];
  EXPECT_STREQ(config_get_string("missing", "defaultvalue", cut, sizeof cut), "defau");
  EXPECT_STREQ(config_get_string("missing", nullptr, cut, sizeof cut), "");
}

// The texts of a duplicate setting come from the file: escaped in the 343
// line like any untrusted text.
TEST_F(ConfigTest, DuplicateSettingIsLoggedEscaped) {
  write_config("we\x01ird = one\x1b[2J\nWE\x01IRD = two\\\" \x7f\n");
  EXPECT_EQ(get("we\x01ird"), "one\x1b[2J");
  std::string log = log_text();
  EXPECT_NE(log.find("343 config Warning: duplicate config variable WE\\001IRD found with values "
                     "'two\\\\\\\" \\177' and 'one\\033[2J'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find('\x01'), std::string::npos);
}

TEST_F(ConfigTest, MissingConfigGivesDefaultsSilently) {
  EXPECT_EQ(get("anything"), "<default>");
  EXPECT_EQ(config_get_int("n", 7), 7);
  EXPECT_TRUE(config_enabled("streamward"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(ConfigTest, IntegerAndBooleanValues) {
  write_config(
      "i1 = 20\n"
      "i2 = 20 word\n"
      "i3 = 20s\n"
      "i4 = 0x10\n"
      "i5 = 010\n"
      "i6 = -5\n"
      "i7 = +7\n"
      "i8 = x\n"
      "ilong = " + std::string(70, '1') + "\n"
      "b1 = ON\nb2 = Off\nb3 = Yes\nb4 = disabled\nb5 = maybe\nb6 = 1\nb7 = 0\n"
      "b8 = enable\nb9 = no\nb10 = true\nb11 = False\nb12 = o\nblong = yes" + std::string(70, 's') + "\n"
      "streamward = off\n");
  struct IntRow {
    const char* name;
    long expected;
    bool warned;
  } ints[] = {{"i1", 20, false},  {"i2", 20, false}, {"i3", -1, true},  {"i4", 16, false},
              {"i5", 8, false},   {"i6", -5, false}, {"i7", 7, false},  {"i8", -1, true},
              {"ilong", -1, false}, {"absent", -1, false}};
  for (const IntRow& r : ints) {
    EXPECT_EQ(config_get_int(r.name, -1), r.expected) << r.name;
    std::string warning = std::string("343 config.cf Warning: Integer variable ") + r.name + " has an unrecognized value: ";
    EXPECT_EQ(log_text().find(warning) != std::string::npos, r.warned) << r.name;
  }
  EXPECT_NE(log_text().find("Integer variable i3 has an unrecognized value: 20s\n"), std::string::npos);

  struct BoolRow {
    const char* name;
    bool default_value;
    bool expected;
    bool warned;
  } bools[] = {{"b1", false, true, false}, {"b2", true, false, false},  {"b3", false, true, false},
               {"b4", true, false, false}, {"b5", true, true, true},    {"b5", false, false, true},
               {"b6", false, true, false}, {"b7", true, false, false},  {"b8", false, true, false},
               {"b9", true, false, false}, {"b10", false, true, false}, {"b11", true, false, false},
               {"b12", true, true, true},  {"blong", false, false, false}, {"absent", true, true, false}};
  for (const BoolRow& r : bools) {
    EXPECT_EQ(config_get_bool(r.name, r.default_value), r.expected) << r.name;
    std::string warning = std::string("343 config.cf Warning: Boolean variable ") + r.name + " has an unrecognized value: ";
    EXPECT_EQ(log_text().find(warning) != std::string::npos, r.warned) << r.name;
  }
  EXPECT_NE(log_text().find("Boolean variable b5 has an unrecognized value: maybe\n"), std::string::npos);
  EXPECT_FALSE(config_enabled("streamward"));
  EXPECT_TRUE(config_enabled("dgramward"));
}

TEST_F(ConfigTest, LogDirectoryFallbacks) {
  fs::create_directories(root_ + "/Logs");
  fs::create_directories(root_ + "/var/log/ostrel");
  struct Row {
    const char* value;  // null: no logdir line
    const char* expected;
  } rows[] = {
      {nullptr, "/Velmor/Ostrel/sg"},
      {"", "/Velmor/Ostrel/sg"},
      {"C:\\Logs\\", "C:/Logs"},
      {"c:\\Logs", "c:/Logs"},
      {"C:\\Missing\\", "/Velmor/Ostrel/sg"},
      {"\\\\server\\Logs", "/Velmor/Ostrel/sg"},
      {"/var/log/ostrel/", "/var/log/ostrel"},
      {"\\var\\log\\ostrel", "/var/log/ostrel"},
      {"/nowhere", "/Velmor/Ostrel/sg"},
  };
  for (const Row& r : rows) {
    write_config(r.value != nullptr ? std::string("logdir = ") + r.value + "\n" : "other = 1\n");
    config_cache_drop();
    char dir[260];
    EXPECT_STREQ(config_logdir(dir, sizeof dir), r.expected) << (r.value ? r.value : "(none)");
    char file[260];
    EXPECT_EQ(std::string(config_logfile(file, sizeof file)), std::string(r.expected) + "/logfile");
    EXPECT_EQ(std::string(config_oldlogs(file, sizeof file)), std::string(r.expected) + "/OldLogs");
  }
  char tiny[12];
  EXPECT_STREQ(config_logfile(tiny, sizeof tiny), "/V/logfile");

  // openlog writes where logdir points.
  write_config("logdir = C:\\Logs\\\n");
  config_cache_drop();
  openlog("configtest", LOG_PID, LOG_LOCAL0);
  EXPECT_STREQ(log_file_path(), "C:/Logs/logfile");
  log_numbered("121 into Logs");
  EXPECT_NE(read_file(root_ + "/Logs/logfile").find("121 into Logs\n"), std::string::npos);
}

// A config.cf that another user can change is not taken: the defaults hold
// and the log says why. The other user writes for real, from a process of
// its own: here it sends the log into a folder of its own.
TEST_F(ConfigTest, AConfigAnotherUserCanWriteIsNotTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "writes as another user: needs root";
  constexpr uid_t kOther = 65534;
  constexpr uid_t kRootOwner = 4242;
  fs::create_directories(root_ + "/tmp/theirs");
  ASSERT_EQ(chmod((root_ + "/tmp").c_str(), 01777), 0);
  ASSERT_EQ(chown((root_ + "/tmp/theirs").c_str(), kOther, kOther), 0);
  // The drive root's owner could replace the file anyway: its file is
  // taken, by root's programs too.
  const std::vector<testing::OwnerCase> cases = testing::owner_cases(
      0644, kOther,
      {{"the drive root owner's", 0644, kRootOwner, 0, "", kRootOwner},
       {"the drive root owner's, world-writable", 0646, kRootOwner, 0, "(mode 0646, owner 4242)", kRootOwner}});
  for (const testing::OwnerCase& r : cases) {
    SCOPED_TRACE(r.id);
    ASSERT_EQ(chown(root_.c_str(), r.root_owner, 0), 0);
    write_config("other = 1\n");
    ASSERT_TRUE(r.set_on(map_path(CONFIG_CF_PATH)));
    bool wrote = testing::append_as_user(kOther, CONFIG_CF_PATH, "logdir = \\tmp\\theirs\n");
    EXPECT_EQ(wrote, !r.taken());
    config_cache_drop();
    size_t before = log_text().size();
    char file[260];
    EXPECT_STREQ(config_logfile(file, sizeof file), "/Velmor/Ostrel/sg/logfile");
    EXPECT_EQ(config_get_int("other", 7), r.taken() ? 1 : 7);
    std::string logged = log_text().substr(before);
    if (!r.taken()) {
      EXPECT_NE(logged.find(r.refusal_line("config.cf")), std::string::npos) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
  ASSERT_EQ(chown(root_.c_str(), 0, 0), 0);
}

TEST_F(ConfigTest, ChangedConfigIsReadAgainAfterFifteenSeconds) {
  write_config("value = 1\n");
  EXPECT_EQ(get("value"), "1");
  write_config("value = 22\n");
  fake_now += 15;
  EXPECT_EQ(get("value"), "1");  // 15 seconds are not more than 15
  fake_now += 1;
  EXPECT_EQ(get("value"), "22");
  fs::remove(map_path(CONFIG_CF_PATH));
  fake_now += 16;
  EXPECT_EQ(get("value"), "<default>");
}

// Lookups from many threads while config.cf changes and is re-read: every
// answer is one of the values the file held.
TEST_F(ConfigTest, LookupsFromThreadsDuringReloads) {
  write_config("value = 100\n");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        long v = config_get_int("value", -1);
        if (v < 100 || v > 199) bad++;
      }
    });
  }
  for (int k = 1; k < 60; ++k) {
    // Replaced whole, so that a reader never sees a half-written file.
    write("/Velmor/Ostrel/sg/config.new", "value = " + std::to_string(100 + k) + "\n# " + std::string(k, 'x') + "\n");
    fs::rename(map_path("/Velmor/Ostrel/sg/config.new"), map_path(CONFIG_CF_PATH));
    fake_now += 16;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0);
  fake_now += 16;
  EXPECT_EQ(config_get_int("value", -1), 159);
}

// Two loads overlap: A reads the old file and is held inside its read while
// the file changes, B sees the change, drops the cache and reads the new file
// (held too); then A finishes first. A's older read must not become the
// cache, or the cache would keep it although the change was already seen.
// The host-section test, called for the "{hosta}" line, holds the readers.
struct ReadGate {
  std::mutex m;
  std::condition_variable cv;
  int held = 0;        // readers waiting in the gate
  bool open[3] = {true, false, false};
};
ReadGate* g_read_gate = nullptr;
thread_local int t_reader = 0;  // 1 = A, 2 = B, 0 = never held

bool gated_this_system(const char* name) {
  if (t_reader != 0) {
    std::unique_lock<std::mutex> l(g_read_gate->m);
    if (!g_read_gate->open[t_reader]) {
      ++g_read_gate->held;
      g_read_gate->cv.notify_all();
      g_read_gate->cv.wait_for(l, std::chrono::seconds(20), [] { return g_read_gate->open[t_reader]; });
      --g_read_gate->held;
      g_read_gate->cv.notify_all();
    }
  }
  return strcasecmp(name, "hosta") == 0;
}

TEST_F(ConfigTest, OverlappingLoadsNeverKeepTheOlderFile) {
  ReadGate gate;
  g_read_gate = &gate;
  config_set_this_system_test(gated_this_system);
  auto wait_held = [&](int n) {
    std::unique_lock<std::mutex> l(gate.m);
    return gate.cv.wait_for(l, std::chrono::seconds(20), [&] { return gate.held == n; });
  };
  auto open_gate = [&](int reader) {
    std::lock_guard<std::mutex> l(gate.m);
    gate.open[reader] = true;
    gate.cv.notify_all();
  };
  auto replace = [&](const std::string& text) {
    write("/Velmor/Ostrel/sg/config.new", text);
    fs::rename(map_path("/Velmor/Ostrel/sg/config.new"), map_path(CONFIG_CF_PATH));
  };
  replace("value = 1\n{hosta}\nx = 1\n");
  std::string seen_a, seen_b;
  std::thread a([&] {
    t_reader = 1;
    seen_a = get("value");
  });
  ASSERT_TRUE(wait_held(1));
  replace("value = 22\n{hosta}\nx = 22\n");
  fake_now += 16;
  std::thread b([&] {
    t_reader = 2;
    seen_b = get("value");
  });
  ASSERT_TRUE(wait_held(2));
  open_gate(1);
  ASSERT_TRUE(wait_held(1));
  a.join();
  open_gate(2);
  b.join();
  EXPECT_EQ(seen_b, "22");
  EXPECT_EQ(get("value"), "22");
  fake_now += 16;
  EXPECT_EQ(get("value"), "22");
  g_read_gate = nullptr;
}

TEST_F(ConfigTest, RestartableDaemonRegistersInsteadOfRereading) {
  static std::vector<std::string> watched;
  watched.clear();
  config_set_restartable([](const char* path) { watched.push_back(path); });
  write_config("value = 1\n");
  EXPECT_EQ(get("value"), "1");
  EXPECT_EQ(watched, std::vector<std::string>{CONFIG_CF_PATH});
  write_config("value = 22\n");
  fake_now += 100;
  EXPECT_EQ(get("value"), "1");
  EXPECT_EQ(watched.size(), 1u);
}

// A caller may keep what it looked up under the same non-zero version: it
// is zero wherever a lookup could read the file again, and never repeats
// across a drop.
TEST_F(ConfigTest, CacheVersionOnlyWhileLookupsGiveTheSame) {
  write_config("value = 1\n");
  EXPECT_EQ(get("value"), "1");
  EXPECT_EQ(config_cache_version(), 0u);  // re-reads a changed file

  config_set_restartable([](const char*) {});
  config_cache_drop();
  EXPECT_EQ(config_cache_version(), 0u);  // nothing loaded yet
  EXPECT_EQ(get("value"), "1");
  unsigned first = config_cache_version();
  EXPECT_NE(first, 0u);
  write_config("value = 22\n");
  fake_now += 100;
  EXPECT_EQ(get("value"), "1");
  EXPECT_EQ(config_cache_version(), first);

  config_cache_drop();
  EXPECT_EQ(config_cache_version(), 0u);
  EXPECT_EQ(get("value"), "22");
  unsigned second = config_cache_version();
  EXPECT_NE(second, 0u);
  EXPECT_NE(second, first);

  // No file: nothing is loaded, and every lookup looks for it again.
  fs::remove(map_path(CONFIG_CF_PATH));
  config_cache_drop();
  EXPECT_EQ(get("value"), "<default>");
  EXPECT_EQ(config_cache_version(), 0u);
}

TEST_F(ConfigTest, FileChangedStates) {
  FILECHANGE fc = {0, 0, 0};
  const char* path = "/Velmor/Ostrel/sg/watched.cf";
  EXPECT_EQ(file_changed(path, &fc, 0), 0);  // absent from the start
  write(path, "a\n");
  EXPECT_EQ(file_changed(path, &fc, 0), 0);  // same second: not looked at
  fake_now += 1;
  EXPECT_EQ(file_changed(path, &fc, 0), 1);  // first sight of the file
  fake_now += 1;
  EXPECT_EQ(file_changed(path, &fc, 0), 0);
  write(path, "ab\n");
  fake_now += 5;
  EXPECT_EQ(file_changed(path, &fc, 10), 0);  // inside the interval
  fake_now += 6;
  EXPECT_EQ(file_changed(path, &fc, 10), 1);
  fs::remove(map_path(path));
  fake_now += 11;
  EXPECT_EQ(file_changed(path, &fc, 10), 1);  // vanished
  EXPECT_EQ(fc.mtime, 0);
  fake_now += 11;
  EXPECT_EQ(file_changed(path, &fc, 10), 0);
}

TEST_F(ConfigTest, LookupInOtherFileScansIt) {
  config_set_this_system_test(fake_this_system);
  this_host = "hosta";
  write("/Velmor/Ostrel/sg/other.cf",
        "{hostb}\nkey = for b\n{hosta}\nKEY = for a\nkey = later\n");
  char buf[64];
  EXPECT_EQ(config_lookup("/Velmor/Ostrel/sg/other.cf", "key", buf, sizeof buf), 5);
  EXPECT_STREQ(buf, "for a");
  errno = 0;
  EXPECT_EQ(config_lookup("/Velmor/Ostrel/sg/other.cf", "absent", buf, sizeof buf), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(config_lookup("/Velmor/Ostrel/sg/other.cf", "key", buf, 3), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(config_lookup("/Velmor/Ostrel/sg/none.cf", "key", buf, sizeof buf), -1);
  EXPECT_EQ(errno, ENOENT);
}

// The text seam: a path given a text is read from it, not from the disk,
// by the cache and the line reader alike, until it is taken back.
TEST_F(ConfigTest, TextSeamReplacesTheFileUntilTakenBack) {
  write_config("a = on disk\n");
  static const char text[] = "a = in memory\r\nb = x\0y\n";
  cfgfile_set_text(CONFIG_CF_PATH, text, sizeof text - 1);
  config_cache_drop();
  EXPECT_EQ(get("a"), "in memory");
  EXPECT_EQ(get("b"), "x");

  cfgfile_set_text("/Velmor/Ostrel/sg/absent.cf", "", 0);
  CFGFILE* f = cfgfile_open("/Velmor/Ostrel/sg/absent.cf", "r");
  ASSERT_NE(f, nullptr);
  char buf[64];
  EXPECT_EQ(cfgfile_gets(buf, sizeof buf, f), nullptr);
  EXPECT_TRUE(cfgfile_eof(f));
  cfgfile_close(f);

  cfgfile_set_text(CONFIG_CF_PATH, nullptr, 0);
  cfgfile_set_text("/Velmor/Ostrel/sg/absent.cf", nullptr, 0);
  config_cache_drop();
  EXPECT_EQ(get("a"), "on disk");
  EXPECT_EQ(cfgfile_open("/Velmor/Ostrel/sg/absent.cf", "r"), nullptr);
}

}  // namespace
}  // namespace ostrel
