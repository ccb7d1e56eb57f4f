// The dialog line reader, the hand-over's answer swallower and the service
// word, each as a table of cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proxies/telnet/ttyward.h"

namespace ostrel {
namespace {

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

const std::string IAC = bytes({255});

struct Outcome {
  std::vector<std::string> lines;  // complete lines, in order
  std::string ending;              // "eof", "full" or "" (more input wanted)
  std::string out;                 // what the client was sent
  std::string neg;                 // the negotiation buffer at the end
  size_t left = 0;                 // bytes of the last read not taken
  bool dropped = false;
};

// Feeds the reads in order; after each line a new one starts with the same
// prompt. The output is drained whenever the parser asks.
Outcome run(const std::vector<std::string>& reads, bool echo, const char* prompt = "P> ", size_t size = 32) {
  TELNET_DIALOG d;
  dialog_init(&d);
  char line[256];
  Outcome o;
  dialog_begin_line(&d, prompt, echo, line, size);
  for (const std::string& r : reads) {
    const auto* data = reinterpret_cast<const unsigned char*>(r.data());
    size_t pos = 0;
    while (o.ending.empty()) {
      size_t used = 0;
      DialogResult res = dialog_feed(&d, data + pos, r.size() - pos, &used);
      pos += used;
      o.out.append(reinterpret_cast<char*>(d.out), d.out_len);
      d.out_len = 0;
      if (res == DIALOG_LINE) {
        o.lines.push_back(line);
        dialog_begin_line(&d, prompt, echo, line, size);
        o.out.append(reinterpret_cast<char*>(d.out), d.out_len);
        d.out_len = 0;
        if (pos == r.size()) break;
      } else if (res == DIALOG_EOF) {
        o.ending = "eof";
      } else if (res == DIALOG_FULL) {
        o.ending = "full";
      } else if (res == DIALOG_MORE) {
        break;
      }
    }
    o.left = r.size() - pos;
    if (!o.ending.empty()) break;
  }
  o.neg.assign(reinterpret_cast<char*>(d.neg), d.neg_len);
  o.dropped = d.neg_dropped;
  return o;
}

struct LineCase {
  const char* id;
  std::vector<std::string> reads;
  bool echo;
  std::vector<std::string> lines;
  const char* ending;
  std::string out;  // after the first prompt
};

TEST(Dialog, LineEditingTable) {
  const LineCase cases[] = {
      {"cr-nul", {std::string("host\r\0", 6)}, true, {"host"}, "", "host\r\nP> "},
      {"cr-lf", {"host\r\n"}, true, {"host"}, "", "host\r\nP> "},
      {"lf", {"host\n"}, true, {"host"}, "", "host\r\nP> "},
      // The partner comes in the next read: still no empty line.
      {"cr-then-lf", {"host\r", "\n"}, true, {"host"}, "", "host\r\nP> "},
      {"cr-then-nul-lf", {"host\r", std::string("\0\n", 2)}, true, {"host"}, "", "host\r\nP> "},
      {"lf-then-cr", {"host\n", "\r"}, true, {"host"}, "", "host\r\nP> "},
      // A second line end that is not the partner is a line of its own.
      {"cr-cr", {"host\r\r"}, true, {"host", ""}, "", "host\r\nP> \r\nP> "},
      {"two-lines", {"a\r\nb\r\n"}, true, {"a", "b"}, "", "a\r\nP> b\r\nP> "},
      {"bs-echo", {"hosx\bt\r\n"}, true, {"host"}, "", "hosx\b \bt\r\nP> "},
      {"del-echo", {"hosx\x7ft\n"}, true, {"host"}, "", "hosx\b \bt\r\nP> "},
      {"bs-no-echo", {"pasx\bs\n"}, false, {"pass"}, "", "\r\nP> "},
      {"bs-empty-line", {"\b\bok\n"}, true, {"ok"}, "", "ok\r\nP> "},
      {"ctrl-u", {"junk\x15good\n"}, true, {"good"}, "", "junk\r\nP> good\r\nP> "},
      {"ctrl-c", {"junk\x03ok\n"}, false, {"ok"}, "", "\r\nP> \r\nP> "},
      {"ctrl-backslash", {"junk\x1cok\n"}, true, {"ok"}, "", "junk\r\nP> ok\r\nP> "},
      {"ctrl-d", {"ab\x04" "cd\n"}, true, {}, "eof", "ab"},
      {"nul-ignored", {std::string("a\0b\n", 4)}, true, {"ab"}, "", "ab\r\nP> "},
      {"non-printable-is-blank", {"a\tb\x80" "c\x01\n"}, true, {"a b c "}, "", "a b c \r\nP> "},
      {"blank-stays-blank", {"a b\n"}, true, {"a b"}, "", "a b\r\nP> "},
      // Room for 31 characters and the NUL.
      {"full-line", {std::string(32, 'x') + "\n"}, true, {}, "full", std::string(31, 'x')},
      {"just-fits", {std::string(31, 'x') + "\n"}, true, {std::string(31, 'x')}, "", std::string(31, 'x') + "\r\nP> "},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.id);
    Outcome o = run(c.reads, c.echo);
    EXPECT_EQ(o.lines, c.lines);
    EXPECT_EQ(o.ending, c.ending);
    EXPECT_EQ(o.out, "P> " + c.out);
  }
}

TEST(Dialog, BytesAfterTheLineStayForTheServer) {
  // The reader stops after the first line; the rest is the caller's.
  TELNET_DIALOG d;
  dialog_init(&d);
  char line[64];
  dialog_begin_line(&d, "", true, line, sizeof line);
  const std::string input = "host\r\nls -l";
  size_t used = 0;
  EXPECT_EQ(dialog_feed(&d, reinterpret_cast<const unsigned char*>(input.data()), input.size(), &used), DIALOG_LINE);
  EXPECT_EQ(input.substr(used), "ls -l");
}

struct CommandCase {
  const char* id;
  std::vector<std::string> reads;
  std::string out;  // after the prompt
  std::string neg;
};

TEST(Dialog, TelnetCommandTable) {
  const CommandCase cases[] = {
      // DO ECHO is answered once; the commands stay for the server in order.
      {"do-echo-once", {IAC + bytes({253, 1}) + IAC + bytes({253, 1}) + "h\n"},
       IAC + bytes({251, 1}) + "h\r\nP> ", IAC + bytes({253, 1}) + IAC + bytes({253, 1})},
      {"do-sga", {IAC + bytes({253, 3}) + "\n"}, IAC + bytes({251, 3}) + "\r\nP> ", IAC + bytes({253, 3})},
      {"do-other-not-answered", {IAC + bytes({253, 31}) + "\n"}, "\r\nP> ", IAC + bytes({253, 31})},
      {"ga-dropped", {"a" + IAC + bytes({249}) + "b\n"}, "ab\r\nP> ", ""},
      {"will-ttype-kept-in-order",
       {IAC + bytes({251, 24}) + IAC + bytes({254, 1}) + IAC + bytes({241}) + "\n"}, "\r\nP> ",
       IAC + bytes({251, 24}) + IAC + bytes({254, 1}) + IAC + bytes({241})},
      // A command split over reads.
      {"split-command", {"x" + IAC, bytes({253}), bytes({1}) + "y\n"}, "x" + IAC + bytes({251, 1}) + "y\r\nP> ",
       IAC + bytes({253, 1})},
      // Option bytes never edit the line: 4 after WILL is an option.
      {"option-byte-is-not-data", {IAC + bytes({251, 4}) + "z\n"}, "z\r\nP> ", IAC + bytes({251, 4})},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.id);
    Outcome o = run(c.reads, true);
    EXPECT_EQ(o.out, "P> " + c.out);
    EXPECT_EQ(o.neg, c.neg);
    EXPECT_FALSE(o.dropped);
  }
}

