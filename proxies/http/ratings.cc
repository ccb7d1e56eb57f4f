// Content ratings: the service and category tables, the labels and user
// types of the two ratings files, URL normalisation, the label lookup, the
// evaluation of a user type's expression and rating_check; and the loader
// with the grammar's actions.
//
// Each file keeps its own labels and user types; the tables in force are
// their union (labels of both files sorted together; user types of
// httprating.db first, so the first of a name wins). A load replaces only
// the part of the file it read, and a refused parse replaces nothing.
#include "proxies/http/ratings.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <utility>

#include "lib/daemon/log.h"
#include "proxies/http/http.h"
#include "proxies/http/ratings_parse.h"
#include "proxies/http/ratings_scan.h"

namespace ostrel {
namespace {

// A table of names that only grows: an index once given stays.
struct NAMES {
  std::vector<std::string> names;
  std::unordered_map<std::string, int> index;

  int find(const char* name) const {
    auto found = index.find(name);
    return found == index.end() ? -1 : found->second;
  }
  int add(const std::string& name) {
    auto found = index.find(name);
    if (found != index.end()) return found->second;
    int i = static_cast<int>(names.size());
    names.push_back(name);
    index.emplace(name, i);
    return i;
  }
  bool holds(int i) const { return i >= 0 && static_cast<size_t>(i) < names.size(); }
  const char* name(int i) const { return holds(i) ? names[static_cast<size_t>(i)].c_str() : "error!"; }
  void clear() {
    names.clear();
    index.clear();
  }
};

struct Tables {
  NAMES services;
  std::vector<unsigned> service_flags;  // by service index
  NAMES categories;
  RATING_LABEL_LIST labels[2];  // by source, in file order
  std::vector<const RATING_LABEL*> array;
  std::vector<std::unique_ptr<RATING_TYPE>> types[2];
};

Tables& tables() {
  static auto* t = new Tables;
  return *t;
}

// What one parse builds; the tables take it only when the parse succeeds.
struct PARSE {
  int source;
  int lineno = 1;
  std::string token;  // text of the token in hand
  RATING_LABEL_LIST labels;
  std::vector<std::unique_ptr<RATING_TYPE>> types;
  std::vector<std::pair<int, unsigned>> service_flags;  // in written order
};
PARSE* g_parse;

int service_add(const std::string& name) {
  Tables& t = tables();
  int index = t.services.add(name);
  t.service_flags.resize(t.services.names.size());
  return index;
}

// ---- URL forms ------------------------------------------------------------

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XY" and "%X" followed by a non-hexadecimal character (or the end)
// become their byte; an escape of value 0 stays as written.
std::string decode_escapes(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    if (path[i] == '%' && i + 1 < path.size() && hex_value(path[i + 1]) >= 0) {
      int value = hex_value(path[i + 1]);
      size_t length = 2;
      if (i + 2 < path.size() && hex_value(path[i + 2]) >= 0) {
        value = value * 16 + hex_value(path[i + 2]);
        length = 3;
      }
      if (value != 0) {
        out += static_cast<char>(value);
        i += length;
        continue;
      }
    }
    out += path[i++];
  }
  return out;
}

// Drops a '/' that follows a '/', and a ".." segment with the segment
// before it (never above the root).
std::string collapse_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    char c = path[i];
    if (c == '/' && !out.empty() && out.back() == '/') {
      ++i;
      continue;
    }
    if (c == '.' && (out.empty() || out.back() == '/') && i + 1 < path.size() && path[i + 1] == '.') {
      size_t after = i + 2;
      if (after == path.size() || path[after] == '#' || path[after] == '/' || path[after] == '?') {
        if (out.size() > 1) {
          out.pop_back();
          out.erase(out.rfind('/') + 1);
        }
        i = after < path.size() && path[after] == '/' ? after + 1 : after;
        continue;
      }
    }
    out += c;
    ++i;
  }
  return out;
}

bool all_digits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Length of the URL up to the first '/' after "://" (all of it when none).
size_t host_length(const char* url) {
  const char* scheme_end = strstr(url, "://");
  if (!scheme_end) return strlen(url);
  const char* slash = strchr(scheme_end + 3, '/');
  return slash ? static_cast<size_t>(slash - url) : strlen(url);
}

