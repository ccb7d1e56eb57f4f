// The output path of the console server's procedures: the output buffer
// and the interpreter over the console's screen buffer. A server without a
// console (its terminal gone, or started without one) draws on a screen
// buffer of its own that nobody sees.
#include <memory>

#include "emulation/console/zt_interp.h"
#include "emulation/console/zt_output.h"
#include "emulation/console/zt_screen.h"
#include "emulation/console/zt_server.h"

namespace ostrel::zantty {
namespace {

std::unique_ptr<ConsoleScreen> g_screen;
std::unique_ptr<OutputInterpreter> g_interpreter;
std::unique_ptr<OutputBuffer> g_buffer;

}  // namespace

bool output_start(HANDLE conout) {
  g_screen = conout ? console_screen_of(conout) : nullptr;
  if (!g_screen) g_screen = std::make_unique<FakeConsoleScreen>();
  g_interpreter = std::make_unique<OutputInterpreter>(g_screen.get(), OutputInterpreter::verbose_from_environment());
  g_interpreter->start();
  g_buffer = std::make_unique<OutputBuffer>(g_interpreter.get());
  return g_buffer->ok();
}

long output_write(const char* data, long length, long* error) { return g_buffer->console_write(data, length, error); }

long output_drain() { return g_buffer->console_drain(); }

void output_flush() { g_buffer->flush(); }

void output_set_modes(uint32_t oflag) { g_buffer->set_output_modes(oflag); }

HANDLE output_drained_event() { return g_buffer->drained_event(); }

bool output_screen_size(uint16_t* rows, uint16_t* columns) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  bool ok = false;
  g_buffer->with_console([&] { ok = g_screen->GetConsoleScreenBufferInfo(&info); });
  if (!ok) return false;
  *rows = static_cast<uint16_t>(info.dwSize.Y);
  *columns = static_cast<uint16_t>(info.dwSize.X);
  return true;
}

bool output_start_flusher() { return g_buffer->start_flusher(OutputBuffer::flush_interval_from_environment()); }

}  // namespace ostrel::zantty
