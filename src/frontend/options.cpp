/*
 * Turns the command-line arguments into a RepairOptions and builds the usage and version texts.
 * The parser shows nothing itself: it returns a request for the caller to act on, or throws an
 * error that carries the usage below the reason.
 */
#include "frontend/options.h"

#include "foundation/errors.h"
#include "foundation/text.h"
#include "frontend/installation_check.h"
#include "frontend/tool_version.h"

namespace native_update {
namespace {

// An argument that is not valid UTF-16 is still named.
std::string shown(const std::u16string& argument) {
  try {
    return to_utf8(argument);
  } catch (const Error&) {
    return "(not valid UTF-16)";
  }
}

[[noreturn]] void refuse(const std::string& detail, const std::string& program) {
  throw Error("Unknown repair option\n" + detail + "\n" + repair_usage(program));
}

RepairOptions answer(RepairRequest request) {
  RepairOptions options;
  options.request = request;
  return options;
}

}  // namespace

RepairOptions parse_repair_options(const std::vector<std::u16string>& arguments, const std::string& program) {
  RepairOptions options;
  // Starts at 0, so the list must not contain the program's own name, which would be refused as an
  // unknown option.
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] == u"--help" || arguments[i] == u"/?") {
      // Ends parsing at once: "--help --bogus" gives the usage, while "--bogus --help" is refused.
      return answer(RepairRequest::usage);
    } else if (arguments[i] == u"--version") {
      return answer(RepairRequest::version);
    } else if (arguments[i] == u"--allow-local-http") {
      options.allow_local_http = true;
    } else if (arguments[i] == u"--root" && i + 1 < arguments.size()) {
      // The next argument is taken whatever it holds, so "--root --help" names a directory. An
      // empty one clears the root, which leaves the choice to discovery; a later --root replaces
      // an earlier one.
      const std::u16string& directory = arguments[++i];
      options.root = directory.empty() ? std::nullopt : std::optional(std::filesystem::path(directory));
    } else if (arguments[i] == u"--root") {
      refuse("Option needs a directory after it: --root", program);
    } else {
      refuse("Option not understood: " + shown(arguments[i]), program);
    }
  }
  return options;
}

std::string repair_usage(const std::string& program) {
  return "用法：" + program +
         " [--root 安装目录] [--allow-local-http]\n"
         "  --root 安装目录       要修复的安装目录（其中有 state、trust 和 versions）。省略时使用正在运行的主程序所在的安装、"
         "本工具所在的安装，或在对话框中选择 Corvellium.exe\n"
         "  --allow-local-http    仅限本地测试安装：允许通过 http://127.0.0.1 更新\n"
         "  --help, /?            显示本说明\n"
         "  --version             显示版本和受信任的发布者根摘要";
}

std::string repair_version_text() {
  return std::string("Corvellium 升级修复 ") + kToolVersion + "\n受信任的发布者根 trust/root.json 的 SHA-256：" +
         official_trust_digest();
}

}  // namespace native_update
