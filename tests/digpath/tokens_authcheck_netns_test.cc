// Both token schemes as a user meets them: the dialog tool runs rules of
// authrule.cf that name "cryptocard" and "DigPath" (against the Digital
// Pathways test server on this namespace's loopback), reading each answer
// after it has seen the prompt.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/auth/auth_crypto.h"
#include "lib/auth/cryptocard.h"
#include "tests/support/auth_test_fixtures.h"

namespace ostrel {
namespace {

using Answerer = std::function<std::string(const std::string& prompt_line)>;

// Runs the tool with the arguments; the first line is `user`, every further
// line comes from `answer` given the prompt line just printed. Returns the
// whole output; the exit status in *status.
std::string run_tool(const std::vector<std::string>& args, const std::string& user, const Answerer& answer,
                     int* status) {
  std::string tool = std::string(getenv("OSTREL_BIN")) + "/ostrel_authcheck";
  std::vector<char*> argv{const_cast<char*>(tool.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return "(pipe failed)";
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  std::string first = user + "\n";
  if (write(in[1], first.data(), first.size()) != static_cast<ssize_t>(first.size())) return "(write failed)";
  std::string text, line;
  char c;
  while (read(out[0], &c, 1) == 1) {
    text += c;
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("prompt 2 ", 0) == 0 || line.rfind("prompt 3 ", 0) == 0 || line.rfind("prompt 4 ", 0) == 0) {
      std::string next = answer(line) + "\n";
      if (write(in[1], next.data(), next.size()) != static_cast<ssize_t>(next.size())) break;
    }
    line.clear();
  }
  close(in[1]);
  close(out[0]);
  int raw = 0;
  waitpid(pid, &raw, 0);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return text;
}

constexpr const char* KEY = "0f1e2d3c4b5a6978";

TEST(TokensThroughAuthcheck, CryptoCard) {
  testing::make_root();
  testing::write_file(AUTHRULE_CF_PATH, "tokens: cryptocard\n");
  testing::write_file(CCSECRET_PATH, "site secret\n");
  // The key text "0x0123456789abcdef" and 6 bytes of no account, enciphered for "carol".
  unsigned char plain[24];
  memcpy(plain, "0x0123456789abcdef------", 24);
  std::string user = "carol";
  unsigned char pad[16];
  std::string s1 = std::string("site secret") + user;
  auth_md5(s1.data(), s1.size(), pad);
  unsigned char e[24];
  for (int k = 0; k < 16; k++) e[k] = plain[k] ^ pad[k];
  std::string s2 = std::string("site secret") + std::string(reinterpret_cast<char*>(e), 16);
  auth_md5(s2.data(), s2.size(), pad);
  for (int k = 0; k < 8; k++) e[16 + k] = plain[16 + k] ^ pad[k];
  std::string hex;
  char two[3];
  for (unsigned char b : e) {
    snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  testing::write_file(CRYPTOCARDS_PATH, "carol " + hex + " 1 token 4711\n");
  const unsigned char key[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::string challenge;
  Answerer token = [&](const std::string& line) {
    const char* head = "prompt 2 CRYPTOCard challenge ";
    if (line.rfind(head, 0) != 0 || line.size() < strlen(head) + 8) return std::string("?");
    challenge = line.substr(strlen(head), 8);
    char shown[9];
    if (!cryptocard_answer(key, challenge.c_str(), 1, shown)) return std::string("?");
    return std::string(shown);
  };
  int status = -2;
  std::string out = run_tool({"tokens"}, "carol", token, &status);
  EXPECT_EQ(out, "prompt 2 CRYPTOCard challenge " + challenge + ", response: \nprompt 0 \nresult 0\nuser carol\n"
                 "groups \nstatus cryptocard\n");
  EXPECT_EQ(status, 0);
  // Someone without a token still meets a challenge, and is refused whatever he types.
  out = run_tool({"tokens"}, "dave", token, &status);
  EXPECT_EQ(out, "prompt 2 CRYPTOCard challenge " + challenge + ", response: \nprompt 1 \nresult 1\nuser dave\n"
                 "groups \nstatus cryptocard [dummy]\n");
  EXPECT_EQ(status, 1);
  // A password change cannot be made with a token: the scheme does not start.
  out = run_tool({"--flags=1", "cryptocard"}, "carol", token, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out.find("CRYPTOCard challenge"), std::string::npos) << out;
}

TEST(TokensThroughAuthcheck, DigitalPathways) {
  testing::make_root();
  // The first server is down; the second serves.
  testing::write_file(AUTHRULE_CF_PATH, std::string("dp: DigPath:127.0.0.2/") + KEY + ",127.0.0.1/" + KEY + "/fw1\n");
  std::string record = map_path("/record");
  Answerer typed = [](const std::string&) { return std::string("open sesame"); };
  struct Case {
    const char* id;
    std::vector<std::string> server;
    std::vector<std::string> tool;
    std::string expected;
    int status;
  } cases[] = {
      {"passes", {}, {"dp"},
       "prompt 3 Password: \nprompt 0 Welcome\nresult 0\nuser alice\ngroups staff,ops\nstatus DigPath:127.0.0.2\n", 0},
      {"token-code", {"--echo", "-5"}, {"dp"},
       "prompt 4 Password: \nprompt 0 Welcome\nresult 0\nuser alice\ngroups staff,ops\nstatus DigPath:127.0.0.2\n", 0},
      {"refused", {"--password", "other"}, {"dp"},
       "prompt 3 Password: \nprompt 1 Access denied\nresult 1\nuser alice\ngroups \nstatus DigPath:127.0.0.2\n", 1},
      {"swaptoke", {}, {"--flags=1", "dp"},
       "prompt 3 [Use 'swaptoke' as a password to change your password]\\r\\nPassword: \nprompt 0 Welcome\nresult 0\n"
       "user alice\ngroups staff,ops\nstatus DigPath:127.0.0.2\n", 0},
  };
  for (const Case& c : cases) {
    unlink(record.c_str());
    std::vector<std::string> options = {"--key", KEY, "--user", "alice", "--password", "open sesame", "--record",
                                        record, "--field", "1=g=staff", "--field", "3=unit g=ops"};
    options.insert(options.end(), c.server.begin(), c.server.end());
    testing::DigpathServer server(options);
    ASSERT_TRUE(server.ready()) << c.id;
    int status = -2;
    EXPECT_EQ(run_tool(c.tool, "alice", typed, &status), c.expected) << c.id;
    EXPECT_EQ(status, c.status) << c.id;
    std::string r = testing::read_file("/record");
    EXPECT_NE(r.find("hello step=0 two=2 name=fw1\n"), std::string::npos) << c.id << r;
    EXPECT_NE(r.find(" first=0 "), std::string::npos) << c.id << r;
  }
}

}  // namespace
}  // namespace ostrel
