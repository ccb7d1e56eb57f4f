// Content ratings: the label and requirement language (records built,
// 309 lines and recovery), URL normalisation, the label lookup, evaluation
// and rating_check, and how the two files' contributions combine.
#include "proxies/http/ratings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ctl_testutil.h"

namespace ostrel {
namespace {

std::string number(float v) {
  char b[64];
  snprintf(b, sizeof b, "%g", static_cast<double>(v));
  return b;
}

std::string dump_expr(const RATING_EXPR* e) {
  if (!e) return "null";
  std::string s = "(";
  switch (e->kind) {
    case RATING_NOT: s += "not"; break;
    case RATING_AND: s += "and"; break;
    case RATING_OR: s += "or"; break;
    case RATING_SERVICE: s += e->service; break;
    case RATING_SERVICE_OPTIONAL: s += e->service + " optional"; break;
    case RATING_SERVICE_DEFINED: s += e->service + " defined"; break;
    case RATING_CATEGORY:
    case RATING_CATEGORY_OPTIONAL:
      s += rating_category_name(e->category);
      if (e->kind == RATING_CATEGORY_OPTIONAL) s += " optional";
      s += " " + number(e->low) + ":" + number(e->high);
      break;
    default: s += "kind" + std::to_string(e->kind);
  }
  for (const auto& c : e->children) s += " " + dump_expr(c.get());
  return s + ")";
}

// The label array in force, one line per label: service, URL, "gen" when
// generic, and the items as a refusal shows them.
std::string dump_labels() {
  std::string s;
  for (const RATING_LABEL* l : rating_labels()) {
    char reason[RATING_REASON_SIZE];
    rating_reason(l, reason, sizeof reason);
    s += std::string(rating_service_name(l->service)) + " " + l->url + ((l->flags & RATING_GENERIC) ? " gen" : "") +
         ": " + reason + "\n";
  }
  return s;
}

std::string dump_types() {
  std::string s;
  for (const RATING_TYPE* t : rating_types()) s += t->name + ": " + dump_expr(t->expr.get()) + "\n";
  return s;
}

std::string warning(int line, const std::string& token) {
  return "309 Warning in config file (line " + std::to_string(line) + ": parse error trying to match '" + token + "')";
}

class Ratings : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>("webwardd");
    rating_reset();
  }
  void TearDown() override {
    rating_reset();
    root_.reset();
  }
  int load(int source, const std::string& text) { return rating_load(source, text.data(), text.size()); }
  // Numbered lines logged since the last call.
  std::vector<std::string> new_lines(const char* prefix) {
    std::string all = root_->log();
    std::string fresh = all.substr(std::min(seen_, all.size()));
    seen_ = all.size();
    return testing::lines_with(fresh, prefix);
  }
  static bool ends_with(const std::string& line, const std::string& tail) {
    return line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
  }
  void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& want, const char* id) {
    ASSERT_EQ(got.size(), want.size()) << id << ": " << ::testing::PrintToString(got);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(ends_with(got[i], want[i])) << id << ": " << got[i];
  }

  std::unique_ptr<TempRoot> root_;
  size_t seen_ = 0;
};

