/* The user file as the control daemon reads it: name:passwd:uid:gid:comment
   per line. The fields that the password tools add after the comment (the
   ageing numbers, the allowed schemes and ':' padding) are accepted and not
   read. */
%define api.prefix {pw_}
%define parse.error custom
%expect 0

%code requires {
struct PW_NUMBER {
  long long value;
  const char* text;
};
}

%union {
  const char* text;
  PW_NUMBER number;
  int count;
}

%code {
#include <climits>
#include <cstring>
#include <deque>
#include <string>

#include "wardhub/grammar.h"
#include "wardhub/users.h"

using namespace ostrel;

namespace {
USERDB* g_db;
int g_line;
const char* g_pos;
const char* g_end;
bool g_bol;
std::deque<std::string>* g_texts;

int clamp_int(long long v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

void warn(const char* text) { grammar_warning(GRAMMAR_USER, g_line, text); }

void make_user(const char* name, const char* password, long long uid, long long gid, const char* comment) {
  gwu* user = new gwu;
  user->name = name;
  user->password = password;
  user->uid = clamp_int(uid);
  user->gid = clamp_int(gid);
  user->comment = comment;
  user->line = g_line;
  if (!user_tree_insert(&g_db->users_by_name, user, "name", GRAMMAR_USER, g_line)) {
    delete user;
    return;
  }
  if (!user_tree_insert(&g_db->users_by_uid, user, "uid", GRAMMAR_USER, g_line)) {
    g_db->users_by_name.remove(user);
    delete user;
  }
}
}  // namespace

static int pw_lex();
static void pw_error(const char* message);
}

%token <text> ATEXT
%token <number> NUMBER
%token NEWLINE
%type <text> name passwd comment
%type <number> uid gid
%type <count> extra
%type <text> field

%%

pwfile
  : { g_line = 1; } file
  ;

file
  : %empty
  | entries
  ;

entries
  : entry
  | entry entries
  ;

entry
  : NEWLINE { g_line++; }
  | name ':' passwd ':' uid ':' gid ':' comment extra NEWLINE {
      make_user($1, $3, $5.value, $7.value, $9);
      g_line++;
    }
  | error NEWLINE { g_line++; }
  ;

name : ATEXT ;
passwd : ATEXT ;
uid : NUMBER ;
gid : NUMBER ;

comment
  : %empty { $$ = ""; }
  | ATEXT
  | NUMBER { $$ = $1.text; }
  ;

/* Fields 6 to 11 of the password tools, then empty ':' padding only. */
extra
  : %empty { $$ = 5; }
  | extra ':' field {
      $$ = $1 < 1000 ? $1 + 1 : $1;
      if ($$ > 11 && $3[0] != '\0') {
        warn("parse error");
        YYERROR;
      }
    }
  ;

field
  : %empty { $$ = ""; }
  | ATEXT
  | NUMBER { $$ = $1.text; }
  ;

%%

static int yyreport_syntax_error(const yypcontext_t* context) {
  yysymbol_kind_t expected[4];
  int n = yypcontext_expected_tokens(context, expected, 4);
  const char* names[4];
  for (int i = 0; i < n; ++i) names[i] = yysymbol_name(expected[i]);
  std::string text = parse_error_text(names, n < 0 ? 0 : n);
  warn(text.c_str());
  return 0;
}

static void pw_error(const char* message) { warn(generator_message(message)); }

static int pw_lex() {
  for (;;) {
    if (g_pos >= g_end) return 0;
    if (g_bol) {
      const char* p = g_pos;
      while (p < g_end && (*p == ' ' || *p == '\t')) ++p;
      if (p < g_end && *p == '#') {
        while (p < g_end && *p != '\n') ++p;
        g_pos = p;
        g_bol = false;
        continue;
      }
    }
    char c = *g_pos;
    if (c == '\n') {
      ++g_pos;
      g_bol = true;
      return NEWLINE;
    }
    g_bol = false;
    if (c == '\r') {
      ++g_pos;
      continue;
    }
    if (c == ':') {
      ++g_pos;
      return ':';
    }
    const char* start = g_pos;
    bool digits = true;
    while (g_pos < g_end && *g_pos != ':' && *g_pos != '\n' && *g_pos != '\r') {
      if (*g_pos < '0' || *g_pos > '9') digits = false;
      ++g_pos;
    }
    if (!digits) {
      // The longest match of digits alone is shorter than this run.
      g_texts->emplace_back(start, g_pos);
      pw_lval.text = g_texts->back().c_str();
      return ATEXT;
    }
    long long v = 0;
    for (const char* p = start; p < g_pos; ++p) v = v > 1000000000000LL ? v : v * 10 + (*p - '0');
    g_texts->emplace_back(start, g_pos);
    pw_lval.number.value = v;
    pw_lval.number.text = g_texts->back().c_str();
    return NUMBER;
  }
}

namespace ostrel {

int pwfile_parse(USERDB* db, const char* text, size_t length) {
  std::deque<std::string> texts;
  g_db = db;
  g_pos = text;
  g_end = text + length;
  g_bol = true;
  g_texts = &texts;
  int rc = pw_parse();
  g_texts = nullptr;
  g_db = nullptr;
  return rc;
}

}  // namespace ostrel
