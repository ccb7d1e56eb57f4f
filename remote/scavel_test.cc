// The watchdog's settings (scavel.runtime and machine.cf) and its walk of
// the performance data. Runs as the first process of a pid namespace of its
// own, so the processes it sees are its own.
#include "remote/scavel.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "lib/daemon/log.h"
#include "platform/system/perfdata.h"
#include "platform/base/procstat.h"
#include "platform/system/registry.h"
#include "platform/system/service.h"
#include "tests/support/drive_root.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace ostrel {
namespace {

class Scavel : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.make("scavel"));
    openlog("rulekeeper", 5, LOG_LOCAL0);
  }
  void TearDown() override { closelog(); }
  void runtime(const std::string& text) {
    std::ofstream(root_.path() + SCAVEL_RUNTIME, std::ios::binary) << text;
  }
  void read(int* period, bool* disabled) { read_scavel_runtime(period, disabled); }
  // Registers name in the services table (its program ends at once).
  void service(const std::string& name) {
    ServiceRecord r;
    service_start(name, {"/bin/true"}, 10000, &r);
    ASSERT_TRUE(service_table_read(name, &r)) << name;
  }
  std::string log() { return testing::read_file(root_.path() + "/Velmor/Ostrel/sg/logfile"); }
  size_t builtin() {
    runtime("");
    int p = 60;
    bool d = false;
    read(&p, &d);
    return scavel_permitted_services().size();
  }

  testing::DriveRoot root_;
};

TEST_F(Scavel, PeriodAndState) {
  struct Case {
    const char* id;
    const char* text;
    int period;
    bool disabled;
    int period_after;
    bool disabled_after;
  };
  const Case cases[] = {
      {"minus-one-disables", "-1\n", 60, false, 60, true},
      {"zero-changes-nothing", "0\n", 30, true, 30, true},
      {"beyond-a-day-changes-nothing", "86401\n", 30, false, 30, false},
      {"two-enables", "2\n", 60, true, 2, false},
      {"a-day", "86400\r\n", 60, false, 86400, false},
      {"no-number", "root\n", 45, true, 45, true},
      {"empty", "", 45, false, 45, false},
      {"overflow", "99999999999999999999999\n", 45, false, 45, false},
  };
  for (const Case& c : cases) {
    runtime(c.text);
    int period = c.period;
    bool disabled = c.disabled;
    read(&period, &disabled);
    EXPECT_EQ(period, c.period_after) << c.id;
    EXPECT_EQ(disabled, c.disabled_after) << c.id;
  }
  // No file: nothing changes.
  std::filesystem::remove(root_.path() + SCAVEL_RUNTIME);
  int period = 7;
  bool disabled = true;
  read(&period, &disabled);
  EXPECT_EQ(period, 7);
  EXPECT_TRUE(disabled);
}

TEST_F(Scavel, NamesAreUsersServicesBothOrUnknown) {
  size_t base = builtin();
  struct passwd* daemon = getpwnam("daemon");
  ASSERT_NE(daemon, nullptr);
  service("daemon");  // an account and a service
  service("svc-one");
  runtime("10\n  root \n\n\tdaemon\r\nsvc-one\nno-such-entry\nbad\x01name\n");
  int period = 60;
  bool disabled = false;
  read(&period, &disabled);
  EXPECT_EQ(period, 10);
  EXPECT_EQ(scavel_permitted_users(), (std::vector<unsigned>{0, static_cast<unsigned>(daemon->pw_uid)}));
  std::vector<std::string> services = scavel_permitted_services();
  ASSERT_EQ(services.size(), base + 2);
  EXPECT_EQ(services[base], "daemon");
  EXPECT_EQ(services[base + 1], "svc-one");
  EXPECT_NE(services.front(), "");
  EXPECT_NE(log().find("301 Internal warning: unknown entry `no-such-entry' in scavel.runtime"), std::string::npos);
  EXPECT_NE(log().find("301 Internal warning: unknown entry `bad\\001name' in scavel.runtime"), std::string::npos);
  EXPECT_EQ(log().find("unknown entry `root'"), std::string::npos);

  // Each read replaces both lists.
  runtime("svc-one\n");
  read(&period, &disabled);
  EXPECT_TRUE(scavel_permitted_users().empty());
  EXPECT_EQ(scavel_permitted_services().size(), base + 1);
}

