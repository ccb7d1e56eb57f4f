// The ratings grammar's actions (ratings.cc), called from the generated
// parser. Lists that the parser builds are in reverse written order.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxies/http/ratings.h"

namespace ostrel {

using RATING_LABEL_LIST = std::vector<std::unique_ptr<RATING_LABEL>>;
using RATING_ITEM_LIST = std::vector<RATING_ITEM>;
using RATING_PAIR_LIST = std::vector<RATING_PAIR>;
using RATING_EXPR_LIST = std::vector<std::unique_ptr<RATING_EXPR>>;

// The options of one label as written so far.
struct RATING_OPTIONS {
  bool has_url = false;
  std::string url;
  int generic = 0;
};

// A bound of a range: empty, or a number.
struct RATING_BOUND {
  int given;
  double value;
};

namespace ratings_internal {

// Takes the written labels of a label list (its elements) in order.
void append_labels(RATING_LABEL_LIST* to, RATING_LABEL_LIST* from);
void reverse(RATING_LABEL_LIST* list);
// A label from its options and its ratings (both taken); null when it has
// no URL.
RATING_LABEL* make_label(RATING_OPTIONS* options, RATING_ITEM_LIST* ratings);
RATING_ITEM* single_item(int category, double value);
RATING_ITEM* list_item(int category, RATING_PAIR_LIST* pairs);
// A service part: its labels join the new label chain under the service
// of the URL, whose cybernot flag the part sets or clears (all taken).
void add_servicepart(std::string* url, int cybernot, RATING_LABEL_LIST* labels);
// "NORATINGS" on standard error.
void no_ratings();
// A user type joins the new user-type chain (both taken).
void add_type(std::string* name, RATING_EXPR* expr);
// Expression nodes; modifier 0 none, 1 optional, 2 defined.
RATING_EXPR* service_test(std::string* service, int modifier, RATING_EXPR_LIST* children);
RATING_EXPR* logic_node(int kind, RATING_EXPR_LIST* children);
RATING_EXPR* not_node(RATING_EXPR* child);
RATING_EXPR* category_test(int category, int modifier, RATING_PAIR range);
RATING_PAIR bounds_range(RATING_BOUND low, RATING_BOUND high);
// Message 309 with the line count and the text of the token in hand.
void report_parse_error(const char* what);

}  // namespace ratings_internal
}  // namespace ostrel

// 0 parsed (errors recovered), 1 gave up, 2 the parser's stack is full.
int rating_run_parser();