// A cybernot-style service matches on the URL in lower case throughout,
// without the port after the host, at most 1023 characters.
std::string cybernot_form(const char* url) {
  std::string s(url, strnlen(url, 1023));
  for (char& c : s) c = ascii_lower(c);
  size_t scheme_end = s.find("://");
  if (scheme_end == std::string::npos) return s;
  size_t host_end = s.find('/', scheme_end + 3);
  if (host_end == std::string::npos) host_end = s.size();
  size_t colon = s.rfind(':', host_end);
  if (colon != std::string::npos && colon > scheme_end + 2 && all_digits(s, colon + 1, host_end))
    s.erase(colon, host_end - colon);
  return s;
}

// ---- labels -------------------------------------------------------------------

// The sort keys: service, URL without case, URL byte by byte, generic first.
int label_order(const RATING_LABEL* a, const RATING_LABEL* b) {
  if (a->service != b->service) return a->service < b->service ? -1 : 1;
  int c = strcasecmp(a->url.c_str(), b->url.c_str());
  if (c != 0) return c;
  c = strcmp(a->url.c_str(), b->url.c_str());
  if (c != 0) return c;
  int ga = (a->flags & RATING_GENERIC) ? 0 : 1;
  int gb = (b->flags & RATING_GENERIC) ? 0 : 1;
  return ga - gb;
}

// The binary search's comparison of a label with the URL. A label whose URL
// begins with the whole URL compares equal; otherwise the order is the
// sort's, so that every label that is a prefix of the URL lies at or below
// the index found (a plain byte comparison disagrees with the sort when a
// path holds capitals, and the search could stop below such a label).
int search_order(const RATING_LABEL* label, int service, const char* url, size_t url_length) {
  if (label->service != service) return label->service < service ? -1 : 1;
  if (label->url.size() >= url_length && memcmp(label->url.data(), url, url_length) == 0) return 0;
  int c = strcasecmp(label->url.c_str(), url);
  return c != 0 ? c : strcmp(label->url.c_str(), url);
}

// Rebuilds the label array from both files' labels; warns about twins
// that involve the file just loaded.
void rebuild_array(int loaded) {
  Tables& t = tables();
  t.array.clear();
  for (const auto& list : t.labels)
    for (const auto& label : list) t.array.push_back(label.get());
  std::stable_sort(t.array.begin(), t.array.end(),
                   [](const RATING_LABEL* a, const RATING_LABEL* b) { return label_order(a, b) < 0; });
  for (size_t i = 1; i < t.array.size(); ++i) {
    const RATING_LABEL* a = t.array[i - 1];
    const RATING_LABEL* b = t.array[i];
    if (label_order(a, b) != 0 || (a->source != loaded && b->source != loaded)) continue;
    char url[1100], service[1100];
    strnsafe(url, a->url.c_str(), sizeof url, std::min<size_t>(a->url.size(), 256));
    const char* name = rating_service_name(a->service);
    strnsafe(service, name, sizeof service, std::min<size_t>(strlen(name), 256));
    log_numbered("301 Internal warning: two labels exist for url '%s' by service '%s'", url, service);
  }
}

const RATING_ITEM* item_of(const RATING_LABEL* label, int category) {
  for (const RATING_ITEM& item : label->items)
    if (item.category == category) return &item;
  return nullptr;
}

const RATING_EXPR* first_child(const RATING_EXPR* e) { return e->children.empty() ? nullptr : e->children[0].get(); }

bool eval_category(const RATING_EXPR* e, const RATING_LABEL* label) {
  if (!e) return false;
  switch (e->kind) {
    case RATING_NOT:
      return !eval_category(first_child(e), label);
    case RATING_AND:
      for (const auto& c : e->children)
        if (!eval_category(c.get(), label)) return false;
      return true;
    case RATING_OR:
      for (const auto& c : e->children)
        if (eval_category(c.get(), label)) return true;
      return false;
    case RATING_CATEGORY: {
      const RATING_ITEM* item = item_of(label, e->category);
      return item && rating_in_range(*item, e->low, e->high);
    }
    case RATING_CATEGORY_OPTIONAL: {
      const RATING_ITEM* item = item_of(label, e->category);
      return !item || rating_in_range(*item, e->low, e->high);
    }
    default:
      return false;
  }
}

void append_text(std::string* out, const char* format, double value) {
  char number[64];
  snprintf(number, sizeof number, format, value);
  *out += number;
}

}  // namespace

