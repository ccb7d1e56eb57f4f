// The rules grammar's actions (gwfile.cc), called from the generated parser.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "wardhub/rules.h"

namespace ostrel {
namespace gwfile_internal {

using LOCCHAIN = std::vector<gwloc*>;
using NAMELIST = std::vector<const char*>;

struct DESTINATION_PART {
  gwdst* destination;
};

// What one rule line has built so far; everything here belongs to the parse
// until the line's rules take it.
struct LINE {
  const char* system = nullptr;
  bool thresholds_given = false;
  gwthr* thresholds = nullptr;  // the list being built, or the closed list
  gwthr** thresholds_tail = nullptr;
  int cursor = 0;               // default threshold in use (0..5)
  std::vector<LOCCHAIN*> sources;
  std::vector<gwdst*> destinations;  // newest first
  int deny = 0;
  bool explicit_id = false;
  long long id = 0;
};

LINE& line();
void end_of_line();
void drop_line();
void make_rules();

void default_threshold(long long tries);
void add_threshold(long long tries, long long period);
void close_thresholds();
long long period_unit(const char* word);
long long saturate(long long value);

uint32_t dotted_value(std::initializer_list<long long> parts);
uint32_t bits_mask(long long bits);
uint32_t hex_mask(const char* text);
LOCCHAIN* word_location(const char* word);
LOCCHAIN* short_location(uint32_t value);
LOCCHAIN* quad_location(uint32_t value);
LOCCHAIN* masked_location(uint32_t value, uint32_t mask, bool quad);
LOCCHAIN* domain_location(const char* word);
LOCCHAIN* set_interface(LOCCHAIN* chain, uint32_t interface);
LOCCHAIN* set_ether(LOCCHAIN* chain, const char* ether, bool at_sign);
void add_destination(LOCCHAIN* chain, const char* timespec, gwlim* limits);

NAMELIST* new_namelist();
bool limit_word(const char* word);
bool limit_clause(const char* keyword, NAMELIST* names, bool negated);
gwlim* close_limits();

void report_syntax_error(const char* const* expected, int count);
void generator_error(const char* message);

}  // namespace gwfile_internal
}  // namespace ostrel

int gwfile_run_parser();
