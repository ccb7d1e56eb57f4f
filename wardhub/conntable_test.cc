// The rule tag of an access line.
#include "wardhub/conntable.h"

#include <climits>

#include <gtest/gtest.h>

#include "wardhub/rules.h"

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

}  // namespace
}  // namespace ostrel
