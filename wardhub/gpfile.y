/* The group file: name:comment:gid:user,user,... per line. */
%define api.prefix {gp_}
%define parse.error custom
%expect 0

%code requires {
#include <vector>
struct GP_NUMBER {
  long long value;
  const char* text;
};
}

%union {
  const char* text;
  GP_NUMBER number;
}

%code {
#include <climits>
#include <cstdio>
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
std::vector<gwu*> g_members;  // the line's known users, newest first

int clamp_int(long long v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

void warn(const char* text) { grammar_warning(GRAMMAR_GROUP, g_line, text); }

void add_user(const char* name) {
  gwu* user = user_by_name(g_db, name);
  if (!user) {
    char text[2100];
    snprintf(text, sizeof text, "unknown user %s; ignoring", name);
    warn(text);
    return;
  }
  g_members.insert(g_members.begin(), user);
}

void make_group(const char* name, const char* comment, long long gid) {
  if (!name) return;  // a numeric name, already warned about
  gwg* group = new gwg;
  group->name = name;
  group->comment = comment;
  group->gid = clamp_int(gid);
  group->line = g_line;
  if (!group_tree_insert(&g_db->groups, group, "group name", GRAMMAR_GROUP, g_line)) {
    delete group;
    return;
  }
  group->members = g_members;
  memstat[MS_GWU_LIST] += static_cast<int>(g_members.size());
  for (gwu* user : g_members) {
    user->groups.insert(user->groups.begin(), group);
    memstat[MS_GWG_LIST]++;
  }
}
}  // namespace

static int gp_lex();
static void gp_error(const char* message);
}

%token <text> ATEXT
%token <number> NUMBER
%token NEWLINE
%type <text> name comment
%type <number> gid numerictext

%%

gpfile
  : { g_line = 1; g_members.clear(); } file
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
  : NEWLINE { g_line++; g_members.clear(); }
  | name ':' comment ':' gid ':' users NEWLINE {
      make_group($1, $3, $5.value);
      g_members.clear();
      g_line++;
    }
  | error NEWLINE { g_line++; g_members.clear(); }
  ;

name
  : ATEXT
  | NUMBER {
      char text[2100];
      snprintf(text, sizeof text, "numeric username %s; ignoring", $1.text);
      warn(text);
      $$ = nullptr;
    }
  ;

comment
  : %empty { $$ = ""; }
  | ATEXT
  | numerictext { $$ = $1.text; }
  ;

numerictext : NUMBER ;

gid : NUMBER ;

users
  : %empty
  | users user
  | users ',' user
  ;

user : ATEXT { add_user($1); } ;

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

static void gp_error(const char* message) { warn(generator_message(message)); }

static int gp_lex() {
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
    if (c == ':' || c == ',') {
      ++g_pos;
      return c;
    }
    const char* start = g_pos;
    bool digits = true;
    while (g_pos < g_end && *g_pos != ':' && *g_pos != ',' && *g_pos != '\n' && *g_pos != '\r') {
      if (*g_pos < '0' || *g_pos > '9') digits = false;
      ++g_pos;
    }
    g_texts->emplace_back(start, g_pos);
    if (!digits) {
      gp_lval.text = g_texts->back().c_str();
      return ATEXT;
    }
    long long v = 0;
    for (const char* p = start; p < g_pos; ++p) v = v > 1000000000000LL ? v : v * 10 + (*p - '0');
    gp_lval.number.value = v;
    gp_lval.number.text = g_texts->back().c_str();
    return NUMBER;
  }
}

namespace ostrel {

int gpfile_parse(USERDB* db, const char* text, size_t length) {
  std::deque<std::string> texts;
  g_db = db;
  g_pos = text;
  g_end = text + length;
  g_bol = true;
  g_texts = &texts;
  int rc = gp_parse();
  g_members.clear();
  g_texts = nullptr;
  g_db = nullptr;
  return rc;
}

}  // namespace ostrel
