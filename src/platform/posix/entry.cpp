/*
 * Records the raw arguments before corvellium_main, which is passed none, runs.
 */
#include "platform/entry.h"

#include "platform/posix/startup.h"

int main(int argc, char** argv) {
  native_update::platform::posix::startup_arguments() = {argc, argv};
  return corvellium_main();
}