// One file's text: the records it builds (labels, user types) or the 309
// lines it logs.
TEST_F(Ratings, Language) {
  struct Row {
    const char* id;
    std::string text;
    int result;
    std::string labels;
    std::string types;
    std::vector<std::string> warnings;
  } rows[] = {
      {"generic-label",
       "(PICS-1.0 \"http://10.0.0.1/\" labels for \"http://10.0.0.1/a\" generic true ratings (n 1 s (0:2 3)))",
       0, "http://10.0.0.1/ http://10.0.0.1/a gen: n 1 s (0:2 3)\n", "", {}},
      {"requirement-list", "(REQUIREMENTS tag \"default\" (and (\"http://10.0.0.1/\" optional (n (:2)) (s 0))))", 0, "",
       "default: (and (http://10.0.0.1/ optional (n -inf:2) (s 0:0)))\n", {}},
      {"every-expression-form",
       "(REQUIREMENTS tag \"a\" (or (not (\"HTTP://S\" defined (n optional (1:)) (m defined 2))) (\"http://t/\"))\n"
       " tag \"b\" (and) tag \"c\" (or)\n"
       " tag \"d\" (\"http://s/\" (and (n (:)) (or (m 1)))))",
       0, "",
       "a: (or (not (http://s/ defined (n optional 1:inf) (m optional 2:2))) (http://t/))\n"
       "b: (and)\nc: (or)\nd: (http://s/ (and (n -inf:inf) (or (m 1:1))))\n",
       {}},
      {"single-value-list", "(PICS-1.0 \"http://s/\" l for \"http://s/a\" r (x (4) y (4:4) z (-1.5:+2.25 7)))", 0,
       "http://s/ http://s/a: x 4 y 4 z (-1.5:2.25 7)\n", "", {}},
      {"empty-list", "(PICS-1.0 \"http://s/\" l for \"http://s/a\" r (x ()))", 0, "http://s/ http://s/a: x ()\n", "", {}},
      {"l-is-a-keyword",
       "(PICS-1.0 \"http://s/\" l for \"http://s/bad\" r (l 2))\n(PICS-1.0 \"http://s/\" l for \"http://s/good\" r (n 1))",
       0, "http://s/ http://s/good: n 1\n", "", {warning(1, "l")}},
      {"mandatory-top-level", "mandatory\n(REQUIREMENTS tag \"b\" (\"http://s/\"))", 0, "", "b: (http://s/)\n",
       {warning(1, "mandatory")}},
      {"mandatory-modifier",
       "(REQUIREMENTS tag \"a\" (\"http://s/\" mandatory (n 1)))\n(REQUIREMENTS tag \"b\" (n 2))\n"
       "(REQUIREMENTS tag \"c\" (\"http://s/\"))",
       0, "", "b: (n 2:2)\nc: (http://s/)\n", {warning(1, "mandatory")}},
      {"three-labels-one-clause",
       "(PICS-1.0 \"http://s/\" labels for \"http://s/1\" ratings (n 1)\n"
       " (for \"http://s/2\" ratings (n 2) for \"http://s/3\" ratings (n 3)))",
       0, "http://s/ http://s/1: n 1\nhttp://s/ http://s/2: n 2\nhttp://s/ http://s/3: n 3\n", "", {}},
      {"label-without-url-makes-none", "(PICS-1.0 \"http://s/\" l r (n 1) (r (n 2) for \"http://s/3\" r (n 3)))", 0,
       "http://s/ http://s/3: n 3\n", "", {}},
      {"first-option-counts",
       "(PICS-1.0 \"http://s/\" l for \"http://s/first\" by \"me\" gen t for \"http://s/second\" gen f r (n 1))", 0,
       "http://s/ http://s/first gen: n 1\n", "", {}},
      {"group-recovers",
       "(PICS-1.0 \"http://s/\" l (for \"http://s/1\" r (n 1) bad for \"http://s/2\" r (n 2)))", 0,
       "http://s/ http://s/1: n 1\nhttp://s/ http://s/2: n 2\n", "", {warning(1, "bad")}},
      {"tag-recovers", "(REQUIREMENTS tag \"a\" (n 1) tag 7 tag \"b\" (n 2))", 0, "", "a: (n 1:1)\nb: (n 2:2)\n",
       {warning(1, "7")}},
      {"error-part-noratings",
       "(PICS-1.0 error (no-ratings \"not rated\" \"at all\") \"http://s/\" l for \"http://s/x\" r (n 1))", 0,
       "http://s/ http://s/x: n 1\n", "", {}},
      {"unterminated-escaped-string",
       "# a comment line\n(PICS-1.0 \"http://s/ l for\n(PICS-1.0 \"http://s/\" l for \"http://s/ok\" r (n 1))", 0,
       "http://s/ http://s/ok: n 1\n", "", {warning(2, "http://s/ l for")}},
      {"unterminated-at-end", "(PICS-1.0 \"http://s/\" l for \"http://s/a\" r (n 1))\n(PICS-1.0 \"http://s/b\\", 0,
       "http://s/ http://s/a: n 1\n", "", {warning(2, "http://s/b")}},
      {"escapes", "(PICS-1.0 \"http://s/\" l for \"http://s/a\\\"b\\\\c\\q\" r (n 1))", 0,
       "http://s/ http://s/a\"b\\cq: n 1\n", "", {}},
      {"overlong-escaped-string",
       "(PICS-1.0 \"http://s/\" l for \"http://s/" + std::string(600, 'x') +
           "\" r (n 1))\n(PICS-1.0 \"http://s/\" l for \"http://s/ok\" r (n 1))",
       0, "http://s/ http://s/ok: n 1\n", "",
       {"309 Warning in config file (line 1: parse error trying to match 'http://s/" + std::string(247, 'x') + "')"}},
      {"keywords-are-case-sensitive", "(PICS-1.0 \"http://s/\" Labels for \"http://s/a\" r (n 1))", 0, "", "",
       {warning(1, "Labels")}},
      {"nul-byte", "(PICS-1.0 \"http://s/\" l for \"http://s/a\" r (n 1))\n" + std::string(1, '\0') +
                       "\n(REQUIREMENTS)\n(PICS-1.0 \"http://s/\" l for \"http://s/b\" r (n 2))",
       0, "http://s/ http://s/a: n 1\nhttp://s/ http://s/b: n 2\n", "", {warning(2, std::string(1, '\0'))}},
      {"three-tokens-before-next-report",
       "(PICS-1.0 ) ( ) (REQUIREMENTS tag \"a\" (n 1)) )\n(REQUIREMENTS tag \"b\" (n 2))", 0, "",
       "a: (n 1:1)\nb: (n 2:2)\n", {warning(1, ")"), warning(1, ")")}},
      {"gives-up-at-end", "(REQUIREMENTS tag \"a\" (n 1) tag x", 1, "", "", {warning(1, "x")}},
  };
  for (const Row& row : rows) {
    rating_reset();
    new_lines("");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load(RATING_DB, row.text), row.result) << row.id;
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(dump_labels(), row.labels) << row.id;
    EXPECT_EQ(dump_types(), row.types) << row.id;
    std::vector<std::string> warnings = new_lines("309 ");
    // A NUL byte in the log line is escaped.
    if (std::string(row.id) == "nul-byte") {
      ASSERT_EQ(warnings.size(), 1u) << row.id;
      EXPECT_NE(warnings[0].find("(line 2: parse error trying to match '"), std::string::npos) << warnings[0];
    } else {
      expect_lines(warnings, row.warnings, row.id);
    }
    EXPECT_EQ(err, std::string(row.id) == "error-part-noratings" ? "NORATINGS\n" : "") << row.id;
  }
}

