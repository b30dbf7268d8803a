// How the fake application learns that it was asked to close.
#pragma once

namespace fake_app {

// Prepares to receive the request, before anything else can send it.
// Windows: creates a hidden top-level window. POSIX: blocks SIGTERM and SIGINT.
void arm_close_request();

// Returns when the request arrived. Windows: WM_CLOSE reached the window.
// POSIX: SIGTERM (or SIGINT) arrived.
void wait_for_close_request();

}  // namespace fake_app
