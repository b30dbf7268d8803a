/*
 * Starts a child process, gathers its output and waits for its exit within a time limit, all on
 * the calling thread. run_probe polls the pipe and the process in turn, while a guard object ends
 * the child whenever the function is left by an exception. Data is read ahead of any look at the
 * exit state, so a child that has ended still has its waiting output collected.
 */
#include "runtime/probe.h"

#include <chrono>

#include "foundation/errors.h"
#include "platform/process.h"
#include "runtime/command_line.h"
#include "runtime/processes.h"

namespace native_update {
namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr std::uint32_t kExitWaitSlice = 20;
constexpr std::uint32_t kTerminateGrace = 5000;
constexpr std::uint32_t kTerminatedExitCode = 2;

const char* setup_step_text(platform::ProbeSetup step) {
  switch (step) {
    case platform::ProbeSetup::pipe: return "Create probe pipe";
    case platform::ProbeSetup::input: return "Create probe input";
    case platform::ProbeSetup::duplicate: return "Duplicate child standard stream";
    case platform::ProbeSetup::open_stream: return "Open child standard stream";
    case platform::ProbeSetup::attribute_list: return "Allocate child handle list";
    case platform::ProbeSetup::handle_list: return "Limit child inherited handles";
    case platform::ProbeSetup::job: return "Create probe job";
    case platform::ProbeSetup::start: break;
  }
  return "Start isolated probe";
}

// Ends the probe on every way out that is not its own exit.
class RunningProbe {
 public:
  explicit RunningProbe(platform::ProbeProcess& probe) : probe_(probe) {}
  ~RunningProbe() {
    if (!exited_) end();
  }
  void mark_exited() { exited_ = true; }
  bool exited() const { return exited_; }
  [[noreturn]] void end_and_fail(const char* message) {
    end();
    throw Error(message);
  }

 private:
  // The flag is set first so that the destructor, which runs while end_and_fail's exception
  // unwinds, does not terminate the probe a second time. The wait is bounded, and its result is
  // not used.
  void end() {
    exited_ = true;
    probe_.terminate(kTerminatedExitCode);
    probe_.wait_for_exit(kTerminateGrace);
  }

  platform::ProbeProcess& probe_;
  bool exited_ = false;
};

}  // namespace

ProbeResult run_probe(const ProbeRequest& request) {
  const platform::ProcessStart start{request.program, request.arguments,
                                     build_command_line(request.program, request.arguments),
                                     request.working_directory};
  const std::u16string environment = build_environment(request.environment);
  // A child inherits this process's DLL search directory on Windows, so it has to be cleared
  // before the start.
  clear_inherited_dll_directory();
  platform::ProbeProcess probe;
  platform::ProbeSetup failed = platform::ProbeSetup::start;
  if (!platform::start_probe(start, environment, &probe, &failed)) raise_windows_error(setup_step_text(failed));

  // From here on any exception, even one from growing the output, ends the child through the
  // guard's destructor.
  RunningProbe running(probe);
  ProbeResult result;
  result.process_id = probe.id();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(request.time_limit_ms);
  char buffer[kReadChunk];
  for (;;) {
    // Only bytes already waiting are requested, so the read does not block past the deadline. The
    // deadline is looked at only when the pipe is empty; a probe that keeps writing is stopped by
    // the output limit instead.
    if (const std::size_t waiting = probe.bytes_waiting(); waiting > 0) {
      std::size_t got = 0;
      if (!probe.read(buffer, std::min(waiting, kReadChunk), &got)) raise_windows_error("Read probe output");
      result.output.append(buffer, got);
      if (result.output.size() > kProbeOutputLimit) running.end_and_fail("Probe output exceeds limit");
      continue;
    }
    if (running.exited()) break;
    if (probe.wait_for_exit(kExitWaitSlice)) {
      // The loop goes round once more instead of leaving, because the child may have written
      // between the last look at the pipe and its exit.
      running.mark_exited();
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) running.end_and_fail("Isolated health probe timed out");
  }
  result.exit_code = probe.exit_code();
  return result;
}

}  // namespace native_update
