// User-agent capabilities (httpcaps): each line describes agents by a
// regular expression over the User-Agent text, conditions on the groups it
// captures, and capability words. The list is replaced whole at every load
// (on the main thread, configuration lock held, no reader inside) and
// matched by the workers under the reader lock.
//
// Patterns use glibc's GNU regex interface with a syntax built from its
// bits: parentheses group and the bar separates alternatives without a
// backslash, "* + ?" repeat, "\1" to "\9" refer back, and braces are plain
// characters.
#include <regex.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/daemon/log.h"
#include "proxies/http/http.h"

namespace ostrel {
namespace {

constexpr size_t CAPS_LINE_MAX = 2047;
constexpr int CONDITIONS_LOADED = 10;
constexpr int CONDITIONS_MATCHED = 9;
constexpr size_t GROUP_TEXT_MAX = 127;
constexpr reg_syntax_t CAPS_SYNTAX = RE_NO_BK_PARENS | RE_NO_BK_VBAR;

struct CAPS_COND {
  CAPS_COND* next;
  char* value;
  int op;
};

struct CAPS_AGENT {
  CAPS_AGENT* next;
  re_pattern_buffer pattern;
  CAPS_COND* conditions;
  CAPS_ATTR* attrs;
};

CAPS_AGENT* g_agents = nullptr;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void log_line_error(int lineno, const char* what) {
  char safe[600];
  strsafe(safe, what, sizeof safe);
  HttpConfigProblem(lineno, "404 error in config file (line %d: %s)", lineno, safe);
}

char* copy_text(const char* p, size_t n) {
  char* t = static_cast<char*>(malloc(n + 1));
  if (t == nullptr) return nullptr;
  memcpy(t, p, n);
  t[n] = '\0';
  return t;
}

void free_conditions(CAPS_COND* c) {
  while (c) {
    CAPS_COND* next = c->next;
    free(c->value);
    free(c);
    c = next;
  }
}

void free_agents(CAPS_AGENT* a) {
  while (a) {
    CAPS_AGENT* next = a->next;
    regfree(&a->pattern);
    free_conditions(a->conditions);
    FreeCapsAttrs(a->attrs);
    free(a);
    a = next;
  }
}

const CAPS_ATTR* find_valued(const CAPS_ATTR* list, const char* name) {
  const CAPS_ATTR* a = FindCapability(list, name);
  return a && a->value ? a : nullptr;
}

// Patterns may repeat with '+' this many times at most. The compiler
// copies the operand of each '+', so nested or stacked ones double the
// compiled size each time: a short line could otherwise take gigabytes.
constexpr int CAPS_MAX_PLUS = 8;

// The '+' operators of a pattern: outside bracket expressions and not
// escaped.
int plus_operators(const char* p) {
  int count = 0;
  while (*p) {
    if (*p == '\\') {
      if (*++p) ++p;
    } else if (*p == '[') {
      ++p;
      if (*p == '^') ++p;
      if (*p == ']') ++p;  // a leading ']' is a member
      while (*p && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
          char close = p[1];
          p += 2;
          while (*p && !(*p == close && p[1] == ']')) ++p;
          if (*p) p += 2;
        } else {
          ++p;
        }
      }
      if (*p) ++p;
    } else {
      if (*p == '+') ++count;
      ++p;
    }
  }
  return count;
}

// Builds one agent record from a parsed line; null (logged) when the line
// has no agent pattern or the pattern does not compile.
CAPS_AGENT* make_agent(CAPS_ATTR* attrs, int lineno) {
  const CAPS_ATTR* agent = find_valued(attrs, "agent");
  if (agent == nullptr) {
    log_line_error(lineno, "No agent definition found");
    return nullptr;
  }
  if (plus_operators(agent->value) > CAPS_MAX_PLUS) {
    char text[120];
    snprintf(text, sizeof text, "Cannot compile regular expression - more than %d repetitions with '+'", CAPS_MAX_PLUS);
    log_line_error(lineno, text);
    return nullptr;
  }
  auto* record = static_cast<CAPS_AGENT*>(calloc(1, sizeof(CAPS_AGENT)));
  if (record == nullptr) return nullptr;
  // No fastmap and no translation: a compiled pattern is then only read by
  // the searches, which run on many workers at once.
  record->pattern.fastmap = nullptr;
  record->pattern.translate = nullptr;
  const char* error = re_compile_pattern(agent->value, strlen(agent->value), &record->pattern);
  if (error != nullptr) {
    char text[400];
    snprintf(text, sizeof text, "Cannot compile regular expression - %s", error);
    log_line_error(lineno, text);
    regfree(&record->pattern);
    free(record);
    return nullptr;
  }
  CAPS_COND** tail = &record->conditions;
  for (int k = 1; k <= CONDITIONS_LOADED; ++k) {
    char name[16];
    snprintf(name, sizeof name, "agent%d", k);
    const CAPS_ATTR* a = find_valued(attrs, name);
    if (a == nullptr) break;
    auto* c = static_cast<CAPS_COND*>(calloc(1, sizeof(CAPS_COND)));
    if (c == nullptr || (c->value = strdup(a->value)) == nullptr) {
      free(c);
      break;
    }
    c->op = a->op;
    *tail = c;
    tail = &c->next;
  }
  record->attrs = attrs;
  return record;
}

bool compare_holds(const char* group, const char* value, int op) {
  int c = strcasecmp(group, value);
  switch (op) {
    case CAPS_LT: return c < 0;
    case CAPS_LE: return c <= 0;
    case CAPS_EQ: return c == 0;
    case CAPS_GE: return c >= 0;
    case CAPS_GT: return c > 0;
    case CAPS_NE: return c != 0;
    default: return false;
  }
}

bool agent_matches(const CAPS_AGENT* a, const char* text) {
  const int length = static_cast<int>(strlen(text));
  // Fixed registers of the caller's own: the pattern buffer is shared, so
  // the search must not allocate into it.
  size_t count = a->pattern.re_nsub + 2;
  std::vector<regoff_t> starts(count), ends(count);
  re_registers regs{static_cast<unsigned>(count), starts.data(), ends.data()};
  re_pattern_buffer pattern = a->pattern;
  pattern.regs_allocated = REGS_FIXED;
  pattern.not_bol = 0;
  pattern.not_eol = 0;
  regoff_t at = re_search(&pattern, text, length, 0, length, &regs);
  // Only a match that begins at the second character or later counts.
  if (at < 1) return false;
  int k = 1;
  for (const CAPS_COND* c = a->conditions; c && k <= CONDITIONS_MATCHED; c = c->next, ++k) {
    if (static_cast<size_t>(k) >= count || starts[k] < 0 || ends[k] < starts[k]) return false;
    size_t n = static_cast<size_t>(ends[k] - starts[k]);
    if (n > GROUP_TEXT_MAX) n = GROUP_TEXT_MAX;
    std::string group(text + starts[k], n);
    if (!compare_holds(group.c_str(), c->value, c->op)) return false;
  }
  return true;
}

}  // namespace

