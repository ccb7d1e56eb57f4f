// Runs "ostrelctl check -rules" over small rules directories and compares what it
// prints: the rules made, the messages, the answers and what was recorded.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Case {
  const char* id;
  const char* gateway_cf;
  const char* gwpasswd;  // null: no user file
  std::vector<std::string> args;
  std::string expected;
};

std::string run_tool(const std::vector<std::string>& args) {
  std::string tool = std::string(getenv("OSTREL_BIN")) + "/ostrelctl";
  std::vector<char*> argv{const_cast<char*>(tool.c_str()), const_cast<char*>("check"), const_cast<char*>("-rules"),
                          const_cast<char*>("-fixednames")};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return "(pipe failed)";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) text += "(exit " + std::to_string(status) + ")\n";
  return text;
}

const char* D = " <3/300 5/900 10/3600 25/86400 100/604800>";

TEST(Rulecheck, Table) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("rulecheck-" + std::to_string(getpid()));
  const std::string d = D;
  setenv("TZ", "UTC", 1);  // the tool's time ranges read local time
  const Case cases[] = {
      {"prefix-of-another-host",
       "fw1: 10.0.0.0&8 allow\nallow (telnet noauth)\n",
       nullptr,
       {"Vtelnet 10.0.0.5 a 10.9.9.9 b"},
       "rule #2 allow any -> any (telnet noauth) flags=0x10" + d + "\n"
       "parse 0\n"
       "Vtelnet 10.0.0.5 a 10.9.9.9 b\n"
       "  note allow [rule line 2] [no auth required] (1 candidates)\n"
       "  answer OK telnet noauth .nocache .v300\n"},
      // On fw1 the network rule exists; it names no service, so the
      // Enhanced scan passes it over and the Basic scan takes it.
      {"prefix-of-this-host",
       "fw1: 10.0.0.0&8 allow\nallow (telnet noauth)\n",
       nullptr,
       {"-host=fw1", "-forceWarn", "Vtelnet 10.0.0.5 a 10.9.9.9 b"},
       "rule #1 allow net 10.0.0.0/255.255.255.0 -> any" + d + "\n"
       "rule #2 allow any -> any (telnet noauth) flags=0x10" + d + "\n"
       "parse 0\n"
       "Vtelnet 10.0.0.5 a 10.9.9.9 b\n"
       "  note allow [rule line 2] [no auth required] (1 candidates)\n"
       "  answer OK telnet noauth .nocache .v300\n"},
      {"prefix-of-this-host-basic",
       "fw1: 10.0.0.0&8 allow\nallow (telnet noauth)\n",
       nullptr,
       {"-host=fw1", "-forceBRS", "Vtelnet 10.0.0.5 a 10.9.9.9 b"},
       "rule #1 allow net 10.0.0.0/255.255.255.0 -> any" + d + "\n"
       "rule #2 allow any -> any (telnet noauth) flags=0x10" + d + "\n"
       "parse 0\n"
       "Vtelnet 10.0.0.5 a 10.9.9.9 b\n"
       "  note allow [rule line 1] (1 candidates)\n"
       "  answer OK\n"},
      // The sample time text "Mon-Fri 9am-5pm" has two dashes in one range:
      // the time grammar rejects it, so its rule is never valid. Written
      // with '@' it holds on a Wednesday at 10:00 and the verify waits for
      // the user; a query without flags records nothing.
      {"limits-and-users",
       "0.0.0.0 allow gw1 [Mon-Fri 9am-5pm] (telnet ftp user=[alice,bob] noauth)\n"
       "0.0.0.0 allow web.example [Mon-Fri@9am-5pm] (telnet user=[alice])\n",
       "alice:abJnggxhB/yWI:100:10:\nbob:abJnggxhB/yWI:101:10:\n",
       {"-now=1796810400", "Vtelnet 10.1.1.1 a 192.0.2.1 gw1", "Vtelnet 10.1.1.1 a 203.0.113.1 web.example",
        "Qtelnet 10.1.1.1 a 203.0.113.1 web.example 0 alice"},
       "rule #1 allow any -> host 192.0.2.1 gw1 [Mon-Fri 9am-5pm] (telnet ftp user=[alice,bob] noauth) flags=0x11" +
           d + "\n"
           "rule #2 allow any -> host 203.0.113.2 web.example [Mon-Fri@9am-5pm] (telnet user=[alice]) flags=0x01" +
           d + "\n"
           "rule #2 allow any -> host 203.0.113.1 web.example [Mon-Fri@9am-5pm] (telnet user=[alice]) flags=0x01" +
           d + "\n"
           "parse 0\n"
           "Vtelnet 10.1.1.1 a 192.0.2.1 gw1\n"
           "  note deny [rule line 1] [no valid allow rules] (1 candidates)\n"
           "  answer NO\n"
           "Vtelnet 10.1.1.1 a 203.0.113.1 web.example\n"
           "  note allow [default rule] [pending user identification] (2 candidates)\n"
           "  answer OK .auth .v300\n"
           "Qtelnet 10.1.1.1 a 203.0.113.1 web.example 0 alice\n"
           "  answer OK .auth .v300\n"},
      // A line that fails is dropped with its warning; the load counts as
      // failed, the other lines' rules are made.
      {"bad-lines",
       "10.1.2.3 deny 0 #7\n10.0.0.0&8 allow 0 # office\n<1,2,3,4,5,6> allow (smtp noauth)\n",
       nullptr,
       {"Vsmtp 10.1.2.3 a 10.9.9.9 b", "Vsmtp 10.1.2.4 a 10.9.9.9 b"},
       "log 309 Warning in config file (line 2: parse error)\n"
       "log 309 Warning in config file (line 3: attempting to use default after threshold 5)\n"
       "rule #-7 deny host 10.1.2.3 -> any" + d + "\n"
       "rule #3 allow any -> any (smtp noauth) flags=0x10 <1/300 2/900 3/3600 4/86400 5/604800>\n"
       "parse 0 warned\n"
       "Vsmtp 10.1.2.3 a 10.9.9.9 b\n"
       "  note deny [rule id 7] [explicit deny rule] (1 candidates)\n"
       "  answer NO\n"
       "Vsmtp 10.1.2.4 a 10.9.9.9 b\n"
       "  note allow [rule line 3] [no auth required] (1 candidates)\n"
       "  answer OK smtp noauth .nocache .v300\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "gateway.cf") << c.gateway_cf;
    if (c.gwpasswd) std::ofstream(dir / "gwpasswd") << c.gwpasswd;
    std::vector<std::string> args;
    for (const std::string& a : c.args)
      if (a[0] == '-') args.push_back(a);
    args.push_back(dir.string());
    for (const std::string& a : c.args)
      if (a[0] != '-') args.push_back(a);
    EXPECT_EQ(run_tool(args), c.expected);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
