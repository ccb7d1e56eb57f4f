// The line discipline of the console server over the console's input: its
// keys come from the console input records, its echo goes through the
// output path, its signals to the registered processes. A server without a
// console input has a line discipline whose keyboard never types.
#include <memory>

#include "emulation/console/zt_line.h"
#include "emulation/console/zt_server.h"
#include "platform/console/console_input.h"
#include "platform/sync/sync.h"

namespace ostrel::zantty {
namespace {

// Made once and never freed: RPC threads and the reader may run up to the
// process's exit.
KeySource* g_source = nullptr;
LineDiscipline* g_line = nullptr;

void echo(const char* text, size_t length) {
  long error = 0;
  output_write(text, static_cast<long>(length), &error);
}

}  // namespace

bool input_start(HANDLE conin) {
  if (conin && conin != INVALID_HANDLE_VALUE) {
    // The console's record reader takes the terminal's keys from here on:
    // the terminal's own interrupt key and echo are off before any client
    // is served.
    console_input_wait_handle(conin);
    g_source = new ConsoleKeySource(conin);
  } else {
    g_source = new SilentKeySource;
  }
  LineHooks hooks;
  hooks.echo = echo;
  hooks.drain = [] { output_drain(); };
  hooks.output_modes = output_set_modes;
  hooks.screen_size = output_screen_size;
  g_line = new LineDiscipline(g_source, std::move(hooks));
  return g_line->ok();
}

bool input_start_threads() { return g_line->start(deliver_signal); }

LineDiscipline& line() { return *g_line; }

}  // namespace ostrel::zantty
