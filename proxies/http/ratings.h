// Content ratings of the HTTP proxy: the label database (which values a
// page has on which categories of a rating service), the user types (an
// expression over the labels that a page must satisfy), the check of a URL
// for a user type, and the loader of the two ratings files.
//
// All tables are process-wide. Workers read them inside ConfigReadLock; the
// loader runs from the file check with the configuration lock held and no
// reader inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel {

// ---- the check ------------------------------------------------------------

// Size of the reason buffer that rating_check fills.
constexpr size_t RATING_REASON_SIZE = 1024;

// Judges the page at url for the user type of that name (without case):
// 0 passes, 1 refused, -1 no such user type (or one without an
// expression). reason (RATING_REASON_SIZE bytes) receives the ratings of
// the label that decided a refusal, else an empty text. Call it inside
// ConfigReadLock.
int rating_check(const char* url, const char* user_type, char* reason);

// ---- records ----------------------------------------------------------------

enum : int { RATING_SINGLE = 1, RATING_LIST = 2 };
constexpr unsigned RATING_GENERIC = 1;   // label flag
constexpr unsigned RATING_CYBERNOT = 1;  // service flag

struct RATING_PAIR {
  float low;
  float high;
};

struct RATING_ITEM {
  int category;
  int form;                        // RATING_SINGLE or RATING_LIST
  float value;                     // RATING_SINGLE
  std::vector<RATING_PAIR> pairs;  // RATING_LIST, in written order
};

struct RATING_LABEL {
  std::string url;  // normalised
  unsigned flags;   // RATING_GENERIC
  int service;
  std::vector<RATING_ITEM> items;
  int source;  // the file that holds it (RATING_DB or RATING_TAG)
};

// Expression kinds.
enum : int {
  RATING_NOT = 0,
  RATING_AND = 1,
  RATING_OR = 2,
  RATING_SERVICE = 3,           // the page has a label of the service, and its tests hold
  RATING_CATEGORY = 4,          // the label rates the category within the range
  RATING_SERVICE_OPTIONAL = 5,  // unknown service or no label pass; else the tests
  RATING_CATEGORY_OPTIONAL = 6, // the label does not rate the category, or within the range
  RATING_SERVICE_DEFINED = 7,   // unknown service fails; no label passes; else the tests
};

struct RATING_EXPR {
  int kind;
  std::vector<std::unique_ptr<RATING_EXPR>> children;
  std::string service;  // service tests: the service's normalised URL
  int category = -1;    // category tests
  float low = 0;
  float high = 0;
};

struct RATING_TYPE {
  std::string name;
  std::unique_ptr<RATING_EXPR> expr;
};

// ---- tables -------------------------------------------------------------------

// Services and categories: an index once given stays for the process's
// life. Lookups compare exactly; an index outside the table reads "error!".
int rating_service_index(const char* name);  // -1 when unknown
const char* rating_service_name(int index);
unsigned rating_service_flags(int index);
int rating_category_index(const char* name);  // -1 when unknown
const char* rating_category_name(int index);
// Index of a category, appended when new.
int rating_category_add(const char* name);

// The label array in force (both files' labels, sorted).
const std::vector<const RATING_LABEL*>& rating_labels();
// The user types in force: those of httprating.db, then httprating.tag.
std::vector<const RATING_TYPE*> rating_types();
// First user type of that name, without case; null when none.
const RATING_TYPE* rating_find_type(const char* name);

// ---- algorithms ---------------------------------------------------------------

// Normalises a URL in place: scheme and host in lower case, a root path
// for a bare host, escapes decoded, "//" and ".." taken out of the path,
// and the scheme's default port dropped.
void rating_normalize(std::string* url);
// The label of the service for a normalised URL; null when none.
const RATING_LABEL* rating_find_label(const char* url, int service);
// Whether an item lies within [low, high].
bool rating_in_range(const RATING_ITEM& item, float low, float high);
// Evaluates a page-level expression for a normalised URL; *deciding gets
// the label that the last service test consulted (left as it is when none).
bool rating_eval(const RATING_EXPR* expr, const char* url, const RATING_LABEL** deciding);
// The ratings of a label as text ("n 3 s (0:2 4)"), cut to size.
void rating_reason(const RATING_LABEL* label, char* out, size_t size);

// ---- loader -------------------------------------------------------------------

enum : int { RATING_DB = 0, RATING_TAG = 1 };

// Parses one ratings file's text. 0 when accepted: its labels (when it held
// any) and its user types (when it held any) replace what that file gave
// before. 1 when the parse gave up: nothing is replaced. Call it with the
// configuration lock held and no reader inside.
int rating_load(int source, const char* data, size_t length);

// Empties every table, the services and categories too (start-up and
// tests).
void rating_reset();

}  // namespace ostrel