void FreeCapsAttrs(CAPS_ATTR* list) {
  while (list) {
    CAPS_ATTR* next = list->next;
    free(list->name);
    free(list->value);
    free(list);
    list = next;
  }
}

CAPS_ATTR* ParseCapsLine(const char* line, int lineno) {
  CAPS_ATTR* head = nullptr;
  CAPS_ATTR** tail = &head;
  const char* p = line;
  auto fail = [&](const char* why) -> CAPS_ATTR* {
    log_line_error(lineno, why);
    FreeCapsAttrs(head);
    return nullptr;
  };
  for (;;) {
    while (is_space(*p)) ++p;
    if (*p == '\0') break;
    const char* name = p;
    while (*p && !is_space(*p) && !strchr("=<>!", *p)) ++p;
    if (p == name) return fail("Attribute name missing or malformed");
    auto* a = static_cast<CAPS_ATTR*>(calloc(1, sizeof(CAPS_ATTR)));
    if (a == nullptr || (a->name = copy_text(name, static_cast<size_t>(p - name))) == nullptr) {
      free(a);
      FreeCapsAttrs(head);
      return nullptr;
    }
    *tail = a;
    tail = &a->next;
    while (is_space(*p)) ++p;
    if (*p == '\0' || !strchr("=<>!", *p)) continue;
    if (*p == '<') {
      a->op = p[1] == '=' ? CAPS_LE : CAPS_LT;
      p += p[1] == '=' ? 2 : 1;
    } else if (*p == '>') {
      a->op = p[1] == '=' ? CAPS_GE : CAPS_GT;
      p += p[1] == '=' ? 2 : 1;
    } else if (*p == '=') {
      a->op = CAPS_EQ;
      p += p[1] == '=' ? 2 : 1;
    } else {
      if (p[1] != '=') return fail("Operator missing or malformed");
      a->op = CAPS_NE;
      p += 2;
    }
    while (is_space(*p)) ++p;
    const char* value = p;
    if (*p == '"' || *p == '\'') {
      char quote = *p++;
      value = p;
      while (*p && *p != quote) ++p;
      a->value = copy_text(value, static_cast<size_t>(p - value));
      if (*p == quote) ++p;
    } else {
      while (*p && !is_space(*p)) ++p;
      a->value = copy_text(value, static_cast<size_t>(p - value));
    }
    if (a->value == nullptr) {
      FreeCapsAttrs(head);
      return nullptr;
    }
  }
  return head;
}

