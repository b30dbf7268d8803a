#include "runtime/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/child_actions.h"
#include "support/failure.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;

// This test executable as the probe, with one of its helper modes.
// This test executable playing the child action `action`.
ProbeRequest helper_probe(const std::string& action, const std::vector<std::string>& arguments,
                          std::uint32_t time_limit_ms = 60000) {
  ProbeRequest request;
  request.program = testing::this_test_executable();
  for (const std::string& argument : testing::child_action_command(action, arguments)) {
    request.arguments.push_back(to_utf16(argument));
  }
  request.working_directory = request.program.parent_path();
  request.time_limit_ms = time_limit_ms;
  return request;
}

// The probe's id no longer names a process once run_probe has returned.
void expect_gone(std::uint32_t process_id) {
  std::vector<platform::ProcessEntry> processes;
  ASSERT_TRUE(platform::list_processes(&processes));
  for (const platform::ProcessEntry& process : processes) EXPECT_NE(process.id, process_id);
}

// Runs `request` expecting `message`; afterwards none of the processes it
// started (each registers itself, kChildRegistryVariable) runs.
void expect_ended_with(ProbeRequest request, const std::string& message) {
  const testing::TemporaryDirectory registry;
  request.environment.emplace_back(testing::kChildRegistryVariable, registry.path().u16string());
  EXPECT_EQ(failure_of([&] { run_probe(request); }), message);
  // A process killed a moment ago may not have taken its signal yet: the
  // check allows it a second to go.
  const fs::path self = testing::this_test_executable();
  const auto survivors = [&] {
    std::vector<std::uint32_t> found;
    std::vector<platform::ProcessEntry> running;
    if (!platform::list_processes(&running)) return found;
    for (const fs::directory_entry& entry : fs::directory_iterator(registry.path())) {
      const auto id = static_cast<std::uint32_t>(std::stoul(entry.path().filename().string()));
      const bool alive = std::any_of(running.begin(), running.end(),
                                     [&](const platform::ProcessEntry& process) { return process.id == id; });
      if (alive && platform::process_image_path(id) == self) found.push_back(id);
    }
    return found;
  };
  std::vector<std::uint32_t> left = survivors();
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = survivors();
  }
  EXPECT_TRUE(left.empty()) << "a probe outlived run_probe: " << left.front();
}

TEST(RunProbe, OutputUpToTheLimitIsAResult) {
  const ProbeResult result = run_probe(helper_probe("print-bytes", {"2097152"}));
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.output, std::string(kProbeOutputLimit, 'x'));
  expect_gone(result.process_id);
}

TEST(RunProbe, OneByteMoreEndsTheProbe) {
  expect_ended_with(helper_probe("print-bytes", {"2097153"}), "Probe output exceeds limit");
}

TEST(RunProbe, ASilentProbeMeetsItsDeadline) {
  expect_ended_with(helper_probe("sleep", {"60000"}, 300), "Isolated health probe timed out");
}

// Ended for a limit, a probe takes along what it started, also when it left
// the process group it was started in (POSIX), and run_probe does not wait
// for them: the probe that left writes its marker only if it outlives the
// call's own limits. The time limit after a grandchild's start leaves it the
// time to start (a shell under Wine takes a moment).
TEST(RunProbe, AnEndedProbeLeavesNothingRunning) {
  testing::TemporaryDirectory directory;
  const fs::path marker = directory.path() / "outlived";
  const struct {
    const char* name;
    ProbeRequest request;
    const char* message;
  } cases[] = {
      {"a grandchild, then silence", helper_probe("start-grandchild", {"60000", "sleep", "60000"}, 2000),
       "Isolated health probe timed out"},
      {"a grandchild, then too much output",
       helper_probe("start-grandchild", {"60000", "print-bytes", "2097153"}),
       "Probe output exceeds limit"},
      {"out of its process group, then silence",
       helper_probe("leave-group", {path_to_utf8(marker), "sleep", "20000"}, 300), "Isolated health probe timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_ended_with(c.request, c.message);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// A grandchild that keeps the pipe open does not hold the result back: a
// loop that waited for the pipe's end would run into the deadline.
TEST(RunProbe, AGrandchildHoldingThePipeDoesNotDelayTheResult) {
  const ProbeResult result = run_probe(helper_probe("start-grandchild", {"20000"}, 10000));
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.output, "started");
}

TEST(RunProbe, GetsTheEnvironmentWithItsChanges) {
  platform::set_environment_variable(u"CORVELLIUM_UPDATE_PROBE_FILE", u"stale");
  ProbeRequest request = helper_probe("echo-environment", {"CORVELLIUM_UPDATE_PROBE_FILE", "EXAMPLE_FLAG"});
  request.environment = {{u"CORVELLIUM_UPDATE_PROBE_FILE", u""}, {u"EXAMPLE_FLAG", u"是"}};
  const ProbeResult result = run_probe(request);
  platform::set_environment_variable(u"CORVELLIUM_UPDATE_PROBE_FILE", std::nullopt);
  EXPECT_EQ(nlohmann::json::parse(result.output),
            nlohmann::json({{"CORVELLIUM_UPDATE_PROBE_FILE", nullptr}, {"EXAMPLE_FLAG", "是"}}));
}

TEST(RunProbe, InheritsOnlyItsThreeStandardStreams) {
  testing::TemporaryDirectory directory;
  const fs::path marker = directory.path() / "inheritable-marker.txt";
  // The C runtime's files are inheritable on both platforms unless told otherwise.
  std::FILE* leak = std::fopen(marker.string().c_str(), "w");
  ASSERT_NE(leak, nullptr);
  const ProbeResult result = run_probe(helper_probe("list-handles", {}));
  std::fclose(leak);
  EXPECT_EQ(result.output.find("inheritable-marker"), std::string::npos) << result.output;
  if (!testing::windows_paths()) {
    std::istringstream lines(result.output);
    std::vector<std::string> descriptors;
    for (std::string line; std::getline(lines, line);) descriptors.push_back(line.substr(0, line.find(' ')));
    EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"})) << result.output;
    EXPECT_NE(result.output.find("0 /dev/null"), std::string::npos) << result.output;
  }
}

TEST(RunProbe, AMissingProgramIsASetupFailure) {
  testing::TemporaryDirectory directory;
  ProbeRequest request = helper_probe("sleep", {"0"});
  request.program = directory.path() / "missing.exe";
  EXPECT_EQ(failure_of([&] { run_probe(request); }), "Start isolated probe: Windows error 2");
}

}  // namespace
}  // namespace native_update
