// "ostrelctl check" over the demo's configuration and over broken copies of
// it: exit 0 for the demo, exit 1 with the expected "FILE:LINE:" line for
// each broken one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/files.h"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

struct CheckRun {
  int status = -1;
  std::string out;
};

CheckRun check(const std::string& dir, const std::string& scratch) {
  std::string out = scratch + "/check.out";
  std::string ctl = std::string(getenv("OSTREL_BIN")) + "/ostrelctl";
  pid_t pid = fork();
  if (pid == 0) {
    if (freopen(out.c_str(), "w", stdout) == nullptr) _exit(127);
    execl(ctl.c_str(), ctl.c_str(), "check", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CheckRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::read_file(out);
  return r;
}

// "ostrelctl run ARGS..." under the drive root root; its standard error.
CheckRun run_under(const std::string& root, std::vector<std::string> args, const std::string& scratch) {
  std::string err = scratch + "/run.err";
  std::string ctl = std::string(getenv("OSTREL_BIN")) + "/ostrelctl";
  args.insert(args.begin(), {ctl, "run", "-k", "1000"});
  pid_t pid = fork();
  if (pid == 0) {
    setenv("OSTREL_ROOT", root.c_str(), 1);
    if (freopen(err.c_str(), "w", stderr) == nullptr) _exit(127);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(ctl.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CheckRun r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = testing::read_file(err);
  return r;
}

class Check : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    scratch_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(scratch_, ec);
  }
  // A drive root with the demo's configuration, the rule and password
  // files private to root as an installation keeps them, and the launcher's
  // program in place; sg() is its configuration folder.
  std::string demo_copy(const std::string& name) {
    std::string root = scratch_ + "/" + name;
    fs::create_directories(root + "/Velmor/Ostrel/bin");
    fs::copy(std::string(getenv("OSTREL_SOURCE")) + "/scripts/demo-root/sg", sg(root), fs::copy_options::recursive);
    for (const char* f : {"gateway.cf", "gwpasswd", "gwgroup"}) chmod((sg(root) + "/" + f).c_str(), 0600);
    write(root + "/Velmor/Ostrel/bin/ttywardd.exe", "");
    chmod((root + "/Velmor/Ostrel/bin/ttywardd.exe").c_str(), 0755);
    return root;
  }
  static std::string sg(const std::string& root) { return root + "/Velmor/Ostrel/sg"; }
  void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  std::string scratch_;
};

TEST_F(Check, TheDemoConfigurationPasses) {
  CheckRun r = check(demo_copy("demo"), scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0 problems in "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;

  // A DES password (of which 8 characters count) is a warning, not a
  // problem: it still verifies.
  std::string des = demo_copy("des");
  std::ofstream(sg(des) + "/gwpasswd", std::ios::app) << "# old\ncarol:dmoaFxAF.P/Ms:102:10:Carol\n";
  r = check(des, scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("gwpasswd:4: warning: the password of carol is a DES hash, of which only the first 8 "
                       "characters count (set it again with wardkey)\n0 problems in "),
            std::string::npos)
      << r.out;

  // A start list of the system's programs (bare names) and paths, and a
  // schedule with a time range, pass as well.
  std::string with_lists = demo_copy("with-lists");
  std::ofstream(sg(with_lists) + "/programs") << "# programs\n\nostrelcheck -x\n  /bin/true\n";
  std::ofstream(sg(with_lists) + "/notify.cf") << "# alerts\nEmergency,Alert:Mon-Fri@9am-5pm:mail:root \\\n"
                                                  "  :Subject\nError::client:ops\n";
  // Scheme sequences naming schemes (with arguments) and rules of the file,
  // and settings the programs read as numbers and switches.
  std::ofstream(sg(with_lists) + "/authrule.cf") << "# sequences\ndefault gwpasswd\n"
                                                    "staff:: skey radius:host1/x Default\n";
  std::ofstream(sg(with_lists) + "/config.cf", std::ios::app) << "query.timeout = 0x1e\nwebwardd = on\n"
                                                                 "logdir = /nowhere\n";
  // The HTTP proxy's optional files, each in a form its loader takes, and a
  // schedule line whose client program exists under the drive root.
  std::ofstream(sg(with_lists) + "/httpserv") << "# no outside proxy\no::\n";
  std::ofstream(sg(with_lists) + "/httpexts") << ".html\n.gif\n\n";
  std::ofstream(sg(with_lists) + "/httpproxies") << "# proxies\n198.51.100.0&8\n";
  std::ofstream(sg(with_lists) + "/httpmime") << "application/java\n";
  std::ofstream(sg(with_lists) + "/httpurls") << "http://192.0.2.1/*\nhttp://198.51.100.10/index.html\n";
  std::ofstream(sg(with_lists) + "/httprating.db")
      << "(PICS-1.0 \"http://s/\" labels for \"http://s/a\" ratings (n 1 s (0:2 3)))\n";
  std::ofstream(sg(with_lists) + "/httprating.tag") << "(REQUIREMENTS tag \"default\" (\"http://s/\" optional (n (:2))))\n";
  std::ofstream(sg(with_lists) + "/notify.cf", std::ios::app) << "Alert::client:/Velmor/Ostrel/bin/ttywardd.exe\n";
  // A rule with an Ethernet address, and the programs its check runs.
  std::ofstream(sg(with_lists) + "/gateway.cf", std::ios::app) << "192.0.2.7=00:11:22:33:44:55 allow 0 (ftp noauth)\n";
  for (const char* p : {"arp.exe", "ping.exe"}) {
    write(with_lists + "/Velmor/Ostrel/bin/" + p, "");
    chmod((with_lists + "/Velmor/Ostrel/bin/" + p).c_str(), 0755);
  }
  r = check(with_lists, scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("0 problems in "), std::string::npos) << r.out;

  // A site without the HTTP proxy needs no httpserv: one that does not
  // start it, and one that switches it off although its start list names it.
  std::string no_http = demo_copy("no-http");
  fs::remove(sg(no_http) + "/httpserv");
  r = check(no_http, scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
  std::ofstream(sg(no_http) + "/config.cf", std::ios::app) << "webwardd = off\n";
  std::ofstream(sg(no_http) + "/programs") << "/bin/true webwardd\n";
  r = check(no_http, scratch_);
  EXPECT_EQ(r.status, 0) << r.out;

  // A site without the launcher switches it off and needs no ttywardd.exe.
  std::string root = demo_copy("no-launcher");
  fs::remove(root + "/Velmor/Ostrel/bin/ttywardd.exe");
  std::ofstream(sg(root) + "/config.cf", std::ios::app) << "farlinkd = off\n";
  r = check(root, scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(Check, BrokenConfigurationsAreNamedByFileAndLine) {
  auto append = [](const std::string& root, const char* file, const std::string& line) {
    std::ofstream(sg(root) + "/" + file, std::ios::app) << line << "\n";
  };
  struct Row {
    const char* id;
    std::function<void(const std::string&)> change;
    std::string expected;
    int status = 1;  // 0: a warning, and the configuration still passes
  } rows[] = {
      // Time ranges go through the parser the control daemon evaluates
      // them with; a bad one would make the rule never match.
      {"time-range-bad-hour",
       [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0&8 allow 0 [9am-25pm] (ftp noauth)"); },
       "gateway.cf:18: syntax error in date/time string: 9am-25pm\n"},
      {"time-range-garbage",
       [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0&8 allow 0 [garbage] (ftp noauth)"); },
       "gateway.cf:18: syntax error in date/time string: garbage\n"},
      // Typos inside the parentheses: no service begins so.
      {"limit-typo-noauth",
       [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0&8 allow 0 (ftp noauht)"); },
       "gateway.cf:18: warning: unknown service or option noauht (the rule admits no service by it)\n", 0},
      {"limit-typo-service",
       [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0&8 allow 0 (htp noauth)"); },
       "gateway.cf:18: warning: unknown service or option htp (the rule admits no service by it)\n", 0},
      {"vpn-not-executable",
       [](const std::string& r) {
         std::ofstream(r + "/Velmor/Ostrel/bin/vpn.exe") << "#!/bin/sh\nexit 0\n";
         chmod((r + "/Velmor/Ostrel/bin/vpn.exe").c_str(), 0644);
       },
       "Velmor/Ostrel/bin/vpn.exe:0: is not an executable file (wardhub runs it at start)\n"},
      {"keyword-typo", [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0&8 alow 0 (ftp noauth)"); },
       "gateway.cf:18: parse error at \"(\"\n"},
      {"cidr-address", [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0/24 allow 0 (ftp noauth)"); },
       "gateway.cf:18: parse error at \"/\"\n"},
      {"unknown-group",
       [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0&8 allow 0 (ftp group=[nosuch] noauth)"); },
       "gateway.cf:18: unknown group nosuch (ignored)\n"},
      {"missing-gateway-cf", [](const std::string& r) { fs::remove(sg(r) + "/gateway.cf"); },
       "gateway.cf:0: missing\n"},
      {"missing-gsp-cf", [](const std::string& r) { fs::remove(sg(r) + "/gsp.cf"); }, "gsp.cf:0: missing\n"},
      {"bad-port", [&](const std::string& r) { append(r, "gsp.cf", "70000/tcp"); },
       "gsp.cf:6: can't lookup service 70000/tcp\n"},
      {"port-twice", [&](const std::string& r) { append(r, "gsp.cf", "80/tcp"); },
       "config.cf:0: port 80/tcp of webwardd is also the port of streamward (gsp.cf:6)\n"},
      {"world-writable-gwpasswd", [](const std::string& r) { chmod((sg(r) + "/gwpasswd").c_str(), 0666); },
       "gwpasswd:0: writable by group or others (mode 0666)\n"},
      {"unreadable-gwpasswd",
       [](const std::string& r) {
         fs::remove(sg(r) + "/gwpasswd");
         fs::create_directory(sg(r) + "/gwpasswd");
       },
       "gwpasswd:0: cannot read (Is a directory)\n"},
      {"bad-address-map", [&](const std::string& r) { append(r, "addrmap.cf", "192.0.2.1/7 nosuch&8"); },
       "addrmap.cf:4: invalid address mapping information: "},
      {"unknown-user",
       [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.0&8 allow 0 (ftp user=[nosuch] noauth)"); },
       "gateway.cf:18: unknown username nosuch (ignored)\n"},
      {"missing-listed-program",
       [&](const std::string& r) {
         std::ofstream(sg(r) + "/programs") << "# started by ostrelctl run -f\nwardhub\nnosuchd -x\n";
       },
       "programs:3: no program nosuchd ("},
      {"schedule-unknown-transport",
       [&](const std::string& r) { std::ofstream(sg(r) + "/notify.cf") << "Alert::mail:root\nError::pigeon:root\n"; },
       "notify.cf:2: unrecognized transport pigeon\n"},
      {"schedule-bad-time-range",
       [&](const std::string& r) { std::ofstream(sg(r) + "/notify.cf") << "# paging\nAlert:Mon-Fri 9am-5pm:page:99\n"; },
       "notify.cf:2: syntax error in date/time string: Mon-Fri 9am-5pm\n"},
      {"authrule-unknown-scheme",
       [](const std::string& r) {
         std::ofstream(sg(r) + "/authrule.cf") << "default gwpasswd\nstaff: skey:x sequnce gwpasswd\n";
       },
       "authrule.cf:2: unknown scheme or rule sequnce\n"},
      {"authrule-empty-rule", [](const std::string& r) { std::ofstream(sg(r) + "/authrule.cf") << "# none\nstaff:\n"; },
       "authrule.cf:2: rule staff names no scheme\n"},
      {"authrule-long-line",
       [](const std::string& r) {
         std::ofstream(sg(r) + "/authrule.cf") << "default gwpasswd" << std::string(600, ' ') << "skey\n";
       },
       "authrule.cf:1: line longer than 511 characters"},
      {"config-bad-integer", [&](const std::string& r) { append(r, "config.cf", "query.timeout = 3O"); },
       "config.cf:4: Integer variable query.timeout has an unrecognized value: 3O\n"},
      {"config-bad-switch", [&](const std::string& r) { append(r, "config.cf", "Reverse_Lookup = maybe"); },
       "config.cf:4: Boolean variable Reverse_Lookup has an unrecognized value: maybe\n"},
      {"config-bad-service-timeout",
       [&](const std::string& r) { append(r, "config.cf", "streamward.ftp.timeout = 1h"); },
       "config.cf:4: Integer variable streamward.ftp.timeout has an unrecognized value: 1h\n"},
      {"config-setting-twice", [&](const std::string& r) { append(r, "config.cf", "dgramward.7/udp.timeout = 5"); },
       "config.cf:4: duplicate config variable dgramward.7/udp.timeout found with values '5' and '2'\n"},
      // The HTTP proxy's files: the required httpserv, and a bad line of
      // each file by its loader's message.
      {"missing-httpserv",
       [&](const std::string& r) {
         fs::remove(sg(r) + "/httpserv");
         append(r, "config.cf", "webwardd = on");
       },
       "httpserv:0: missing\n"},
      {"missing-httpserv-listed-proxy",
       [](const std::string& r) {
         fs::remove(sg(r) + "/httpserv");
         std::ofstream(sg(r) + "/programs") << "/bin/true\n/opt/ostrel/lib/ostrel/bin/webwardd -v 1\n";
       },
       "httpserv:0: missing\n"},
      {"httpserv-no-port", [&](const std::string& r) { append(r, "httpserv", "o:192.0.2.1:8080"); },
       "httpserv:2: 451 Bad port for 192.0.2.1 in /Velmor/Ostrel/sg/httpserv\n"},
      {"httpserv-no-host", [&](const std::string& r) { append(r, "httpserv", "oproxy"); },
       "httpserv:2: 432 Bad hostname in /Velmor/Ostrel/sg/httpserv\n"},
      {"httpexts-long-extension",
       [](const std::string& r) { std::ofstream(sg(r) + "/httpexts") << ".html\n.shtmlxx\n"; },
       "httpexts:2: 404 error in config file (line 2: .shtmlxx)\n"},
      {"httpmime-long-line",
       [](const std::string& r) { std::ofstream(sg(r) + "/httpmime") << "text/x\n" << std::string(300, 'a') << "\n"; },
       "httpmime:2: 404 error in config file (line 2: aaaa"},
      {"httpcaps-bad-line", [&](const std::string& r) { append(r, "httpcaps", "agent='(unclosed' proxyauthenticate"); },
       "httpcaps:3: 404 error in config file (line 3: "},
      {"httprating-db-parse-error",
       [](const std::string& r) {
         std::ofstream(sg(r) + "/httprating.db") << "(PICS-1.0 \"http://s/\" labels for \"http://s/a\" ratings (n 1))\n"
                                                 << "(PICS-1.0 \"http://s/\" labels for 7 ratings (n 1))\n";
       },
       "httprating.db:2: 309 Warning in config file (line 2: parse error trying to match '7')\n"},
      {"httprating-tag-gives-up",
       [](const std::string& r) { std::ofstream(sg(r) + "/httprating.tag") << "(REQUIREMENTS tag \"a\" (n 1) tag x"; },
       "httprating.tag:1: 309 Warning in config file (line 1: parse error trying to match "},
      {"httpurls-long-line",
       [](const std::string& r) {
         std::ofstream(sg(r) + "/httpurls") << "http://192.0.2.1/*\nhttp://" << std::string(9000, 'u') << "\n";
       },
       "httpurls:2: 404 error in config file (line 2: http://uuu"},
      // A program that a schedule line runs must exist under the drive root.
      {"schedule-missing-client-program",
       [](const std::string& r) { std::ofstream(sg(r) + "/notify.cf") << "# alerts\nAlert::client:/Velmor/Ostrel/bin/page.exe\n"; },
       "notify.cf:2: no program /Velmor/Ostrel/bin/page.exe ("},
      {"schedule-client-outside-root",
       [](const std::string& r) { std::ofstream(sg(r) + "/notify.cf") << "Alert::client:/../../bin/true\n"; },
       "notify.cf:1: program /../../bin/true lies outside the drive root\n"},
      {"ethernet-rule-without-arp",
       [&](const std::string& r) { append(r, "gateway.cf", "192.0.2.7=00:11:22:33:44:55 allow 0 (ftp noauth)"); },
       "gateway.cf:18: the rule's Ethernet address is checked with /Velmor/Ostrel/bin/arp.exe, which is missing"},
      {"missing-ttywardd-exe", [](const std::string& r) { fs::remove(r + "/Velmor/Ostrel/bin/ttywardd.exe"); },
       "Velmor/Ostrel/bin/ttywardd.exe:0: the launcher's program for telnet is missing or not executable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    std::string dir = demo_copy(row.id);
    row.change(dir);
    CheckRun r = check(dir, scratch_);
    EXPECT_EQ(r.status, row.status) << r.out;
    bool found = r.out.rfind(row.expected, 0) == 0 || r.out.find("\n" + row.expected) != std::string::npos;
    EXPECT_TRUE(found) << r.out;
    EXPECT_NE(r.out.find(" in " + dir + "\n"), std::string::npos) << r.out;
  }
}

// "ostrelctl run" runs the check before it starts anything: a failing
// check starts nothing and shows its lines; a passing one shows only its
// warnings and starts the programs; -n skips it.
TEST_F(Check, RunChecksBeforeItStartsAnything) {
  std::string broken = demo_copy("run-broken");
  std::ofstream(sg(broken) + "/gateway.cf", std::ios::app) << "192.0.2.0&8 alow 0 (ftp noauth)\n";
  const std::string marker = scratch_ + "/started";
  const std::string ctl = std::string(getenv("OSTREL_BIN")) + "/ostrelctl";
  // The program marks that it ran and stops the controller.
  const std::vector<std::string> program = {"/bin/sh", "-c", "touch \"$1\"; exec \"$2\" stop", "sh", marker, ctl};
  CheckRun r = run_under(broken, program, scratch_);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("gateway.cf:18: parse error at \"(\"\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ostrelctl: nothing started: the check of " + broken + " found problems"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("started sh"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(marker));

  // The programs named on the command line count: webwardd needs httpserv.
  std::string no_httpserv = demo_copy("run-no-httpserv");
  fs::remove(sg(no_httpserv) + "/httpserv");
  write(scratch_ + "/webwardd", "#!/bin/sh\nexit 0\n");
  chmod((scratch_ + "/webwardd").c_str(), 0755);
  r = run_under(no_httpserv, {scratch_ + "/webwardd"}, scratch_);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("httpserv:0: missing\n"), std::string::npos) << r.out;

  // Only what is about to start needs its files: without a generic proxy
  // the missing gsp.cf is no problem.
  std::string passing = demo_copy("run-passing");
  std::ofstream(sg(passing) + "/gwpasswd", std::ios::app) << "carol:dmoaFxAF.P/Ms:102:10:Carol\n";
  fs::remove(sg(passing) + "/gsp.cf");
  r = run_under(passing, program, scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("gwpasswd:3: warning: the password of carol is a DES hash"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("problems"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(marker));

  fs::remove(marker);
  std::vector<std::string> skipped = program;
  skipped.insert(skipped.begin(), "-n");
  r = run_under(broken, skipped, scratch_);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("gateway.cf:"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace ostrel