int LoadCaps(const char* data, size_t length) {
  free_agents(g_agents);
  g_agents = nullptr;
  re_set_syntax(CAPS_SYNTAX);
  CAPS_AGENT** tail = &g_agents;
  const char* p = data;
  const char* end = data + length;
  int lineno = 0;
  while (p < end) {
    const char* lf = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = lf ? lf : end;
    ++lineno;
    std::string line(p, static_cast<size_t>(stop - p));
    p = lf ? lf + 1 : end;
    // A line longer than the reader takes is dropped whole, never split.
    if (line.size() > CAPS_LINE_MAX) {
      log_line_error(lineno, "line too long");
      continue;
    }
    size_t start = line.find_first_not_of(" \t\r\n");
    if (start == std::string::npos || line[start] == '#') continue;
    CAPS_ATTR* attrs = ParseCapsLine(line.c_str() + start, lineno);
    if (attrs == nullptr) continue;
    CAPS_AGENT* record = make_agent(attrs, lineno);
    if (record == nullptr) {
      FreeCapsAttrs(attrs);
      continue;
    }
    *tail = record;
    tail = &record->next;
  }
  return 0;
}

const CAPS_ATTR* MatchAgent(const char* agent) {
  if (agent == nullptr) return nullptr;
  for (const CAPS_AGENT* a = g_agents; a; a = a->next)
    if (agent_matches(a, agent)) return a->attrs;
  return nullptr;
}

const CAPS_ATTR* FindCapability(const CAPS_ATTR* list, const char* name) {
  for (const CAPS_ATTR* a = list; a; a = a->next)
    if (strcmp(a->name, name) == 0) return a;
  return nullptr;
}

int ChallengeStatus(const TC* tc) {
  if (tc->relative_url) return 401;
  // A request without a User-Agent line has no capabilities.
  if (tc->user_agent[0] == '\0') return 401;
  ConfigReadLock();
  bool proxy = FindCapability(MatchAgent(tc->user_agent), "proxyauthenticate") != nullptr;
  ConfigReadUnlock();
  return proxy ? 407 : 401;
}

}  // namespace ostrel
