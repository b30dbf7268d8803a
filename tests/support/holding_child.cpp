#include "support/holding_child.h"

#include <chrono>
#include <thread>

#include "foundation/text.h"
#include "support/child_actions.h"
#include "support/temporary_directory.h"
#include "support/tool_process.h"

namespace native_update::testing {
namespace fs = std::filesystem;

HoldingChild::HoldingChild(const std::string& action, const fs::path& file) : file_(file) {
  start_program(this_test_executable(), child_action_command(action, {path_to_utf8(file)}));
  const fs::path held = fs::path(file) += ".held";
  // A busy machine may take long to start a process; the wait ends as soon
  // as the child reports.
  for (int i = 0; i < 1500 && id_ == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::error_code error;
    if (fs::exists(held, error) && fs::file_size(held, error) > 0 && !error) id_ = std::stoul(read_file(held));
  }
}

HoldingChild::~HoldingChild() {
  write_file(fs::path(file_) += ".release", "");
  // The child lets go of the file before it removes its report, so the test
  // that follows (and the removal of its directory) finds the file free.
  const fs::path held = fs::path(file_) += ".held";
  for (int i = 0; i < 1500 && id_ != 0 && fs::exists(held); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string HoldingChild::holder_line() const {
  return "占用该文件的程序：" + path_to_utf8(this_test_executable().filename()) + "（进程 " + std::to_string(id_) + "）";
}

}  // namespace native_update::testing
