/* The '@' '=' form of an address is written out for a host and for a host
   with its interface, so that one token of look-ahead tells it from the
   interface form. The remaining conflicts resolve by shifting.

   The rules file: one rule per line, an optional system prefix, optional
   thresholds, the sources, allow or deny, the destinations with their time
   ranges and limits, and an optional rule id. A line that does not parse is
   dropped with a warning and the rest of the file still loads. */
%define api.prefix {gwf_}
%define parse.error custom
%expect 16

%code top {
/* The parser's stack: room for 200 entries at first, doubled up to 10,000;
   one entry stays for every line until the end of the text. */
#define YYINITDEPTH 200
#define YYMAXDEPTH 10000
}

%code requires {
#include <cstdint>
#include <vector>
namespace ostrel { struct gwloc; struct gwlim; }
using LOCCHAIN = std::vector<ostrel::gwloc*>;
using NAMELIST = std::vector<const char*>;
}

%union {
  const char* text;
  long long number;
  uint32_t addr;
  LOCCHAIN* chain;
  NAMELIST* names;
  ostrel::gwlim* limits;
  int flag;
}

%code {
#include "wardhub/gwfile_parse.h"
#include "wardhub/gwfile_scan.h"

using namespace ostrel;
using namespace ostrel::gwfile_internal;

static void gwf_error(const char* message);
static int gwf_lex();
}

%token <text> SYSTEM ETHER PERMISSION HEXMASK WORD TIMETEXT LIMWORD
%token <number> NUMBER
%token NEWLINE

%type <addr> one two three quad mask
%type <chain> host location address
%type <text> timerange
%type <limits> limits
%type <names> namelist
%type <flag> permission
%type <number> period

%%

gwfile
  : file
  ;

/* entries may be empty itself, so an empty text needs no alternative of
   its own here. */
file
  : entries
  ;

entries
  : %empty
  | entry entries
  ;

entry
  : NEWLINE { end_of_line(); }
  | sysprefix thresholds sources permission destinations ruleid NEWLINE { make_rules(); end_of_line(); }
  | error NEWLINE { drop_line(); }
  ;

sysprefix
  : %empty
  | SYSTEM { line().system = $1; }
  ;

ruleid
  : %empty
  | '#' NUMBER { line().explicit_id = true; line().id = $2; }
  ;

thresholds
  : %empty
  | '<' '>' { line().thresholds_given = true; }
  | '<' threshlist '>' { close_thresholds(); }
  ;

threshlist
  : threshold
  | threshlist threshold
  | threshlist ',' threshold
  ;

threshold
  : %empty { default_threshold(-1); }
  | NUMBER { default_threshold($1); }
  | NUMBER period { add_threshold($1, $2); }
  ;

period
  : '/' WORD { $$ = period_unit($2); }
  | '/' NUMBER WORD { $$ = saturate($2 * period_unit($3)); }
  ;

sources
  : %empty
  | sources address { line().sources.push_back($2); }
  | sources ',' address { line().sources.push_back($3); }
  ;

address
  : location
  | location '=' ETHER { $$ = set_ether($1, $3, false); }
  | host '@' '=' ETHER { $$ = set_ether($1, $4, true); }
  | host '@' quad '@' '=' ETHER { $$ = set_ether(set_interface($1, $3), $6, true); }
  | location '=' '@' ETHER { $$ = set_ether($1, $4, true); }
  ;

location
  : host
  | host '@' quad { $$ = set_interface($1, $3); }
  ;

host
  : WORD { $$ = word_location($1); }
  | one { $$ = short_location($1); }
  | one '&' mask { $$ = masked_location($1, $3, false); }
  | two { $$ = short_location($1); }
  | two '&' mask { $$ = masked_location($1, $3, false); }
  | three { $$ = short_location($1); }
  | three '&' mask { $$ = masked_location($1, $3, false); }
  | quad { $$ = quad_location($1); }
  | quad '&' mask { $$ = masked_location($1, $3, true); }
  | '.' WORD { $$ = domain_location($2); }
  ;

one : NUMBER { $$ = dotted_value({$1}); } ;
two : NUMBER '.' NUMBER { $$ = dotted_value({$1, $3}); } ;
three : NUMBER '.' NUMBER '.' NUMBER { $$ = dotted_value({$1, $3, $5}); } ;
quad : NUMBER '.' NUMBER '.' NUMBER '.' NUMBER { $$ = dotted_value({$1, $3, $5, $7}); } ;

mask
  : NUMBER { $$ = bits_mask($1); }
  | quad
  | HEXMASK { $$ = hex_mask($1); }
  ;

permission
  : PERMISSION { line().deny = $1[0] == 'd'; $$ = 0; }
  ;

destinations
  : %empty
  | destinations destination
  | destinations ',' destination
  ;

destination
  : address { add_destination($1, nullptr, nullptr); }
  | address timerange { add_destination($1, $2, nullptr); }
  | address limits { add_destination($1, nullptr, $2); }
  | address timerange limits { add_destination($1, $2, $3); }
  | address limits timerange { add_destination($1, $3, $2); }
  | timerange { add_destination(nullptr, $1, nullptr); }
  | limits { add_destination(nullptr, nullptr, $1); }
  | timerange limits { add_destination(nullptr, $1, $2); }
  | limits timerange { add_destination(nullptr, $2, $1); }
  ;

timerange
  : '[' TIMETEXT ']' { $$ = $2; }
  ;

limits
  : '(' limitlist ')' { $$ = close_limits(); }
  ;

limitlist
  : limit
  | limitlist limit
  | limitlist ',' limit
  ;

limit
  : LIMWORD { if (!limit_word($1)) YYERROR; }
  | LIMWORD '=' '[' namelist ']' { if (!limit_clause($1, $4, false)) YYERROR; }
  | LIMWORD '=' '!' '[' namelist ']' { if (!limit_clause($1, $5, true)) YYERROR; }
  ;

namelist
  : LIMWORD { $$ = new_namelist(); $$->push_back($1); }
  | LIMWORD namelist { $$ = $2; $$->insert($$->begin(), $1); }
  | LIMWORD ',' namelist { $$ = $3; $$->insert($$->begin(), $1); }
  ;

%%

static int yyreport_syntax_error(const yypcontext_t* context) {
  yysymbol_kind_t expected[4];
  int n = yypcontext_expected_tokens(context, expected, 4);
  const char* names[4];
  for (int i = 0; i < n; ++i) names[i] = yysymbol_name(expected[i]);
  report_syntax_error(names, n < 0 ? 0 : n);
  return 0;
}

static void gwf_error(const char* message) { generator_error(message); }

static int gwf_lex() {
  int token = gwf_scan();
  if (token) gwfile_tokens++;
  return token;
}

int gwfile_run_parser() { return gwf_parse(); }