TEST_F(Scavel, ListsAreBounded) {
  size_t base = builtin();
  service("svc-one");
  std::string text = "5\n";
  for (int i = 0; i < 70; ++i) text += "root\n";
  for (int i = 0; i < 40; ++i) text += "svc-one\n";
  runtime(text);
  int period = 60;
  bool disabled = false;
  read(&period, &disabled);
  EXPECT_EQ(scavel_permitted_users().size(), SCAVEL_MAX_USERS);
  EXPECT_EQ(scavel_permitted_services().size(), base + SCAVEL_MAX_SERVICES);
}

TEST_F(Scavel, LongLineIsOneUnknownEntry) {
  // 511 characters and the name of an account: the tail is no name.
  runtime(std::string(SCAVEL_MAX_LINE, 'x') + "root\nnobody\n" + std::string(SCAVEL_MAX_LINE, 'y') + "\r\n");
  int period = 60;
  bool disabled = false;
  read(&period, &disabled);
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  EXPECT_EQ(scavel_permitted_users(), std::vector<unsigned>{static_cast<unsigned>(nobody->pw_uid)});
  EXPECT_NE(log().find("unknown entry `" + std::string(SCAVEL_MAX_LINE, 'x') + "'"), std::string::npos);
  EXPECT_NE(log().find("unknown entry `" + std::string(SCAVEL_MAX_LINE, 'y') + "'"), std::string::npos);
}

TEST(ScavelMachine, ServiceNameNeedsBlanksAroundTheSign) {
  struct Case {
    const char* text;
    const char* found;  // null: none
  };
  const Case cases[] = {
      {"ServiceName = OstrelSvc\n", "OstrelSvc"},
      {"ServiceName=OstrelSvc\n", nullptr},
      {"ServiceName= OstrelSvc\n", nullptr},
      {"servicename = lower\n", "lower"},
      {"Host = unit-a\nServiceName = Second\n", "Second"},
      {"# a comment\nServiceName = After words\n", "After"},
      {"ServiceName =\n", nullptr},
      {"", nullptr},
      {"= = =\n", nullptr},
  };
  // Found by fuzzing: a NUL byte where the value begins.
  static const char nul[] = "ServiceName =\0Ostrel\nServiceName = Later\n";
  FILE* f = fmemopen(const_cast<char*>(nul), sizeof nul - 1, "r");
  ASSERT_NE(f, nullptr);
  std::string later;
  EXPECT_TRUE(scavel_machine_service(f, &later));
  EXPECT_EQ(later, "Later");
  fclose(f);
  for (const Case& c : cases) {
    f = fmemopen(const_cast<char*>(c.text), strlen(c.text) + (c.text[0] ? 0 : 1), "r");
    ASSERT_NE(f, nullptr);
    std::string value;
    bool found = scavel_machine_service(f, &value);
    fclose(f);
    EXPECT_EQ(found, c.found != nullptr) << c.text;
    if (c.found != nullptr) {
      EXPECT_EQ(value, c.found) << c.text;
    }
  }
}

// ---- performance data --------------------------------------------------------

struct Seen {
  std::vector<std::pair<DWORD, std::string>> instances;
};

void collect(DWORD pid, const char* name, void* context) {
  static_cast<Seen*>(context)->instances.emplace_back(pid, name);
}

DWORD number_of(const std::string& names, const char* wanted) {
  for (size_t at = 0; at < names.size() && names[at] != '\0';) {
    std::string number = names.c_str() + at;
    at += number.size() + 1;
    std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (strcasecmp(name.c_str(), wanted) == 0) return static_cast<DWORD>(strtoul(number.c_str(), nullptr, 10));
  }
  return 0;
}