// ---- tables ------------------------------------------------------------------

int rating_service_index(const char* name) { return tables().services.find(name); }

const char* rating_service_name(int index) { return tables().services.name(index); }

unsigned rating_service_flags(int index) {
  const Tables& t = tables();
  return t.services.holds(index) ? t.service_flags[static_cast<size_t>(index)] : 0;
}

int rating_category_index(const char* name) { return tables().categories.find(name); }

const char* rating_category_name(int index) { return tables().categories.name(index); }

int rating_category_add(const char* name) { return tables().categories.add(name); }

const std::vector<const RATING_LABEL*>& rating_labels() { return tables().array; }

std::vector<const RATING_TYPE*> rating_types() {
  std::vector<const RATING_TYPE*> out;
  for (const auto& list : tables().types)
    for (const auto& type : list) out.push_back(type.get());
  return out;
}

const RATING_TYPE* rating_find_type(const char* name) {
  for (const auto& list : tables().types)
    for (const auto& type : list)
      if (strcasecmp(type->name.c_str(), name) == 0) return type.get();
  return nullptr;
}

// ---- algorithms ----------------------------------------------------------------

void rating_normalize(std::string* url) {
  std::string& s = *url;
  int slashes = 0;
  size_t colon = std::string::npos;
  size_t path = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '/') {
      if (++slashes == 3) {
        path = i;
        break;
      }
      colon = std::string::npos;
    } else if (s[i] == ':') {
      colon = i;
    } else {
      s[i] = ascii_lower(s[i]);
    }
  }
  if (path == std::string::npos && slashes == 2) {
    s += '/';
    path = s.size() - 1;
  }
  if (path == std::string::npos) return;
  s = s.substr(0, path) + collapse_path(decode_escapes(s.substr(path)));
  if (colon == std::string::npos || !all_digits(s, colon + 1, path)) return;
  long port = path - colon - 1 > 6 ? -1 : strtol(s.c_str() + colon + 1, nullptr, 10);
  bool drop = (port == 21 && s.compare(0, 3, "ftp") == 0) || (port == 70 && s.compare(0, 6, "gopher") == 0) ||
              (port == 80 && s.compare(0, 4, "http") == 0);
  if (drop) s.erase(colon, path - colon);
}

const RATING_LABEL* rating_find_label(const char* url_in, int service) {
  const std::vector<const RATING_LABEL*>& a = tables().array;
  if (a.empty()) return nullptr;
  bool cybernot = (rating_service_flags(service) & RATING_CYBERNOT) != 0;
  std::string lowered;
  const char* url = url_in;
  if (cybernot) {
    lowered = cybernot_form(url_in);
    url = lowered.c_str();
  }
  size_t url_length = strlen(url);
  size_t low = 0, high = a.size();
  while (high - low > 1) {
    size_t middle = low + (high - low) / 2;
    if (search_order(a[middle], service, url, url_length) > 0) high = middle;
    else low = middle;
  }
  if (a[low]->service != service) return nullptr;
  size_t host = host_length(url);
  const RATING_LABEL* fallback = nullptr;
  for (size_t i = low + 1; i-- > 0;) {
    const RATING_LABEL* label = a[i];
    if (label->service != service) break;
    const std::string& lu = label->url;
    if (lu.size() <= url_length && memcmp(lu.data(), url, lu.size()) == 0) {
      if (cybernot) return label;
      char next = url[lu.size()];
      if (next == '\0' || next == '#' || next == ';' || next == '?') return label;
      // A generic label covers the pages below it; one that ends in '/'
      // has its boundary already.
      bool below = next == '/' || (!lu.empty() && lu.back() == '/');
      if (below && (label->flags & RATING_GENERIC)) return label;
    } else if (url_length < lu.size() && memcmp(lu.data(), url, url_length) == 0 && lu[url_length] == '.' &&
               lu.find('/', url_length + 1) == std::string::npos) {
      fallback = label;
    }
    if (lu.size() < host || memcmp(lu.data(), url, host) != 0) break;
  }
  return fallback;
}

bool rating_in_range(const RATING_ITEM& item, float low, float high) {
  if (item.form == RATING_SINGLE) return low <= item.value && item.value <= high;
  for (const RATING_PAIR& p : item.pairs)
    if (!(low <= p.low && p.high <= high)) return false;
  return true;
}