TEST_F(Ratings, CybernotFlagFromLastServicePart) {
  const char* a = "\"http://s/\" cybernot l for \"http://s/a\" r (n 1)";
  const char* b = "\"http://s/\" l for \"http://s/b\" r (n 2)";
  ASSERT_EQ(load(RATING_DB, std::string("(PICS-1.0 ") + a + " " + b + ")"), 0);
  EXPECT_EQ(rating_service_flags(rating_service_index("http://s/")), 0u);
  ASSERT_EQ(load(RATING_DB, std::string("(PICS-1.0 ") + b + " " + a + ")"), 0);
  EXPECT_EQ(rating_service_flags(rating_service_index("http://s/")), RATING_CYBERNOT);
  // A refused file changes no flag.
  ASSERT_EQ(load(RATING_DB, std::string("(PICS-1.0 ") + b + ")\n(REQUIREMENTS tag x"), 1);
  EXPECT_EQ(rating_service_flags(rating_service_index("http://s/")), RATING_CYBERNOT);
}

TEST_F(Ratings, StackOverflowGivesUpTheFile) {
  ASSERT_EQ(load(RATING_DB, "(PICS-1.0 \"http://s/\" l for \"http://s/a\" r (n 1))\n(REQUIREMENTS tag \"a\" (n 1))"), 0);
  std::string deep = "(PICS-1.0 \"http://s/\" l for \"http://s/b\" r (n 2))\n(REQUIREMENTS tag \"b\" ";
  for (int i = 0; i < 6000; ++i) deep += "(not ";
  new_lines("");
  EXPECT_EQ(load(RATING_DB, deep), 1);
  std::vector<std::string> lines = new_lines("309 ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": parser stack overflow trying to match '"), std::string::npos) << lines[0];
  EXPECT_EQ(dump_labels(), "http://s/ http://s/a: n 1\n");
  EXPECT_EQ(dump_types(), "a: (n 1:1)\n");
}

// Nesting that fits the parser's stack loads and evaluates.
TEST_F(Ratings, DeepNestingThatFitsEvaluates) {
  std::string text = "(REQUIREMENTS tag \"deep\" ";
  for (int i = 0; i < 4000; ++i) text += "(not ";
  text += "(and)" + std::string(4000, ')') + ")";
  ASSERT_EQ(load(RATING_DB, text), 0);
  char reason[RATING_REASON_SIZE];
  EXPECT_EQ(rating_check("http://10.0.0.1/", "deep", reason), 0);
}

TEST_F(Ratings, UnknownIndexesReadError) {
  EXPECT_STREQ(rating_service_name(0), "error!");
  EXPECT_STREQ(rating_category_name(-1), "error!");
  ASSERT_EQ(load(RATING_DB, "(PICS-1.0 \"http://s/\" l for \"http://s/a\" r (n 1))"), 0);
  EXPECT_STREQ(rating_service_name(0), "http://s/");
  EXPECT_STREQ(rating_service_name(1), "error!");
  EXPECT_STREQ(rating_category_name(0), "n");
  EXPECT_EQ(rating_service_index("HTTP://s/"), -1);
}

TEST(RatingNormalize, Samples) {
  struct Row {
    const char* in;
    std::string out;
  } rows[] = {
      {"HTTP://10.1.2.3:80/a/b/../c%41", "http://10.1.2.3/a/cA"},
      {"http://10.1.2.3", "http://10.1.2.3/"},
      {"http://10.1.2.3:80", "http://10.1.2.3/"},
      {"http://10.1.2.3:8080/x", "http://10.1.2.3:8080/x"},
      {"Gopher://10.1.2.3:70/x", "gopher://10.1.2.3/x"},
      {"gopher://10.1.2.3:80/x", "gopher://10.1.2.3:80/x"},
      {"FTP://Host:21/Pub/File", "ftp://host/Pub/File"},
      {"https://h:80/", "https://h/"},
      {"http://h:443/", "http://h:443/"},
      {"http://user:pw@h/", "http://user:pw@h/"},
      {"http://h//a///b", "http://h/a/b"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/b/..?q", "http://h/a/?q"},
      {"http://h/a/..b/c", "http://h/a/..b/c"},
      {"http://h/a/%2e%2e/b", "http://h/b"},
      {"http://h/%00%0g%4", "http://h/%00%0g\x04"},
      {"http://h/%4g%zz%", "http://h/\x04g%zz%"},
      {"http://h/%2541", "http://h/%41"},
      {"noslash", "noslash"},
      {"NoScheme/Path", "noscheme/path"},
      {"", ""},
  };
  for (const Row& row : rows) {
    std::string s = row.in;
    rating_normalize(&s);
    EXPECT_EQ(s, row.out) << row.in;
  }
}

// Labels of three services; "http://cy/" is cybernot-style.
const char kLookupLabels[] =
    "(PICS-1.0 \"http://plain/\" l for \"http://10.0.0.1/dir\" r (n 1)\n"
    "   for \"http://10.0.0.1/page.html\" r (n 2) for \"http://10.0.0.1/page.txt\" r (n 3)\n"
    "   for \"http://10.0.0.1/a\" r (n 4) for \"http://10.0.0.1/a2\" r (n 5) for \"http://10.0.0.1/B\" gen t r (n 6)\n"
    "   for \"http://10.0.0.2/\" gen t r (n 7)\n"
    " \"http://gen/\" l for \"http://10.0.0.1/dir\" gen t r (n 8)\n"
    " \"http://cy/\" cybernot l for \"http://10.0.0.1/cy\" r (n 9))";

TEST_F(Ratings, LabelLookup) {
  ASSERT_EQ(load(RATING_DB, kLookupLabels), 0);
  struct Row {
    const char* service;
    const char* url;
    const char* found;  // the label's items, or null for no label
  } rows[] = {
      {"http://plain/", "http://10.0.0.1/dir", "n 1"},
      {"http://plain/", "http://10.0.0.1/dir?x", "n 1"},
      {"http://plain/", "http://10.0.0.1/dir#y", "n 1"},
      {"http://plain/", "http://10.0.0.1/dir;p", "n 1"},
      {"http://plain/", "http://10.0.0.1/dir/page", nullptr},
      {"http://plain/", "http://10.0.0.1/directory", nullptr},
      {"http://gen/", "http://10.0.0.1/dir/page", "n 8"},
      {"http://gen/", "http://10.0.0.1/directory", nullptr},
      {"http://gen/", "http://10.0.0.1/", nullptr},
      // A URL that lacks only an extension of a label falls back to it.
      {"http://plain/", "http://10.0.0.1/page", "n 2"},
      {"http://plain/", "http://10.0.0.1/pag", nullptr},
      {"http://plain/", "http://10.0.0.1/B/x", "n 6"},
      {"http://plain/", "http://10.0.0.1/a", "n 4"},
      {"http://plain/", "http://10.0.0.1/a2", "n 5"},
      {"http://plain/", "http://10.0.0.2/any/thing", "n 7"},
      {"http://plain/", "http://10.0.0.3/", nullptr},
      {"http://plain/", "http://10.0.0.0/", nullptr},
      {"http://cy/", "http://10.0.0.1:8080/CY/deeper", "n 9"},
      {"http://cy/", "http://10.0.0.1/cyan", "n 9"},
      {"http://cy/", "http://10.0.0.1/c", nullptr},
  };
  for (const Row& row : rows) {
    int service = rating_service_index(row.service);
    ASSERT_GE(service, 0) << row.service;
    const RATING_LABEL* label = rating_find_label(row.url, service);
    if (!row.found) {
      EXPECT_EQ(label, nullptr) << row.service << " " << row.url;
      continue;
    }
    ASSERT_NE(label, nullptr) << row.service << " " << row.url;
    char reason[RATING_REASON_SIZE];
    rating_reason(label, reason, sizeof reason);
    EXPECT_STREQ(reason, row.found) << row.service << " " << row.url;
  }
}

// The search compares in the sort's order: with a byte comparison it would
// stop at "a" (a byte above "B") and miss the generic label for "B".
TEST_F(Ratings, LookupWithCapitalsInPaths) {
  ASSERT_EQ(load(RATING_DB,
                 "(PICS-1.0 \"http://s/\" l for \"http://h/a\" r (n 1) for \"http://h/a2\" r (n 2)"
                 " for \"http://h/B\" gen t r (n 3))"),
            0);
  const RATING_LABEL* label = rating_find_label("http://h/B/x", rating_service_index("http://s/"));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->url, "http://h/B");
}

TEST_F(Ratings, LookupInEmptyAndSingleArrays) {
  ASSERT_EQ(load(RATING_DB, "(REQUIREMENTS tag \"a\" (\"http://s/\"))"), 0);
  EXPECT_EQ(rating_find_label("http://10.0.0.1/", 0), nullptr);
  ASSERT_EQ(load(RATING_DB, "(PICS-1.0 \"http://t/\" l) (PICS-1.0 \"http://s/\" l for \"http://10.0.0.1/\" gen t r (n 1))"),
            0);
  ASSERT_EQ(rating_labels().size(), 1u);
  EXPECT_NE(rating_find_label("http://10.0.0.1/x", rating_service_index("http://s/")), nullptr);
  EXPECT_EQ(rating_find_label("http://10.0.0.1/x", rating_service_index("http://t/")), nullptr);
}

TEST_F(Ratings, ServiceTestKinds) {
  ASSERT_EQ(load(RATING_DB,
                 "(PICS-1.0 \"http://svc/\" l for \"http://10.0.0.1/low\" r (n 1) for \"http://10.0.0.1/high\" r (n 3))\n"
                 "(REQUIREMENTS tag \"k3\" (\"http://svc/\" (n (:2))) tag \"k5\" (\"http://svc/\" optional (n (:2)))\n"
                 " tag \"k7\" (\"http://svc/\" defined (n (:2)))\n"
                 " tag \"u3\" (\"http://unknown/\") tag \"u5\" (\"http://unknown/\" optional)\n"
                 " tag \"u7\" (\"http://unknown/\" defined))"),
            0);
  struct Row {
    const char* type;
    int low, high, unlabelled;
  } rows[] = {
      {"k3", 0, 1, 1}, {"k5", 0, 1, 0}, {"k7", 0, 1, 0}, {"u3", 1, 1, 1}, {"u5", 0, 0, 0}, {"u7", 1, 1, 1},
  };
  for (const Row& row : rows) {
    char reason[RATING_REASON_SIZE];
    EXPECT_EQ(rating_check("http://10.0.0.1/low", row.type, reason), row.low) << row.type;
    EXPECT_STREQ(reason, "") << row.type;
    EXPECT_EQ(rating_check("HTTP://10.0.0.1:80/high", row.type, reason), row.high) << row.type;
    EXPECT_STREQ(reason, row.high && row.type[0] == 'k' ? "n 3" : "") << row.type;
    EXPECT_EQ(rating_check("http://10.0.0.1/none", row.type, reason), row.unlabelled) << row.type;
    EXPECT_STREQ(reason, "") << row.type;
  }
}

TEST_F(Ratings, Ranges) {
  RATING_ITEM single{0, RATING_SINGLE, 2, {}};
  RATING_ITEM list{0, RATING_LIST, 0, {{0, 2}, {3, 3}}};
  RATING_ITEM empty{0, RATING_LIST, 0, {}};
  float inf = INFINITY;
  struct Row {
    const RATING_ITEM* item;
    float low, high;
    bool in;
  } rows[] = {
      {&single, 0, 3, true},  {&single, 2, 2, true},     {&single, 2.5f, 3, false}, {&single, 0, 1.5f, false},
      {&single, -inf, inf, true}, {&list, 0, 3, true},   {&list, 0, 2, false},      {&list, 1, 3, false},
      {&empty, 5, 4, true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(rating_in_range(*row.item, row.low, row.high), row.in) << row.low << ":" << row.high;
}

TEST_F(Ratings, CategoryTestsAndReason) {
  ASSERT_EQ(load(RATING_DB,
                 "(PICS-1.0 \"http://s/\" l for \"http://10.0.0.1/p\" r (n 3 s (0:2 4) v 0.5 w (1.25:1.25 -2:7.5)))\n"
                 "(REQUIREMENTS tag \"default\" (\"http://s/\" (n (:2))) tag \"x4\" (\"http://s/\" (x 1))\n"
                 " tag \"x6\" (\"http://s/\" (x optional 1)) tag \"s\" (\"http://s/\" (s (0:4)) (n 3))\n"
                 " tag \"both\" (and (\"http://s/\" (n 3)) (\"http://s/\" (s (0:3)))))"),
            0);
  char reason[RATING_REASON_SIZE];
  EXPECT_EQ(rating_check("http://10.0.0.1/p", "default", reason), 1);
  EXPECT_STREQ(reason, "n 3 s (0:2 4) v 0.5 w (1.25 -2:7.5)");
  EXPECT_EQ(rating_check("http://10.0.0.1/p", "x4", reason), 1);
  EXPECT_EQ(rating_check("http://10.0.0.1/p", "x6", reason), 0);
  EXPECT_EQ(rating_check("http://10.0.0.1/p", "S", reason), 0);
  EXPECT_EQ(rating_check("http://10.0.0.1/p", "both", reason), 1);
  EXPECT_EQ(rating_check("http://10.0.0.1/p", "nobody", reason), -1);
  EXPECT_STREQ(reason, "");
}

TEST_F(Ratings, ReasonIsCutToItsBuffer) {
  std::string text = "(PICS-1.0 \"http://s/\" l for \"http://10.0.0.1/p\" r (";
  for (int i = 0; i < 200; ++i) text += "category" + std::to_string(i) + " (1:2 3:4) ";
  text += "))\n(REQUIREMENTS tag \"a\" (\"http://s/\" (nothing 1)))";
  ASSERT_EQ(load(RATING_DB, text), 0);
  char reason[RATING_REASON_SIZE + 16];
  memset(reason, 'Z', sizeof reason);
  EXPECT_EQ(rating_check("http://10.0.0.1/p", "a", reason), 1);
  EXPECT_EQ(strlen(reason), RATING_REASON_SIZE - 1);
  EXPECT_EQ(reason[RATING_REASON_SIZE], 'Z');
}

TEST_F(Ratings, TwinLabelsWarned) {
  new_lines("");
  ASSERT_EQ(load(RATING_DB,
                 "(PICS-1.0 \"http://s/\" l for \"http://10.0.0.1/a\" r (n 1) for \"http://10.0.0.1/a\" r (n 2)\n"
                 " for \"http://10.0.0.1/a\" gen t r (n 3) for \"http://10.0.0.1/A\" r (n 4))"),
            0);
  expect_lines(new_lines("301 "), {"301 Internal warning: two labels exist for url 'http://10.0.0.1/a' by service 'http://s/'"},
               "twins");
  EXPECT_EQ(rating_labels().size(), 4u);
  // Generic first, then the twins in file order.
  EXPECT_EQ(dump_labels(),
            "http://s/ http://10.0.0.1/A: n 4\nhttp://s/ http://10.0.0.1/a gen: n 3\n"
            "http://s/ http://10.0.0.1/a: n 1\nhttp://s/ http://10.0.0.1/a: n 2\n");
}

// Each file keeps its own labels and user types; the tables in force are
// their union, and a load replaces only what its file gave.
TEST_F(Ratings, FilesCombine) {
  ASSERT_EQ(load(RATING_DB,
                 "(PICS-1.0 \"http://s/\" l for \"http://10.0.0.1/db\" r (n 3))\n"
                 "(REQUIREMENTS tag \"default\" (\"http://s/\" optional (n (:2))))"),
            0);
  ASSERT_EQ(load(RATING_TAG,
                 "(PICS-1.0 \"http://s/\" l for \"http://10.0.0.1/tag\" r (n 3))\n"
                 "(REQUIREMENTS tag \"DEFAULT\" (and) tag \"kids\" (\"http://s/\" (n 0)))"),
            0);
  char reason[RATING_REASON_SIZE];
  EXPECT_EQ(rating_check("http://10.0.0.1/db", "default", reason), 1);
  EXPECT_EQ(rating_check("http://10.0.0.1/tag", "default", reason), 1);
  EXPECT_EQ(rating_check("http://10.0.0.1/other", "default", reason), 0);
  EXPECT_EQ(rating_check("http://10.0.0.1/other", "kids", reason), 1);

  // Requirements only: the db's labels stay, its user types change.
  ASSERT_EQ(load(RATING_DB, "(REQUIREMENTS tag \"default\" (\"http://s/\" optional (n (:5))))"), 0);
  EXPECT_EQ(rating_labels().size(), 2u);
  EXPECT_EQ(rating_check("http://10.0.0.1/db", "default", reason), 0);

  // A refused tag file keeps its part; labels only replace its labels.
  ASSERT_EQ(load(RATING_TAG, "(REQUIREMENTS tag \"kids\" (and) tag x"), 1);
  EXPECT_EQ(rating_check("http://10.0.0.1/other", "kids", reason), 1);
  ASSERT_EQ(load(RATING_TAG, "(PICS-1.0 \"http://s/\" l for \"http://10.0.0.1/new\" r (n 9))"), 0);
  EXPECT_EQ(dump_labels(), "http://s/ http://10.0.0.1/db: n 3\nhttp://s/ http://10.0.0.1/new: n 9\n");
  EXPECT_EQ(rating_check("http://10.0.0.1/new", "default", reason), 1);
  EXPECT_STREQ(reason, "n 9");
  EXPECT_EQ(dump_types(), "default: (http://s/ optional (n -inf:5))\nDEFAULT: (and)\nkids: (http://s/ (n 0:0))\n");
}

}  // namespace
}  // namespace ostrel
