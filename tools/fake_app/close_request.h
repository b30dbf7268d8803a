// How the fake application learns that it was asked to close.
#pragma once

namespace fake_app {

// Prepares to receive the request, before anything else can send it.
// Windows: creates a hidden top-level window. POSIX: blocks SIGTERM and SIGINT.
void arm_close_request();

// The next `count` requests are ignored, as by an application that is too
// busy to close.
void ignore_close_requests(unsigned count);

// Returns true when the request arrived (Windows: WM_CLOSE reached the
// window; POSIX: SIGTERM or SIGINT), false when `lifetime_ms` (0: none)
// passed first.
bool wait_for_close_request(unsigned lifetime_ms);

}  // namespace fake_app
