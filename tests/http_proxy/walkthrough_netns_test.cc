// The configuration reference's HTTP walk-through, run as written: its
// commands are taken from doc/configuration.md, with only the build folder
// and the drive root put in, and run by the shell on the firewall host.
// Then the allowed client gets the page, the client that must log in is
// asked for a password (401 or 407) and gets the page as alice, and any other client is refused.
#include "tests/http_proxy/web_lab.h"

namespace ostrel::proxytest {
namespace {

// The indented lines of the first code block after heading.
std::string walkthrough_commands(const std::string& text, const std::string& heading) {
  size_t at = text.find(heading);
  if (at == std::string::npos) return "";
  size_t end = text.find("\n## ", at + heading.size());
  std::istringstream section(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
  std::string line, commands;
  bool in_block = false;
  while (std::getline(section, line)) {
    if (line.rfind("    ", 0) == 0) {
      commands += line.substr(4) + "\n";
      in_block = true;
    } else if (in_block && !line.empty()) {
      break;
    }
  }
  return commands;
}

void replace_all(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

class Walkthrough : public WebProxy {
 protected:
  void TearDown() override {
    // The controller the walk-through left running in the background.
    testing::spawn_in_root(root_, {bin("ostrelctl"), "stop"}, root_ + "/stop.out", root_ + "/stop.out");
    EXPECT_TRUE(eventually([&] {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = address(FW_CLIENT_ADDR, 80);
      bool open = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      return !open;
    }, 30));
    WebProxy::TearDown();
  }
  // The HTTP status curl on the client host gets through the proxy from the
  // client address from, with extra arguments.
  std::string code(const char* from, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl", "-s", "--max-time", "60", "--interface", from, "-x",
                                     "http://192.0.2.1:80", "-o", "/dev/null", "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://198.51.100.10/page.html");
    run(NetLab::in(client(), argv), root_ + "/curl.out");
    return testing::read_file(root_ + "/curl.out");
  }
};

TEST_F(Walkthrough, TheHttpProxyWalkthroughRunsAsWritten) {
  std::string commands = walkthrough_commands(testing::read_file(source_path("doc/configuration.md")),
                                              "## Walk-through: an HTTP proxy");
  ASSERT_NE(commands.find("ostrelctl run"), std::string::npos) << commands;
  replace_all(&commands, "$PWD/build/bin", std::getenv("OSTREL_BIN"));
  replace_all(&commands, "/srv/ostrel", root_);
  std::filesystem::remove_all(root_ + "/Velmor");
  std::ofstream(root_ + "/walkthrough.sh") << "set -e\n" << commands;

  put_file("page.html", "origin bytes");
  start_origin(80);
  ASSERT_EQ(run({"ip", "-n", client(), "addr", "add", "192.0.2.11/24", "dev", "lab-c-p"}), 0);
  ASSERT_EQ(run({"ip", "-n", client(), "addr", "add", "192.0.2.12/24", "dev", "lab-c-p"}), 0);
  ASSERT_EQ(run({"sh", root_ + "/walkthrough.sh"}, root_ + "/walkthrough.out"), 0)
      << testing::read_file(root_ + "/walkthrough.out");
  ASSERT_TRUE(eventually(
      [&] {
        return listening("webwardd") > 0 && !wardhub_ask("Vprobe 192.0.2.99 x 198.51.100.99 y 70000001 1").empty();
      },
      30))
      << log() << testing::read_file(root_ + "/walkthrough.out");

  EXPECT_EQ(code("192.0.2.10"), "200") << log();
  auto asked = [](const std::string& c) { return c == "407" || c == "401"; };
  EXPECT_PRED1(asked, code("192.0.2.11")) << log();
  EXPECT_EQ(code("192.0.2.11", {"-U", "alice:alice-password"}), "200") << log();
  EXPECT_PRED1(asked, code("192.0.2.11", {"-U", "alice:wrong"})) << log();
  EXPECT_EQ(code("192.0.2.12"), "403") << log();
}

}  // namespace
}  // namespace ostrel::proxytest