bool rating_eval(const RATING_EXPR* e, const char* url, const RATING_LABEL** deciding) {
  if (!e) return false;
  switch (e->kind) {
    case RATING_NOT:
      return !rating_eval(first_child(e), url, deciding);
    case RATING_AND:
      for (const auto& c : e->children)
        if (!rating_eval(c.get(), url, deciding)) return false;
      return true;
    case RATING_OR:
      for (const auto& c : e->children)
        if (rating_eval(c.get(), url, deciding)) return true;
      return false;
    case RATING_SERVICE:
    case RATING_SERVICE_OPTIONAL:
    case RATING_SERVICE_DEFINED: {
      int service = rating_service_index(e->service.c_str());
      if (service < 0) return e->kind == RATING_SERVICE_OPTIONAL;
      const RATING_LABEL* label = rating_find_label(url, service);
      if (!label) return e->kind != RATING_SERVICE;
      *deciding = label;
      for (const auto& c : e->children)
        if (!eval_category(c.get(), label)) return false;
      return true;
    }
    default:
      return false;
  }
}

void rating_reason(const RATING_LABEL* label, char* out, size_t size) {
  if (size == 0) return;
  std::string text;
  for (const RATING_ITEM& item : label->items) {
    if (!text.empty()) text += ' ';
    text += rating_category_name(item.category);
    text += ' ';
    if (item.form == RATING_SINGLE) {
      append_text(&text, "%g", item.value);
      continue;
    }
    text += '(';
    for (size_t i = 0; i < item.pairs.size(); ++i) {
      if (i) text += ' ';
      append_text(&text, "%g", item.pairs[i].low);
      if (item.pairs[i].high != item.pairs[i].low) append_text(&text, ":%g", item.pairs[i].high);
    }
    text += ')';
    if (text.size() >= size) break;
  }
  snprintf(out, size, "%s", text.c_str());
}

int rating_check(const char* url, const char* user_type, char* reason) {
  if (reason) reason[0] = '\0';
  const RATING_TYPE* type = user_type ? rating_find_type(user_type) : nullptr;
  if (!type || !type->expr) return -1;
  // The URL as a check sees it: at most 1022 characters, normalised.
  std::string checked(url ? url : "", url ? strnlen(url, 1022) : 0);
  rating_normalize(&checked);
  const RATING_LABEL* deciding = nullptr;
  if (rating_eval(type->expr.get(), checked.c_str(), &deciding)) return 0;
  if (deciding && reason) rating_reason(deciding, reason, RATING_REASON_SIZE);
  return 1;
}

// ---- loader ----------------------------------------------------------------------

int rating_load(int source, const char* data, size_t length) {
  if (source != RATING_DB && source != RATING_TAG) return 1;
  PARSE parse;
  parse.source = source;
  g_parse = &parse;
  rating_scan_begin(data, length);
  int result = rating_run_parser();
  rating_scan_end();
  g_parse = nullptr;
  if (result != 0) return 1;
  Tables& t = tables();
  for (const auto& [service, flags] : parse.service_flags)
    t.service_flags[static_cast<size_t>(service)] = flags;
  if (!parse.labels.empty()) {
    t.labels[source] = std::move(parse.labels);
    rebuild_array(source);
  }
  if (!parse.types.empty()) t.types[source] = std::move(parse.types);
  return 0;
}

void rating_reset() {
  Tables& t = tables();
  t.array.clear();
  for (auto& list : t.labels) list.clear();
  for (auto& list : t.types) list.clear();
  t.services.clear();
  t.service_flags.clear();
  t.categories.clear();
}

// ---- the grammar's actions ---------------------------------------------------

