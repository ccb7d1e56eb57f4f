// The runtime's hidden top-level window: a window of its own class on a
// runtime thread of its own that runs the window's message loop, for the
// parts of the runtime that receive window messages. The caller's
// procedure replaces the class's once the window exists.
#include "emulation/runtime/zan_runtime.h"
#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"
#include "platform/desktop/window.h"

namespace ostrel::zan {
namespace {

constexpr const char* kClassName = "ZantrixHiddenWindow";
constexpr const char* kTitle = "This is not a real window so leave it alone";
constexpr const char* kResourceName = "Zantrix";
constexpr UINT kClassStyle = CS_HREDRAW | CS_VREDRAW;
constexpr uintptr_t kBackgroundBrush = 6;

struct WindowStart {
  HANDLE made;   // set once the thread has tried to make the window
  HWND window;
};

unsigned long message_loop(void* parameter) {
  auto* start = static_cast<WindowStart*>(parameter);
  // The library holds no accelerator table: every message is dispatched.
  HACCEL accelerators = LoadAcceleratorsA(nullptr, kResourceName);
  HWND window = CreateWindowExA(0, kClassName, kTitle, WS_DISABLED, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr,
                                nullptr, nullptr, nullptr);
  DWORD error = GetLastError();
  start->window = window;
  SetEvent(start->made);  // start is the caller's and not touched after this
  if (!window) ZanExitThread(error);
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (TranslateAcceleratorA(window, accelerators, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  ZanExitThread(0);
}

}  // namespace
}  // namespace ostrel::zan

using namespace ostrel;
using namespace ostrel::zan;

extern "C" {

void* ZanCreateHiddenMessageWindow(ZanWindowProcedure procedure) {
  // The class serves every hidden window; a second registration fails and
  // the first one's class is used. There are no icon or cursor resources
  // here to give it.
  WNDCLASSA window_class = {};
  window_class.style = kClassStyle;
  window_class.lpfnWndProc = DefWindowProcA;
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(kBackgroundBrush);
  window_class.lpszClassName = kClassName;
  RegisterClassA(&window_class);
  WindowStart start = {CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr};
  if (!start.made) return nullptr;
  HANDLE thread = ZanCreateThread(nullptr, 0, message_loop, &start, 0, nullptr);
  if (!thread) {
    DWORD error = GetLastError();
    CloseHandle(start.made);
    SetLastError(error);
    return nullptr;
  }
  WaitForSingleObject(start.made, INFINITE);
  CloseHandle(start.made);
  if (start.window) {
    SetWindowLongA(start.window, GWL_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
    ShowWindow(start.window, SW_HIDE);
  } else {
    DWORD code = 0;
    WaitForSingleObject(thread, INFINITE);
    GetExitCodeThread(thread, &code);
    SetLastError(code);
  }
  CloseHandle(thread);
  return start.window;
}

}  // extern "C"
