// The UNIX-form environment inside the runtime (zan_env.cc): its build at
// attach and what the spawn engine and start-up ask of it.
#pragma once

#include <string>

namespace ostrel::zan {

// The command interpreter of system() and popen(), "/bin/sh" of the current
// drive; COMSPEC names it where the environment has none.
constexpr const char* kZanShell = "/bin/sh";

// Builds the array from the process environment, converting the chosen
// variables, and sets the temporary directories and COMSPEC; false on
// failure. A fork
// child keeps the conversion lists it has.
bool ZanBuildEnvironment(bool fork_child);
// Reads ZAN_ENV_CONVERT and ZAN_ENV_LITERAL; false when ZAN_ENV_LITERAL
// names nothing or memory ran out.
bool ZanReadEnvironmentLists();
// Where the program keeps its environ (from the start record); it follows
// the array from here on.
void ZanSetEnvironmentLocation(char*** location);
// An array entry NAME=value as a native child reads it (a converted
// variable's paths as host paths); false when it passes as it is.
bool ZanEnvironmentValueToHost(const char* entry, std::string* out);

}  // namespace ostrel::zan

extern "C" {
char* zan_getenv(const char* name);
int zan_putenv(const char* string);
int zan_setenv(const char* name, const char* value, int overwrite);
int zan_unsetenv(const char* name);
char* ZanWIN32getenv(const char* name);
char* Zanigetenv(const char* name);
}
