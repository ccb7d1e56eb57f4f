// The "ace" scheme through the dialog tool against the test server: PIN and
// tokencode, next tokencode, the new-PIN procedures (chosen, cancelled,
// shown by the system) and the groups after "group=". Runs in a private
// network namespace.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "lib/daemon/config.h"
#include "tests/ace/ace_test_support.h"

namespace ostrel {
namespace {

using testing::AceServers;
using testing::record_lines;

std::string hex(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

const std::string NEW_PIN_PROMPT =
    "Enter     your new PIN containing 4 to 8 digits,\\r\\nor        <RETURN> to generate a new PIN and display "
    "it,\\r\\nor\\t  <ctrl-d> to cancel the new PIN procedure: ";
const std::string WAIT = "Wait for the code on your card to change, then log in with the new PIN\\r\\n";

std::string closing(int code, const char* user, const char* groups) {
  return "result " + std::to_string(code) + "\nuser " + user + "\ngroups " + groups + "\nstatus ace\n";
}

TEST(AceDialog, SchemeCases) {
  testing::make_root();
  testing::write_file(CONFIG_CF_PATH, "ace.interface_nearest_server = 127.0.0.1\n");
  testing::write_sdconf("/Velmor/Ostrel/sg/sdconf.rec", {"--port", "5560", "--rounds", "2", "--timeout", "2",
                                                         "127.0.0.1"});
  AceServers servers;
  ASSERT_TRUE(servers.start("d", {"--listen", "127.0.0.1", "--port", "5560", "--text", "welcome group=ops,net",
                                  "--user", "ann:4711:928374", "--user", "bob:4711:928374:next:445566", "--user",
                                  "cy:4711:928374:newpin:4:8:user", "--user",
                                  "dee:4711:928374:newpin:6:6:system:246810"}));
  std::string clear_screen = "\\r\\n";
  for (int i = 0; i < 23; i++) clear_screen += "\\n";
  clear_screen += "\\f\\e[H\\e[2J";
  struct Case {
    const char* id;
    std::string input;
    std::string expected;
    int cancels;  // new-PIN requests with the cancel flag
  } cases[] = {
      {"accepted", "ann\n4711 928374\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 0 \n" + closing(0, "ann", "ops,net"), 0},
      {"refused", "ann\n4711 928375\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 1 \n" + closing(1, "ann", ""), 0},
      {"next-tokencode", "bob\n4711/928374\n445566\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 Please enter the next code from your card: \nprompt 0 \n" +
           closing(0, "bob", "ops,net"),
       0},
      {"next-tokencode-wrong", "bob\n4711/928374\n445567\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 Please enter the next code from your card: \nprompt 1 \n" +
           closing(1, "bob", ""),
       0},
      {"new-pin-chosen", "cy\n4711 928374\n13579\n13579\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 " + NEW_PIN_PROMPT +
           "\nprompt 4 Please re-enter the new PIN: \nprompt 1 " + WAIT + "\n" + closing(1, "cy", ""),
       0},
      {"new-pin-rejected", "cy\n4711 928374\n12ab\n12ab\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 " + NEW_PIN_PROMPT +
           "\nprompt 4 Please re-enter the new PIN: \nprompt 1 PIN rejected. Please try again.\\r\\n\n" +
           closing(1, "cy", ""),
       0},
      {"new-pin-mismatch", "cy\n4711 928374\n13579\n13570\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 " + NEW_PIN_PROMPT +
           "\nprompt 4 Please re-enter the new PIN: \nprompt 1 \n" + closing(1, "cy", ""),
       1},
      {"new-pin-ctrl-d", "cy\n4711 928374\n\x04\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 " + NEW_PIN_PROMPT + "\nprompt 1 \n" + closing(1, "cy", ""), 1},
      {"new-pin-abandoned", "cy\n4711 928374\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 " + NEW_PIN_PROMPT + "\nresult eof\n", 1},
      {"system-pin", "dee\n4711 928374\n\n\n",
       "prompt 4 Enter SecureID Passcode: \nprompt 4 Press     <RETURN> to generate a new PIN and display "
       "it,\\r\\nor\\t  <ctrl-d> to leave your card in the new PIN mode: \nprompt 2 PIN:     246810\\r\\nPress "
       "<RETURN> to clear screen: \nprompt 1 " +
           clear_screen + WAIT + "\n" + closing(1, "dee", ""),
       0},
  };
  for (const Case& c : cases) {
    testing::write_file("/input", c.input);
    size_t cancels = record_lines(AceServers::record("d"), "cancel=1 ").size();
    int status = testing::ace_spawn({testing::ace_bin("ostrel_authcheck"), "ace"}, "/input", "/output", true);
    EXPECT_EQ(testing::read_file("/output"), c.expected) << c.id;
    EXPECT_EQ(status, c.expected.find("result 0") != std::string::npos ? 0 : c.id == std::string("new-pin-abandoned") ? 3 : 1) << c.id;
    EXPECT_EQ(record_lines(AceServers::record("d"), "cancel=1 ").size() - cancels, static_cast<size_t>(c.cancels))
        << c.id;
  }
  // The scheme started on its own asks for the user name first; an empty
  // answer to that prompt ends the dialog.
  auth_init();
  for (bool give_name : {true, false}) {
    AUTH_STATE* st = nullptr;
    ASSERT_EQ(auth_start("ace", "", 0, &st), 0);
    std::string prompt;
    EXPECT_EQ(testing::respond(&st, "", &prompt), AUTH_PROMPT_ECHO);
    EXPECT_EQ(prompt, "Enter SecureID Username: ");
    if (give_name) {
      EXPECT_EQ(testing::respond(&st, "ann", &prompt), AUTH_PROMPT_TOKEN);
      EXPECT_EQ(testing::respond(&st, "4711 928374"), AUTH_OK);
      char groups[64];
      ASSERT_EQ(auth_get_groups(groups, sizeof groups, &st), 0);
      EXPECT_STREQ(groups, "ops,net");
    } else {
      EXPECT_EQ(testing::respond(&st, ""), AUTH_REFUSED);
    }
    auth_end(&st);
  }
  std::string record = AceServers::record("d");
  EXPECT_EQ(record_lines(record, "type=5 ").size(), 6u) << record;
  for (const char* secret : {"4711", "928374", "445566", "13579", "246810"})
    EXPECT_EQ(record.find(hex(secret)), std::string::npos) << secret;
}

}  // namespace
}  // namespace ostrel
