/*
 * Runs a window that is never shown and its message loop until a close request or a timer ends it.
 * Arming creates the window, and the wait then pumps its messages. The window procedure answers
 * WM_CLOSE or WM_TIMER with DestroyWindow, whose WM_DESTROY posts the quit message that ends the
 * loop; only an accepted WM_CLOSE sets the flag the wait returns.
 */
#include "close_request.h"

#include <windows.h>

namespace fake_app {
namespace {

HWND application_window = nullptr;
bool close_requested = false;
unsigned requests_to_ignore = 0;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CLOSE:
      if (requests_to_ignore > 0) {
        --requests_to_ignore;
        // Returning here keeps the window open, since the default handling of WM_CLOSE would
        // destroy it.
        return 0;
      }
      close_requested = true;
      DestroyWindow(window);
      return 0;
    case WM_TIMER:
      DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

void arm_close_request() {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"CorvelliumFakeApplication";
  RegisterClassW(&window_class);
  application_window = CreateWindowExW(0, window_class.lpszClassName, L"Corvellium", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                  320, 200, nullptr, nullptr, window_class.hInstance, nullptr);
}

void ignore_close_requests(unsigned count) { requests_to_ignore = count; }

bool wait_for_close_request(unsigned lifetime_ms) {
  // A lifetime of 0 sets no timer, so the wait then has no time limit.
  if (lifetime_ms != 0) SetTimer(application_window, 1, lifetime_ms, nullptr);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    // Without a display no window exists and the lifetime's timer is the
    // thread's own, which no window procedure sees.
    if (message.message == WM_TIMER && message.hwnd == nullptr) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return close_requested;
}

}  // namespace fake_app
