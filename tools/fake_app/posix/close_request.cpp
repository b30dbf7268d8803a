/*
 * Waits for SIGTERM or SIGINT, or until a lifetime runs out. Arming blocks both signals, so that
 * they stay pending until the wait collects them without a signal handler; it must come before the
 * wait. A count set beforehand uses up that many requests first.
 */
#include "close_request.h"

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace fake_app {
namespace {

unsigned requests_to_ignore = 0;

bool take_ignored_request() {
  if (requests_to_ignore == 0) return false;
  --requests_to_ignore;
  return true;
}

sigset_t close_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void ignore_close_requests(unsigned count) { requests_to_ignore = count; }

void arm_close_request() {
  const sigset_t signals = close_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool wait_for_close_request(unsigned lifetime_ms) {
  const sigset_t signals = close_signals();
  if (lifetime_ms == 0) {
    int received = 0;
    while (sigwait(&signals, &received) != 0 || take_ignored_request()) {
    }
    return true;
  }
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += lifetime_ms / 1000;
  // The nanoseconds may pass a full second, since only the difference from now is used: 1500 ms
  // adds 1 s and 500,000,000 ns.
  deadline.tv_nsec += static_cast<long>(lifetime_ms % 1000) * 1'000'000;
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ns = (deadline.tv_sec - now.tv_sec) * 1'000'000'000LL + (deadline.tv_nsec - now.tv_nsec);
    if (left_ns <= 0) return false;
    const timespec timeout{static_cast<time_t>(left_ns / 1'000'000'000LL), static_cast<long>(left_ns % 1'000'000'000LL)};
    if (sigtimedwait(&signals, nullptr, &timeout) >= 0) {
      if (take_ignored_request()) continue;
      return true;
    }
    // An interrupted or expired wait goes round again, and the clock check above decides whether
    // time is left.
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

}  // namespace fake_app