TEST(Dialog, FullNegotiationBufferDropsWholeCommands) {
  std::string wills;
  for (int i = 0; i < 200; ++i) wills += IAC + bytes({251, 24});  // 600 bytes of WILL TTYPE
  Outcome o = run({wills + "h\n"}, true);
  EXPECT_EQ(o.lines, std::vector<std::string>{"h"});
  EXPECT_TRUE(o.dropped);
  ASSERT_EQ(o.neg.size(), 510u) << "170 whole commands, then nothing that does not fit";
  for (size_t i = 0; i < o.neg.size(); i += 3) EXPECT_EQ(o.neg.substr(i, 3), IAC + bytes({251, 24}));
  // A two-byte command still fits after them; a three-byte one then does not.
  Outcome two = run({wills.substr(0, 510) + IAC + bytes({241}) + IAC + bytes({251, 24}) + "\n"}, true);
  EXPECT_EQ(two.neg.size(), 512u);
  EXPECT_EQ(two.neg.substr(510), IAC + bytes({241}));
  EXPECT_TRUE(two.dropped);
  EXPECT_FALSE(run({wills.substr(0, 510) + "\n"}, true).dropped);
}

TEST(Dialog, ManyRestartsAskForAFlushAndLoseNothing) {
  std::string prompt(200, 'p');
  std::string input(40, '\x15');
  input += "ok\n";
  Outcome o = run({input}, true, prompt.c_str());
  EXPECT_EQ(o.lines, std::vector<std::string>{"ok"});
  std::string expected = prompt;
  for (int i = 0; i < 40; ++i) expected += "\r\n" + prompt;
  expected += "ok\r\n" + prompt;
  EXPECT_EQ(o.out, expected);
}

