#include "close_request.h"

#include <signal.h>

namespace fake_app {
namespace {

sigset_t close_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  return signals;
}

}  // namespace

void arm_close_request() {
  const sigset_t signals = close_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void wait_for_close_request() {
  const sigset_t signals = close_signals();
  int received = 0;
  while (sigwait(&signals, &received) != 0) {
  }
}

}  // namespace fake_app
