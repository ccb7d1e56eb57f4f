// The access lines: their rule tag and their bytes.
#include "wardhub/conntable.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/daemon/log.h"
#include "wardhub/handlers.h"
#include "wardhub/rules.h"
#include "wardhub/whlog.h"

namespace ostrel {
namespace {

TEST(RuleTag, NamesTheLineTheIdOrTheDefault) {
  struct Row {
    int number;
    const char* tag;
  } rows[] = {
      {1, " [rule line 1]"},
      {12345, " [rule line 12345]"},
      {INT_MAX, " [rule line 2147483647]"},
      {-7, " [rule id 7]"},
      {-2000000000, " [rule id 2000000000]"},
  };
  for (const Row& row : rows) {
    gwr rule;
    rule.number = row.number;
    EXPECT_EQ(rule_tag(&rule), row.tag) << row.number;
  }
  EXPECT_EQ(rule_tag(nullptr), " [default rule]");
}

std::vector<std::string> g_lines;
void capture(const char* line) { g_lines.emplace_back(line); }

// The escape every access line used before: strnsafe with room for all.
std::string escaped(const char* text) {
  std::vector<char> out(strlen(text) * 4 + 6);
  strnsafe(out.data(), text, out.size(), strlen(text));
  return out.data();
}

// The connection and refusal lines are the formatter's lines of the escaped
// fields, byte for byte, whether or not a field needs escaping.
TEST(AccessLine, SameBytesAsTheFormattedLine) {
  gwr rule;
  rule.number = 42;
  gwr by_id;
  by_id.number = -2147483647;
  std::string long_plain(1500, 'a'), long_quoted(700, '"');
  struct Row {
    const char* service;
    const char* source;
    const char* destination;
    uint32_t id;
    const gwr* rule;
    const char* extra;
  };
  std::vector<Row> rows = {
      {"7000/tcp", "192.0.2.10@192.0.2.1", "198.51.100.10@198.51.100.1", 100000001, &rule, nullptr},
      {"7000/tcp", "192.0.2.10", "198.51.100.10", 4294967295u, nullptr, " [tagged]"},
      {"ser\"vice", "a\\b\tc", "d\x01e\x7f\xff", 100000002, &rule, " x%sy"},
      {"", "", "", 100000003, nullptr, nullptr},
      {"%s%n", long_plain.c_str(), long_quoted.c_str(), 100000004, &rule, nullptr},
      {"7000/tcp", "192.0.2.10", "198.51.100.10", 100000005, &by_id, " [no auth required]"},
  };
  // Lines from well inside to well past the room of a line built on the
  // stack, a byte longer each, and one with a byte to escape at its end.
  std::vector<std::string> sources;
  for (size_t n = 400; n <= 480; n++) sources.push_back(std::string(n, 's'));
  sources.push_back(std::string(450, 's') + "\\");
  for (const std::string& source : sources)
    rows.push_back({"7000/tcp", source.c_str(), "198.51.100.10", 4294967295u, &by_id, " [no auth required]"});
  wh_log_set_sink(capture);
  for (const Row& row : rows) {
    g_lines.clear();
    add_connection(row.service, row.source, row.destination, row.id, true, 0, nullptr, nullptr, row.rule,
                   row.extra);
    char want[2048];
    snprintf(want, sizeof want, "105 %s[%u]: connection for %s to %s%s%s", escaped(row.service).c_str(), row.id,
             escaped(row.source).c_str(), escaped(row.destination).c_str(), rule_tag(row.rule).c_str(),
             row.extra ? row.extra : "");
    ASSERT_EQ(g_lines.size(), 1u) << row.id << " " << strlen(row.source);
    EXPECT_EQ(g_lines[0], want) << row.id << " " << strlen(row.source);

    // A refusal: "201 %s[%u]: access denied for %s to %s%s%s".
    g_lines.clear();
    note_access(1, row.service, row.source, row.destination, row.id, nullptr, row.rule, row.extra, 0, 0);
    snprintf(want, sizeof want, "201 %s[%u]: access denied for %s to %s%s%s", escaped(row.service).c_str(), row.id,
             escaped(row.source).c_str(), escaped(row.destination).c_str(), rule_tag(row.rule).c_str(),
             row.extra ? row.extra : "");
    ASSERT_EQ(g_lines.size(), 1u) << row.id << " " << strlen(row.source);
    EXPECT_EQ(g_lines[0], want) << row.id << " " << strlen(row.source);
  }
  wh_log_set_sink(nullptr);
  conntable_reset();
}

}  // namespace
}  // namespace ostrel
