// The session the rmrecord target reads with, shared with the program that
// makes its encrypted seeds (fuzz/rmrecord_seeds.cc): both key from the same
// pass phrase and expect the same challenge, so a seed made by the real
// encoder decrypts to a record the checker accepts.
#pragma once

#include <cstring>

#include "remote/record.h"

namespace ostrel_fuzz {

inline constexpr char RM_FUZZ_CHALLENGE[ostrel::RM_CHALLENGE] = {' ', ' ', '4', '2'};

// Both directions keyed from the fuzzing pass phrase.
inline void rm_fuzz_keys(ostrel::RM_SESSION* session) {
  char phrase[65] = "fuzz pass phrase";
  ostrel::rm_session_clear(session);
  ostrel::rm_session_keys(session, phrase, sizeof phrase);
}

}  // namespace ostrel_fuzz