TEST(ScavelPerformanceData, WalkFindsEveryProcessOfTheNamespace) {
  if (!pid_namespace_private()) GTEST_SKIP() << "needs a pid namespace of its own";
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    pid_t c = fork();
    if (c == 0) {
      execl("/bin/sleep", "sleep", "60", nullptr);
      _exit(127);
    }
    children.push_back(c);
  }
  ASSERT_TRUE(testing::eventually([&] {
    return std::all_of(children.begin(), children.end(), [](pid_t c) {
      return testing::read_file("/proc/" + std::to_string(c) + "/comm") == "sleep\n";
    });
  }));

  // The numbers by name, as the counter names give them.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\microsoft\\windows nt\\currentversion\\perflib\\009", 0,
                          KEY_READ, &key),
            ERROR_SUCCESS);
  std::string names(8192, '\0');
  DWORD size = static_cast<DWORD>(names.size());
  ASSERT_EQ(RegQueryValueExA(key, "Counters", nullptr, nullptr, reinterpret_cast<BYTE*>(names.data()), &size),
            ERROR_SUCCESS);
  RegCloseKey(key);
  DWORD process = number_of(names, "process"), id = number_of(names, "id process");
  ASSERT_NE(process, 0u);
  ASSERT_NE(id, 0u);

  // Growth from a small buffer, 1024 bytes at a time.
  std::vector<BYTE> data;
  LONG rc = ERROR_MORE_DATA;
  int grown = 0;
  for (DWORD room = 64; rc == ERROR_MORE_DATA && room < (1u << 20); room += 1024, ++grown) {
    data.resize(room);
    size = room;
    rc = RegQueryValueExA(HKEY_PERFORMANCE_DATA, std::to_string(process).c_str(), nullptr, nullptr, data.data(),
                          &size);
  }
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_GT(grown, 1);
  data.resize(size);
  EXPECT_EQ(RegCloseKey(HKEY_PERFORMANCE_DATA), ERROR_SUCCESS);

  Seen seen;
  ASSERT_TRUE(scavel_walk_processes(data.data(), data.size(), process, id, collect, &seen));
  std::set<DWORD> walked;
  int zero = 0;
  for (const auto& [pid, name] : seen.instances) {
    if (pid == 0) {
      ++zero;
      continue;
    }
    walked.insert(pid);
    if (std::find(children.begin(), children.end(), static_cast<pid_t>(pid)) != children.end()) {
      EXPECT_EQ(name, "sleep");
    }
  }
  EXPECT_EQ(zero, 2);  // "Idle" and "_Total"
  std::set<DWORD> present;
  for (const ProcessEntry& p : process_list()) present.insert(static_cast<DWORD>(p.pid));
  EXPECT_EQ(walked, present);
  EXPECT_TRUE(walked.count(static_cast<DWORD>(getpid())));

  // No other object or counter is found; a cut or lying answer is refused
  // without reading beyond it.
  EXPECT_FALSE(scavel_walk_processes(data.data(), data.size(), process + 1, id, collect, &seen));
  EXPECT_FALSE(scavel_walk_processes(data.data(), data.size(), process, id + 1, collect, &seen));
  for (size_t cut = 0; cut < data.size(); ++cut) {
    std::vector<BYTE> part(data.begin(), data.begin() + static_cast<long>(cut));
    if (cut >= sizeof(PERF_DATA_BLOCK)) {
      auto length = static_cast<DWORD>(cut);
      memcpy(part.data() + offsetof(PERF_DATA_BLOCK, TotalByteLength), &length, sizeof length);
    }
    Seen ignored;
    scavel_walk_processes(part.data(), part.size(), process, id, collect, &ignored);
  }
  for (pid_t c : children) {
    kill(c, SIGKILL);
    waitpid(c, nullptr, 0);
  }
}

}  // namespace
}  // namespace ostrel
