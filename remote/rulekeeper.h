// rulekeeper, the configuration server of a unit: the rule text that it
// hands to the control daemon on the rules port, the load of that text
// (from gateway.cf, or from the managing unit), and the push of the
// configuration to the managed units listed in fledgels.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace ostrel {

constexpr int RULES_PORT = 414;
constexpr const char* RK_GATEWAY_CF = "/Velmor/Ostrel/sg/gateway.cf";
constexpr const char* RK_GATEWAY_SIG = "/Velmor/Ostrel/sg/gateway.sig";
constexpr const char* RK_BACKUP_DIR = "/Velmor/Ostrel/sg/old";
constexpr const char* RK_BROOL = "/Velmor/Ostrel/sg/ostrel.brool";
constexpr const char* RK_NOMAD_ADDR = "/Velmor/Ostrel/sg/nomad.addr";

// ---- the rule text ----------------------------------------------------------

// One piece of the text, in file order.
struct RULE_CHUNK {
  RULE_CHUNK* next;
  uint16_t length;
  char* text;
};

struct RULE_TEXT {
  RULE_CHUNK* first = nullptr;
  RULE_CHUNK* last = nullptr;
};

// Appends a copy of length bytes (at most 65535); false when no memory.
bool rules_append(RULE_TEXT* text, const char* data, size_t length);
void rules_free(RULE_TEXT* text);
// The whole text as one string (tests, and the writer's bookkeeping).
size_t rules_size(const RULE_TEXT& text);

// Reads gateway.cf (system path) into text: the empty file gives "deny\n".
// 0, or -1 after its message (402, 403, 701).
int rules_read_file(const char* path, RULE_TEXT* text);

// Loads a fresh text into out (which must be empty): restore of an
// interrupted push, signature check, gateway.cf, else the managing unit
// (over stream when it is not -1). 0, or -1 after the messages (out is
// then empty again).
int load_rules(RULE_TEXT* out, int stream);

// Copies the backups of an interrupted push back (when old/gateway.sig is
// there) and empties the backup directory.
void restore_backups();

// ---- the signature ----------------------------------------------------------

// The MD5 of a file as the line reader delivers it (CR LF counts as LF,
// each piece up to its first NUL), in 32 uppercase hexadecimal digits.
// false when the file cannot be opened.
bool config_signature(const char* linux_path, char digest[33]);
bool config_signature_stream(FILE* f, char digest[33]);
// True when the first line of gateway.sig is exactly the digest.
bool signature_line_matches(const char* line, const char* digest);
// The same over a gateway.sig stream (its first line, line reader as
// above); false also for an empty stream.
bool signature_stream_matches(FILE* f, const char* digest);
// 1 when the signature check passes (always on a unit without
// ostrel.brool), 0 otherwise.
int check_signature();

// ---- the managing unit -------------------------------------------------------

// The first word (at most 65 characters) of an ostrel.brool stream; false
// when none could be read.
bool brool_first_word(FILE* f, char name[66]);
// The managing unit's address (network order) from ostrel.brool; 0 when
// the file is missing or the name does not resolve (with its message).
uint32_t managing_unit_address(bool log);
// The connection to the managing unit's rules port; -1 after the message.
// phrase (GETPASS_KEY_SIZE bytes) receives its pass phrase.
int connect_managing_unit(char* phrase, size_t size);

// ---- managed units ----------------------------------------------------------

// The unit name of one fledgels line (the line as the reader gave it):
// true with the name, false for a line that names no unit.
bool fledgels_unit_name(const char* line, char name[257]);
// The next unit name of a fledgels stream (lines of at most 511
// characters; the rest of a longer line is skipped); false at its end.
bool fledgels_next_unit(FILE* f, char name[257]);

// The push types.
constexpr int PUSH_CONNECTED = 0;
constexpr int PUSH_FULL = 1;
constexpr int PUSH_CHANGED = 2;
constexpr int PUSH_MOBILE = 3;

// Exit statuses of a push that failed: repeated after 60 seconds, or after
// 900 (the unit's remote-management server could not be had).
constexpr int PUSH_REPEAT = 255;
constexpr int PUSH_REPEAT_LATE = 254;
// Seconds between the starts of two pushes to a unit that a request of the
// control daemon repeats (at most four a minute: the unit refuses a peer
// after five wrong answers within one).
constexpr unsigned PUSH_RETRY_SPACING = 15;

// One entry of the push list.
struct PUSH_ENTRY {
  PUSH_ENTRY* next;
  pid_t pid;     // running push; 0 ended; -1 failed, to be repeated
  int type;
  time_t since;  // out of date since (0: up to date)
  char unit[257];
  long long started;   // monotonic milliseconds of the last start
  long long retry_at;  // a failed push is repeated from then on
  pid_t previous;      // a killed push the next one waits for, or 0
  int running;         // the type of the push under way
  // Connections of the unit that came while a full push to it was under
  // way: closed when it ends, as its own connection is.
  std::vector<int> held;
};

// Connections of one unit held at once; a further one is closed at once.
constexpr size_t PUSH_HELD_MAX = 16;

PUSH_ENTRY* push_list();
// What the files of the signed set are now (name, inode, size, times), to
// tell whether any changed since an earlier look.
std::string signed_set_state();
void push_all_units(int type);
// A managed unit connected to the rules port (the connection is s).
void unit_connected(int s, uint32_t peer);
// Starts the push; what the entry stores (child's id, or 0 / -1 when it
// ran here).
// previous: a killed push whose end the new one waits for (0: none).
pid_t push_unit(const char* unit, int connection, int type, time_t since, pid_t previous);
// Drops ended entries and repeats failed ones whose time has come.
void walk_push_list();
// Milliseconds until the first repeat of a failed push is due (0: now),
// -1 when none waits.
long long push_retry_wait_ms();
// Repeats now every failed push whose last start is PUSH_RETRY_SPACING
// seconds past: a request of the control daemon (a reload) asks for it.
void retry_failed_pushes();

// The SIGCHLD handler (records only) and the main-loop half that applies
// and logs what it recorded; the pipe descriptor to wait on.
void install_push_reaper();
int push_reaper_fd();
void push_reaper_drain();

// ---- the program -----------------------------------------------------------

int poke_wardhub();
int poke_421(char letter);

// Test seams (environment): OSTREL_RK_SECOND_MS, the length of one second
// of the push's sleeps; OSTREL_RK_WINDOW, the window of changed files in
// seconds (360).
unsigned rk_sleep_ms(unsigned seconds);
int rk_window_seconds();
void rk_sleep(unsigned seconds);

// The host watchdog's parts, run from the main loop when set: the host
// check once at start, the scan every period, and the reading of
// scavel.runtime (period in seconds, disabled flag) when it changed.
struct RK_WATCHDOG_HOOKS {
  void (*host_check)() = nullptr;
  void (*scan)() = nullptr;
  void (*read_runtime)(int* period, bool* disabled) = nullptr;
};
void rk_set_watchdog_hooks(const RK_WATCHDOG_HOOKS& hooks);

int rulekeeper_main(int argc, char** argv);

}  // namespace ostrel
