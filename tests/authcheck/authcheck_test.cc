// Runs the dialog tool over the gateway-password scheme and pins every
// output form: prompts, the four closing lines, escapes, the check mode,
// end of input and a failed start.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/auth/gwpasswd.h"
#include "lib/auth/skeykeys.h"
#include "tests/support/auth_test_fixtures.h"
#include "tests/support/run_input.h"

namespace ostrel {
namespace {

// Runs the tool with the arguments, feeding `input`; returns what it printed
// and the exit status in *status.
std::string run_tool(const std::vector<std::string>& args, const std::string& input, int* status) {
  return testing::run_with_input(testing::test_bin("ostrel_authcheck"), args, input, status);
}

TEST(Authcheck, OutputForms) {
  testing::make_root();
  testing::write_file(GWPASSWD_PATH, "alice:" + testing::des_hash("right1") + ":0:0:A\n");
  testing::write_file(SKEYKEYS_PATH, "ann 0099 TeSt             0123456789abcdef  Jan 02,2026 01:02:03  otp-md5\n");
  struct Case {
    const char* id;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
    int status;
  } cases[] = {
      {"accepted", {"gwpasswd"}, "alice\r\nright1\n",
       "prompt 3 Enter Gateway Password: \nprompt 0 \nresult 0\nuser alice\ngroups \nstatus gwpasswd\n", 0},
      {"refused", {"gwpasswd"}, "alice\nwrong\n",
       "prompt 3 Enter Gateway Password: \nprompt 1 \nresult 1\nuser alice\ngroups \nstatus gwpasswd\n", 1},
      // An empty first line: the sequence asks for the user name (code 2).
      {"username-prompt", {"--flags=0x0", "gwpasswd"}, "\nalice\nright1\n",
       "prompt 2 Enter Username: \nprompt 3 Enter Gateway Password: \nprompt 0 \nresult 0\nuser alice\n"
       "groups \nstatus gwpasswd\n", 0},
      // A byte outside the printable range in a text is written \xHH.
      {"escaped-user", {"gwpasswd"}, "h\xe9\nx\n",
       "prompt 3 Enter Gateway Password: \nprompt 1 \nresult 1\nuser h\\xE9\ngroups \nstatus gwpasswd [dummy]\n", 1},
      // The local S/Key dialog of a dummy prompt (flags 64, decimal despite
      // the leading zero): CR and LF are escaped.
      {"escaped-prompt", {"--flags=064", "skey"}, "ann\nx\n",
       "prompt 2 [ otp-md5 98 TeSt ]\\r\\nResponse: \nprompt 1 \nresult 1\nuser ann\ngroups \nstatus skey\n", 1},
      {"check-accepts", {"--check", "gwpasswd"}, "alice\nright1\n",
       "result 0\nuser alice\ngroups \nstatus gwpasswd\n", 0},
      {"check-refuses", {"--check", "gwpasswd"}, "alice\nwrong\n",
       "result 1\nuser alice\ngroups \nstatus gwpasswd\n", 1},
      {"eof-at-prompt", {"gwpasswd"}, "alice\n", "prompt 3 Enter Gateway Password: \nresult eof\n", 3},
      {"eof-before-check", {"--check", "gwpasswd"}, "alice\n", "result eof\n", 3},
      // The sequence scheme always starts, so only a bad command line is left.
      {"bad-flags", {"--flags=12x", "gwpasswd"}, "", "", 2},
  };
  for (const Case& c : cases) {
    int status = -2;
    EXPECT_EQ(run_tool(c.args, c.input, &status), c.expected) << c.id;
    EXPECT_EQ(status, c.status) << c.id;
  }
}

}  // namespace
}  // namespace ostrel