namespace ratings_internal {

void append_labels(RATING_LABEL_LIST* to, RATING_LABEL_LIST* from) {
  std::unique_ptr<RATING_LABEL_LIST> owner(from);
  for (auto& label : *from) to->push_back(std::move(label));
}

void reverse(RATING_LABEL_LIST* list) { std::reverse(list->begin(), list->end()); }

RATING_LABEL* make_label(RATING_OPTIONS* options, RATING_ITEM_LIST* ratings) {
  std::unique_ptr<RATING_OPTIONS> o(options);
  std::unique_ptr<RATING_ITEM_LIST> items(ratings);
  // Lookup and order need a URL: a label without one makes no label.
  if (!o->has_url) return nullptr;
  auto* label = new RATING_LABEL;
  label->url = std::move(o->url);
  label->flags = o->generic ? RATING_GENERIC : 0;
  label->service = -1;
  label->items.assign(std::make_move_iterator(items->rbegin()), std::make_move_iterator(items->rend()));
  label->source = g_parse->source;
  return label;
}

RATING_ITEM* single_item(int category, double value) {
  return new RATING_ITEM{category, RATING_SINGLE, static_cast<float>(value), {}};
}

RATING_ITEM* list_item(int category, RATING_PAIR_LIST* pairs) {
  std::unique_ptr<RATING_PAIR_LIST> owner(pairs);
  if (pairs->size() == 1 && (*pairs)[0].low == (*pairs)[0].high)
    return new RATING_ITEM{category, RATING_SINGLE, (*pairs)[0].low, {}};
  return new RATING_ITEM{category, RATING_LIST, 0, std::vector<RATING_PAIR>(pairs->rbegin(), pairs->rend())};
}

void add_servicepart(std::string* url, int cybernot, RATING_LABEL_LIST* labels) {
  std::unique_ptr<std::string> u(url);
  std::unique_ptr<RATING_LABEL_LIST> owner(labels);
  int service = service_add(*u);
  g_parse->service_flags.emplace_back(service, cybernot ? RATING_CYBERNOT : 0u);
  for (auto& label : *labels) {
    label->service = service;
    g_parse->labels.push_back(std::move(label));
  }
}

void no_ratings() { fputs("NORATINGS\n", stderr); }

void add_type(std::string* name, RATING_EXPR* expr) {
  std::unique_ptr<std::string> n(name);
  auto type = std::make_unique<RATING_TYPE>();
  type->name = std::move(*n);
  type->expr.reset(expr);
  g_parse->types.push_back(std::move(type));
}

namespace {
RATING_EXPR* node(int kind, RATING_EXPR_LIST* children) {
  std::unique_ptr<RATING_EXPR_LIST> owner(children);
  auto* e = new RATING_EXPR;
  e->kind = kind;
  if (children)
    e->children.assign(std::make_move_iterator(children->rbegin()), std::make_move_iterator(children->rend()));
  return e;
}
}  // namespace

RATING_EXPR* service_test(std::string* service, int modifier, RATING_EXPR_LIST* children) {
  std::unique_ptr<std::string> s(service);
  static const int kinds[] = {RATING_SERVICE, RATING_SERVICE_OPTIONAL, RATING_SERVICE_DEFINED};
  RATING_EXPR* e = node(kinds[modifier], children);
  e->service = std::move(*s);
  return e;
}

RATING_EXPR* logic_node(int kind, RATING_EXPR_LIST* children) { return node(kind, children); }

RATING_EXPR* not_node(RATING_EXPR* child) {
  RATING_EXPR* e = node(RATING_NOT, nullptr);
  e->children.emplace_back(child);
  return e;
}

RATING_EXPR* category_test(int category, int modifier, RATING_PAIR range) {
  RATING_EXPR* e = node(modifier ? RATING_CATEGORY_OPTIONAL : RATING_CATEGORY, nullptr);
  e->category = category;
  e->low = range.low;
  e->high = range.high;
  return e;
}

RATING_PAIR bounds_range(RATING_BOUND low, RATING_BOUND high) {
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  return RATING_PAIR{low.given ? static_cast<float>(low.value) : -kInfinity,
                     high.given ? static_cast<float>(high.value) : kInfinity};
}

void report_parse_error(const char* what) {
  const std::string& token = g_parse->token;
  char safe[1100];
  strnsafe(safe, token.c_str(), sizeof safe, std::min<size_t>(token.size(), 256));
  HttpConfigProblem(g_parse->lineno, "309 Warning in config file (line %d: %s trying to match '%s')", g_parse->lineno,
                    what, safe);
}

}  // namespace ratings_internal
}  // namespace ostrel

// ---- between the scanner and the parser ----------------------------------------

std::string* rating_keep(const char* text, size_t length) { return new std::string(text, strnlen(text, length)); }

double rating_number(const char* text) { return strtod(text, nullptr); }

void rating_scan_text(const char* text, size_t length) {
  if (ostrel::g_parse) ostrel::g_parse->token.assign(text, length);
}

void rating_scan_newline() {
  if (ostrel::g_parse) ++ostrel::g_parse->lineno;
}
