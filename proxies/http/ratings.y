/* The ratings label files: label lists, which give the ratings of URLs by
   rating service, and requirement lists, which define the user types and
   their expressions. A construct that does not parse is reported and
   skipped at the three places that take `error' (the top-level lists, the
   requirements of a requirement list, the labels of a label group); the
   rest of the file still loads.

   Lists are right-recursive, so their elements reduce last to first: list
   values collect in reverse and are turned round where the list ends. */
%define api.prefix {rtg_}
%define parse.error custom
%expect 0

%code top {
/* The parser's stack: room for 200 entries at first, doubled up to 10,000. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
}

%code requires {
#include <memory>
#include <string>
#include <vector>
#include "proxies/http/ratings.h"
#include "proxies/http/ratings_parse.h"
}

%union {
  std::string* text;
  double number;
  int flag;
  ostrel::RATING_OPTIONS* options;
  ostrel::RATING_LABEL* label;
  ostrel::RATING_LABEL_LIST* labels;
  ostrel::RATING_ITEM* item;
  ostrel::RATING_ITEM_LIST* items;
  ostrel::RATING_PAIR pair;
  ostrel::RATING_PAIR_LIST* pairs;
  ostrel::RATING_EXPR* expr;
  ostrel::RATING_EXPR_LIST* exprs;
  ostrel::RATING_BOUND bound;
}

%code {
#include "proxies/http/ratings_scan.h"

using namespace ostrel;
using namespace ostrel::ratings_internal;

static void rtg_error(const char* message);
static int rtg_lex() { return rtg_scan(); }
}

%token PICS REQUIREMENTS TAG LABELS RATINGS ERROR NORATINGS OPTIONAL DEFINED
%token MANDATORY CYBERNOT GENERIC FOR BY TRUE FALSE AND NOT OR BADSTRING
%token <text> STRING ESCSTRING WORD
%token <number> NUMBER

%type <text> text url
%type <flag> cybernot truth modifier category
%type <options> options
%type <label> label
%type <labels> labelitems labelitem labelgroup
%type <item> rating
%type <items> ratings
%type <pair> value range
%type <pairs> values
%type <expr> expr
%type <exprs> exprs
%type <bound> bound

%destructor { delete $$; } <text> <options> <label> <labels> <item> <items> <pairs> <expr> <exprs>

%%

ratingfile
  : ratinglists
  ;

ratinglists
  : %empty
  | labellist ratinglists
  | requirements ratinglists
  | error ratinglists
  ;

requirements
  : '(' REQUIREMENTS tags ')'
  ;

tags
  : %empty
  | tagdef tags
  ;

tagdef
  : TAG STRING expr { add_type($2, $3); }
  | error
  ;

labellist
  : '(' PICS serviceparts ')'
  ;

serviceparts
  : servicepart
  | servicepart serviceparts
  ;

servicepart
  : ERROR '(' NORATINGS notes ')' { no_ratings(); }
  | url cybernot LABELS labelitems { add_servicepart($1, $2, $4); }
  ;

notes
  : %empty
  | STRING notes { delete $1; }
  ;

cybernot
  : %empty { $$ = 0; }
  | CYBERNOT { $$ = 1; }
  ;

labelitems
  : %empty { $$ = new RATING_LABEL_LIST; }
  | labelitems labelitem { $$ = $1; append_labels($$, $2); }
  ;

labelitem
  : label { $$ = new RATING_LABEL_LIST; if ($1) $$->emplace_back($1); }
  | '(' labelgroup ')' { $$ = $2; reverse($$); }
  ;

labelgroup
  : %empty { $$ = new RATING_LABEL_LIST; }
  | label labelgroup { $$ = $2; if ($1) $$->emplace_back($1); }
  | error labelgroup { $$ = $2; }
  ;

label
  : options RATINGS '(' ratings ')' { $$ = make_label($1, $4); }
  ;

/* An option written again in the same label reduces first, so the one
   written first is applied last and counts. */
options
  : %empty { $$ = new RATING_OPTIONS; }
  | GENERIC truth options { $$ = $3; $$->generic = $2; }
  | FOR url options { $$ = $3; $$->has_url = true; $$->url = std::move(*$2); delete $2; }
  | BY text options { $$ = $3; delete $2; }
  ;

truth
  : TRUE { $$ = 1; }
  | FALSE { $$ = 0; }
  ;

ratings
  : %empty { $$ = new RATING_ITEM_LIST; }
  | rating ratings { $$ = $2; $$->push_back(std::move(*$1)); delete $1; }
  ;

rating
  : category NUMBER { $$ = single_item($1, $2); }
  | category '(' values ')' { $$ = list_item($1, $3); }
  ;

values
  : %empty { $$ = new RATING_PAIR_LIST; }
  | value values { $$ = $2; $$->push_back($1); }
  ;

value
  : NUMBER { $$ = RATING_PAIR{static_cast<float>($1), static_cast<float>($1)}; }
  | NUMBER ':' NUMBER { $$ = RATING_PAIR{static_cast<float>($1), static_cast<float>($3)}; }
  ;

category
  : WORD { $$ = rating_category_add($1->c_str()); delete $1; }
  ;

url
  : text { $$ = $1; rating_normalize($$); }
  ;

text
  : STRING
  | ESCSTRING
  ;

expr
  : '(' url modifier exprs ')' { $$ = service_test($2, $3, $4); }
  | '(' AND exprs ')' { $$ = logic_node(RATING_AND, $3); }
  | '(' NOT expr ')' { $$ = not_node($3); }
  | '(' OR exprs ')' { $$ = logic_node(RATING_OR, $3); }
  | '(' category modifier range ')' { $$ = category_test($2, $3, $4); }
  ;

exprs
  : %empty { $$ = new RATING_EXPR_LIST; }
  | expr exprs { $$ = $2; $$->emplace_back($1); }
  ;

modifier
  : %empty { $$ = 0; }
  | OPTIONAL { $$ = 1; }
  | DEFINED { $$ = 2; }
  ;

range
  : NUMBER { $$ = RATING_PAIR{static_cast<float>($1), static_cast<float>($1)}; }
  | '(' bound ':' bound ')' { $$ = bounds_range($2, $4); }
  ;

bound
  : %empty { $$ = RATING_BOUND{0, 0}; }
  | NUMBER { $$ = RATING_BOUND{1, $1}; }
  ;

%%

static int yyreport_syntax_error(const yypcontext_t*) {
  report_parse_error("parse error");
  return 0;
}

/* Only the stack's exhaustion reaches here; syntax errors are reported
   above. */
static void rtg_error(const char*) { report_parse_error("parser stack overflow"); }

int rating_run_parser() { return rtg_parse(); }
