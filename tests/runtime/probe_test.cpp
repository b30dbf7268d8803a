#include "runtime/probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include <nlohmann/json.hpp>

#include "foundation/text.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "support/failure.h"
#include "support/platform_forms.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update {
namespace {
namespace fs = std::filesystem;
using testing::failure_of;

// This test executable as the probe, with one of its helper modes.
ProbeRequest helper_probe(std::vector<std::u16string> arguments, std::uint32_t time_limit_ms = 60000) {
  ProbeRequest request;
  request.program = testing::this_test_executable();
  request.arguments = std::move(arguments);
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

// Runs `request` expecting `message`; afterwards no new process runs this
// test executable (the ended probe is found by elimination).
void expect_ended_with(const ProbeRequest& request, const std::string& message) {
  std::vector<platform::ProcessEntry> before;
  ASSERT_TRUE(platform::list_processes(&before));
  EXPECT_EQ(failure_of([&] { run_probe(request); }), message);
  std::vector<platform::ProcessEntry> after;
  ASSERT_TRUE(platform::list_processes(&after));
  const fs::path self = testing::this_test_executable();
  for (const platform::ProcessEntry& process : after) {
    const bool new_process = std::none_of(before.begin(), before.end(),
                                          [&](const platform::ProcessEntry& old) { return old.id == process.id; });
    if (new_process) {
      EXPECT_NE(platform::process_image_path(process.id), self) << "a probe outlived run_probe: " << process.id;
    }
  }
}

TEST(RunProbe, OutputUpToTheLimitIsAResult) {
  const ProbeResult result = run_probe(helper_probe({u"--print-bytes", u"2097152"}));
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.output, std::string(kProbeOutputLimit, 'x'));
  expect_gone(result.process_id);
}

TEST(RunProbe, OneByteMoreEndsTheProbe) {
  expect_ended_with(helper_probe({u"--print-bytes", u"2097153"}), "Probe output exceeds limit");
}

TEST(RunProbe, ASilentProbeMeetsItsDeadline) {
  expect_ended_with(helper_probe({u"--sleep", u"60000"}, 300), "Isolated health probe timed out");
}

// Ended for a limit, a probe takes along what it started, also when it left
// the process group it was started in (POSIX), and run_probe does not wait
// for them: the probe that left writes its marker only if it outlives the
// call's own limits. The time limit after a grandchild's start leaves it the
// time to start (a shell under Wine takes a moment).
TEST(RunProbe, AnEndedProbeLeavesNothingRunning) {
  testing::TemporaryDirectory directory;
  const fs::path marker = directory.path() / "outlived";
  const std::u16string marker_text = marker.u16string();
  const struct {
    const char* name;
    ProbeRequest request;
    const char* message;
  } cases[] = {
      {"a grandchild, then silence", helper_probe({u"--start-grandchild", u"60000", u"--sleep", u"60000"}, 2000),
       "Isolated health probe timed out"},
      {"a grandchild, then too much output",
       helper_probe({u"--start-grandchild", u"60000", u"--print-bytes", u"2097153"}),
       "Probe output exceeds limit"},
      {"out of its process group, then silence",
       helper_probe({u"--leave-group", marker_text, u"--sleep", u"20000"}, 300), "Isolated health probe timed out"},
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
  const ProbeResult result = run_probe(helper_probe({u"--start-grandchild", u"20000"}, 10000));
  EXPECT_EQ(result.exit_code, 0u);
  EXPECT_EQ(result.output, "started");
}

TEST(RunProbe, GetsTheEnvironmentWithItsChanges) {
  platform::set_environment_variable(u"CORVELLIUM_UPDATE_PROBE_FILE", u"stale");
  ProbeRequest request = helper_probe({u"--echo-environment", u"CORVELLIUM_UPDATE_PROBE_FILE", u"EXAMPLE_FLAG"});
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
  const ProbeResult result = run_probe(helper_probe({u"--list-handles"}));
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
  ProbeRequest request = helper_probe({});
  request.program = directory.path() / "missing.exe";
  EXPECT_EQ(failure_of([&] { run_probe(request); }), "Start isolated probe: Windows error 2");
}

}  // namespace
}  // namespace native_update
