// authrule.cf and scheme lists as the sequence scheme reads them: the input
// is the text of authrule.cf, a NUL, and the list of a rule answer. A dialog
// and a one-shot check run over the list. The gateway password file names
// alice, with her own list of schemes, and guess, with none; neither
// password is one the dialog gives, so every scheme refuses and the dummy
// prompt is reached. Inputs that could
// name a scheme that talks to a server are passed over, so nothing leaves
// the process: TACACS+, and S/Key, whose dialog is a TACACS+ sub-dialog at
// the central server (127.0.0.1 when none is set). Both files are read
// from memory through the library's text seam, so no input is written to a
// file and no lookup opens one. Names never resolve (a RADIUS server's
// name would otherwise wait on the machine's resolver).

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_log.h"
#include "fuzz/fuzz_offline.h"
#include "fuzz/fuzz_root.h"
#include "lib/auth/auth.h"
#include "lib/auth/auth_util.h"
#include "lib/daemon/config.h"
#include "lib/auth/gwpasswd.h"
#include "lib/daemon/log.h"
#include "platform/base/paths.h"

namespace {

bool names_network_scheme(const uint8_t* data, size_t size) {
  for (const char* word : {"tacacs", "skey"}) {
    size_t n = strlen(word);
    for (size_t i = 0; i + n <= size; i++) {
      size_t j = 0;
      while (j < n && tolower(data[i + j]) == word[j]) j++;
      if (j == n) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrel;
  ostrel_fuzz::config_root([] {
    ostrel_fuzz::kept_log("authrule_fuzz");
    ostrel_fuzz::resolve_nothing();
    static const char users[] =
        "alice:abNANd1rDfiNc:0:0:Alice:19000:1:90:7:20000:gwpasswd,cryptocard::::\n"
        "guess:abNANd1rDfiNc:1:1:Guess\n";
    cfgfile_set_text(GWPASSWD_PATH, users, sizeof users - 1);
    auth_init();
  });
  ostrel_fuzz::trim_log();
  if (size > 4096 || names_network_scheme(data, size)) return 0;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t split = input.find('\0');
  std::string rules = input.substr(0, split);
  std::string list = split == std::string::npos ? "" : input.substr(split + 1);
  list = list.c_str();
  cfgfile_set_text(AUTHRULE_CF_PATH, rules.data(), rules.size());
  if (auth_seq_load_config() != 1) abort();  // no state is live between inputs
  cfgfile_set_text(AUTHRULE_CF_PATH, nullptr, 0);  // read: the rules are kept as copies

  // The user: alice, whom the password file gives her own schemes, or
  // carol, whom it does not name.
  const char* user = size % 4 >= 2 ? "alice" : "carol";
  AUTH_STATE* st = nullptr;
  if (auth_start_sequence(list.c_str(), size % 2 ? AUTH_F_DYNAMIC : 0, &st) == 0) {
    for (const char* a : {"", user, "guess", "", "again"}) {
      char prompt[300];
      std::string answer = a;
      int r = auth_respond(prompt, sizeof prompt, answer.data(), &st);
      if (r == AUTH_OK) abort();  // no password matches: nothing may succeed
      if (r == AUTH_REFUSED) break;
    }
    char text[300];
    auth_status(text, sizeof text, &st);
    auth_get_user(text, sizeof text, &st);
    auth_end(&st);
  }
  if (auth_start_sequence(list.c_str(), 0, &st) == 0) {
    if (auth_check(user, "guess", &st) == AUTH_OK) abort();
    auth_end(&st);
  }
  return 0;
}
