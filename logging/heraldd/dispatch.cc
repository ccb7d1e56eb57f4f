// Dispatch through notify.cf.
#include "logging/heraldd/dispatch.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/daemon/config.h"
#include "lib/daemon/log.h"
#include "lib/daemon/sysio.h"
#include "lib/timespec/timespec.h"
#include "logging/heraldd/transports.h"

namespace ostrel {

namespace {

const HERALD_TRANSPORT kBuiltin[] = {
    {"snmp1", herald_snmp1}, {"snmp2", herald_fail},   {"mail", herald_mail}, {"page", herald_page},
    {"audio", herald_audio}, {"client", herald_client}, {"fax", herald_fail},
};

const HERALD_TRANSPORT* g_table = kBuiltin;
size_t g_count = sizeof kBuiltin / sizeof kBuiltin[0];
bool g_startup = false;
int g_mask = HERALD_ALL_PRIORITIES;
FILECHANGE g_change{};

// Where a time-range syntax error was found, for message 415.
int g_lineno = 0;
const char* g_timespec = "";

void timespec_syntax(const char*) {
  log_numbered("415 heraldd %d: syntax error in date/time string: %s", g_lineno, g_timespec);
}

const HERALD_TRANSPORT* find(const std::string& name) {
  for (size_t i = 0; i < g_count; ++i)
    if (name == g_table[i].name) return &g_table[i];
  return nullptr;
}

}  // namespace

const HERALD_TRANSPORT* herald_builtin_transports(size_t* count) {
  *count = sizeof kBuiltin / sizeof kBuiltin[0];
  return kBuiltin;
}

void herald_set_transports(const HERALD_TRANSPORT* table, size_t count) {
  g_table = table != nullptr ? table : kBuiltin;
  g_count = table != nullptr ? count : sizeof kBuiltin / sizeof kBuiltin[0];
}

void herald_set_startup_mode(bool on) { g_startup = on; }

void herald_dispatch_reset() {
  g_mask = HERALD_ALL_PRIORITIES;
  g_change = FILECHANGE{};
}

int herald_schedule_mask() { return g_mask; }

int herald_dispatch(const char* path, int priority, const char* message) {
  if (file_changed(path, &g_change, 30)) g_mask = HERALD_ALL_PRIORITIES;
  if (priority < 0 || priority >= HERALD_PRIORITIES || (g_mask & (1 << priority)) == 0) return 0;
  FILE* file = fopen(sys_path(path).c_str(), "r");
  if (file == nullptr) {
    log_numbered("411 unable to open notify schedule (%s)", path);
    return -1;
  }
  // The schedule names programs that run as this daemon and where alerts
  // go: one that another user can change is not followed.
  if (!cfgfile_guarded(fileno(file), path)) {
    fclose(file);
    return -1;
  }
  timespec_set_syntax_error_hook(timespec_syntax);
  const char* name = herald_priority_name(priority);
  int mask = 0;
  int applied = 0;
  std::string text;
  NOTIFY_LINE line;
  g_lineno = 0;
  bool stopped = false;  // an unknown transport ends the dispatch, not the mask
  while (notify_read_line(file, &text)) {
    ++g_lineno;
    if (!notify_parse_line(text.c_str(), &line)) continue;
    mask |= line.priorities;
    if (stopped) continue;
    bool applies = g_startup;
    if (!applies && (line.priorities & (1 << priority)) != 0) {
      g_timespec = line.timespec.c_str();
      // A range that cannot be evaluated holds, as an empty one does.
      applies = line.timespec.empty() || check_timespec(line.timespec.c_str()) != 0;
    }
    if (!applies) continue;
    ++applied;
    if (g_startup) {
      const HERALD_TRANSPORT* snmp = line.transport == "snmp1" ? find("snmp1") : nullptr;
      if (snmp != nullptr) snmp->send(line, name, message);
      continue;
    }
    const HERALD_TRANSPORT* transport = find(line.transport);
    if (transport == nullptr) {
      log_numbered("412 unrecognized transport in %s (%s)", path, line.transport.c_str());
      stopped = true;
      continue;
    }
    if (!transport->send(line, name, message)) {
      const char* recipient = line.recipient.empty() ? "0" : line.recipient.c_str();
      const char* argument = line.args[0].empty() || line.transport == "mail" ? "0" : line.args[0].c_str();
      log_numbered("606 failed to notify: transport=%s, priority=%s, (%s,%s)", line.transport.c_str(), name,
                   recipient, argument);
    }
  }
  fclose(file);
  g_timespec = "";
  g_mask = mask;
  if (applied == 0) syslog(LOG_DEBUG, "no one to alert, message=%s", message);
  return applied;
}

}  // namespace ostrel