struct AnswerCase {
  const char* id;
  std::string input;
  bool swallowed;
  std::string forwarded;  // what the server gets, held bytes included
};

TEST(Dialog, EchoAnswerTable) {
  const AnswerCase cases[] = {
      {"dont-echo", IAC + bytes({254, 1}), true, ""},
      {"do-echo", IAC + bytes({253, 1}), true, ""},
      {"data-first", "ab" + IAC + bytes({254, 1}), true, "ab"},
      {"will-echo-is-not-the-answer", IAC + bytes({251, 1}), false, IAC + bytes({251, 1})},
      {"dont-other", IAC + bytes({254, 3}), false, IAC + bytes({254, 3})},
      {"escaped-iac", IAC + IAC + "x", false, IAC + IAC + "x"},
      {"unfinished", "q" + IAC + bytes({254}), false, "q" + IAC + bytes({254})},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.id);
    ECHO_ANSWER a = {};
    std::string forwarded;
    bool swallowed = false;
    for (char ch : c.input) {
      unsigned char out[3];
      size_t n = 0;
      swallowed = echo_answer_feed(&a, static_cast<unsigned char>(ch), out, &n);
      forwarded.append(reinterpret_cast<char*>(out), n);
      if (swallowed) break;
    }
    unsigned char held[2];
    size_t n = 0;
    echo_answer_flush(&a, held, &n);
    forwarded.append(reinterpret_cast<char*>(held), n);
    EXPECT_EQ(swallowed, c.swallowed);
    EXPECT_EQ(forwarded, c.forwarded);
  }
}

TEST(Dialog, StripEchoRemovesOnlyCommandsAboutEcho) {
  std::string neg = IAC + bytes({253, 1}) + IAC + bytes({251, 24}) + IAC + bytes({241}) + IAC + bytes({254, 1}) +
                    IAC + bytes({253, 3});
  std::vector<unsigned char> buffer(neg.begin(), neg.end());
  size_t len = buffer.size();
  negotiation_strip_echo(buffer.data(), &len);
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(len)),
            IAC + bytes({251, 24}) + IAC + bytes({241}) + IAC + bytes({253, 3}));
}

struct ServiceCase {
  const char* word;
  int result;
  int port;
  const char* name;
  bool plain;
};

TEST(Service, ParseServiceTable) {
  const ServiceCase cases[] = {
      {"", 0, 23, "", true},
      {"-", 0, 23, "", true},
      {"25", 0, 25, "smtp", false},
      {"-25", 0, 25, "smtp", true},
      {"smtp", 0, 25, "smtp", false},
      {"2525", 0, 2525, "2525", false},
      {"nosuch", -1, 23, "", false},
      {"0", -1, 23, "", false},
      // Kept in 16 bits this would be port 4464.
      {"70000", -1, 23, "", false},
      {"99999999999999999999", -1, 23, "", false},
  };
  for (const ServiceCase& c : cases) {
    SCOPED_TRACE(c.word);
    TTY_SERVICE s;
    EXPECT_EQ(parse_service(c.word, &s), c.result);
    EXPECT_EQ(s.port, c.port);
    EXPECT_STREQ(s.name, c.name);
    EXPECT_EQ(s.plain, c.plain);
  }
}

TEST(Service, RuleLabel) {
  char label[32];
  rule_label(23, label, sizeof label);
  EXPECT_STREQ(label, "telnet");
  rule_label(2525, label, sizeof label);
  EXPECT_STREQ(label, "telnet.2525");
}

}  // namespace
}  // namespace ostrel
