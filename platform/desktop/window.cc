// Windows of one process. The classes, the windows and the threads' queues
// are tables of this process under one lock; a queue's waiters sleep on its
// condition. A window's value is a small number of its own (never a kernel
// handle), which DispatchMessageA and PostMessageA look up again each time,
// so a stale value is refused rather than followed.
#include "platform/desktop/window.h"

#include <cctype>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/sync/sync.h"
#include "platform/process/thread.h"

namespace ostrel {
namespace {

struct WindowClass {
  std::string name;
  WNDCLASSA record;
  ATOM atom;
};

struct Queue {
  std::deque<MSG> messages;
  std::condition_variable ready;
};

struct Window {
  WNDPROC procedure;
  DWORD thread;
  bool visible;
};

// A queue holds at most this many messages; posting to a full one fails
// (ERROR_NOT_ENOUGH_QUOTA), as the platform's queues do.
constexpr size_t kQueueLimit = 10000;
constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
constexpr uintptr_t kFirstWindow = 0x10010;

struct Tables {
  std::mutex lock;
  std::map<std::string, WindowClass> classes;  // by upper-cased name
  std::map<uintptr_t, Window> windows;
  std::map<DWORD, Queue> queues;               // by thread id
  uintptr_t next_window = kFirstWindow;
  ATOM next_atom = 0xC000;
};

Tables& tables() {
  static Tables* t = new Tables;
  return *t;
}

std::string class_key(const char* name) {
  std::string key(name);
  for (char& c : key) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return key;
}

uintptr_t key_of(HWND window) { return reinterpret_cast<uintptr_t>(window); }

bool matches(const MSG& m, HWND window, UINT first, UINT last) {
  if (m.message == WM_QUIT) return true;  // ends the loop whatever it filters
  if (window && m.hwnd != window) return false;
  if ((first || last) && (m.message < first || m.message > last)) return false;
  return true;
}

BOOL post_to(DWORD thread, const MSG& m) {
  Tables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  Queue& q = t.queues[thread];
  if (q.messages.size() >= kQueueLimit) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  q.messages.push_back(m);
  q.ready.notify_all();
  return TRUE;
}

MSG make_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  MSG m = {};
  m.hwnd = window;
  m.message = message;
  m.wParam = wparam;
  m.lParam = lparam;
  m.time = GetTickCount();
  return m;
}

// The window of a value, under the tables' lock; null with
// ERROR_INVALID_WINDOW_HANDLE.
Window* find_window(Tables& t, HWND window) {
  auto w = t.windows.find(key_of(window));
  if (w != t.windows.end()) return &w->second;
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return nullptr;
}

}  // namespace

ATOM RegisterClassA(const WNDCLASSA* window_class) {
  if (platform_should_fail("RegisterClassA")) return 0;
  if (!window_class || !window_class->lpszClassName || !window_class->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  Tables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  std::string key = class_key(window_class->lpszClassName);
  if (t.classes.count(key)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  ATOM atom = t.next_atom++;
  t.classes[key] = WindowClass{window_class->lpszClassName, *window_class, atom};
  return atom;
}

HWND CreateWindowExA(DWORD, const char* class_name, const char*, DWORD style, int, int, int, int, HWND, HMENU,
                     HINSTANCE, void*) {
  if (platform_should_fail("CreateWindowExA")) return nullptr;
  if (!class_name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Tables& t = tables();
  HWND window = nullptr;
  WNDPROC procedure = nullptr;
  {
    std::lock_guard<std::mutex> g(t.lock);
    auto c = t.classes.find(class_key(class_name));
    if (c == t.classes.end()) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    procedure = c->second.record.lpfnWndProc;
    uintptr_t key = t.next_window;
    t.next_window += 2;
    DWORD thread = GetCurrentThreadId();
    t.windows[key] = Window{procedure, thread, (style & 0x10000000u) != 0};  // WS_VISIBLE
    t.queues[thread];
    window = reinterpret_cast<HWND>(key);
  }
  if (procedure(window, WM_CREATE, 0, 0) == -1) {
    std::lock_guard<std::mutex> g(t.lock);
    t.windows.erase(key_of(window));
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return window;
}

LONG_PTR SetWindowLongA(HWND window, int index, LONG_PTR value) {
  Tables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  Window* w = find_window(t, window);
  if (!w) return 0;
  if (index != GWL_WNDPROC || value == 0) {
    SetLastError(index != GWL_WNDPROC ? ERROR_INVALID_INDEX : ERROR_INVALID_PARAMETER);
    return 0;
  }
  WNDPROC previous = w->procedure;
  w->procedure = reinterpret_cast<WNDPROC>(value);
  return reinterpret_cast<LONG_PTR>(previous);
}

BOOL ShowWindow(HWND window, int command) {
  Tables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  Window* w = find_window(t, window);
  if (!w) return FALSE;
  BOOL was = w->visible ? TRUE : FALSE;
  w->visible = command != SW_HIDE;
  return was;
}

LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

DWORD GetWindowThreadProcessId(HWND window, DWORD* process) {
  Tables& t = tables();
  std::lock_guard<std::mutex> g(t.lock);
  Window* w = find_window(t, window);
  if (!w) return 0;
  if (process) *process = GetCurrentProcessId();
  return w->thread;
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (platform_should_fail("PostMessageA")) return FALSE;
  DWORD thread = GetCurrentThreadId();
  if (window) {
    thread = GetWindowThreadProcessId(window, nullptr);
    if (thread == 0) return FALSE;
  }
  return post_to(thread, make_message(window, message, wparam, lparam));
}

void PostQuitMessage(int exit_code) {
  post_to(GetCurrentThreadId(), make_message(nullptr, WM_QUIT, static_cast<WPARAM>(exit_code), 0));
}

BOOL GetMessageA(MSG* message, HWND window, UINT first, UINT last) {
  if (!message) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Tables& t = tables();
  std::unique_lock<std::mutex> g(t.lock);
  Queue& q = t.queues[GetCurrentThreadId()];
  for (;;) {
    for (auto m = q.messages.begin(); m != q.messages.end(); ++m) {
      if (!matches(*m, window, first, last)) continue;
      *message = *m;
      q.messages.erase(m);
      return message->message == WM_QUIT ? FALSE : TRUE;
    }
    q.ready.wait(g);
  }
}

BOOL TranslateMessage(const MSG*) { return FALSE; }

LRESULT DispatchMessageA(const MSG* message) {
  if (!message || !message->hwnd) return 0;
  WNDPROC procedure = nullptr;
  {
    Tables& t = tables();
    std::lock_guard<std::mutex> g(t.lock);
    Window* w = find_window(t, message->hwnd);
    if (!w) return 0;
    procedure = w->procedure;
  }
  return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

HACCEL LoadAcceleratorsA(HINSTANCE, const char*) {
  SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
  return nullptr;
}

int TranslateAcceleratorA(HWND, HACCEL table, MSG*) {
  if (!table) SetLastError(ERROR_INVALID_PARAMETER);
  return 0;
}

}  // namespace ostrel
