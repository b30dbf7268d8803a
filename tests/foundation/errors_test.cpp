/*
 * Checks the exact texts shown for failed Windows calls, server statuses and a full disk.
 * raise_windows_error joins the action, the error number in decimal and, where the code has one, a
 * hint or explanation on the following line. The hints come from separate lookups for network,
 * system and loader errors, each silent about codes that are not its own.
 */
#include "foundation/errors.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace native_update {
namespace {

// raise_windows_error takes the code from the thread's last error, so nothing may run between
// setting it and raising that could overwrite it.
std::string message_for(std::uint32_t code) {
  platform::set_last_error(code);
  try {
    raise_windows_error("Create state file");
  } catch (const Error& error) {
    // Copied into the returned string, as the text of what() does not outlive the exception.
    return error.what();
  }
  return "not raised";
}

const std::string kSecurityPolicy =
    "Windows 安全策略阻止了程序或依赖 DLL 的加载。\n"
    "0xC0E90002 表示系统完整性策略违规，不等于文件损坏。\n"
    "请将启动日志和事件查看器 → 应用程序和服务日志 → Microsoft → Windows → CodeIntegrity → Operational 中对应的阻止记录交给软件供应商或系统管理员。\n"
    "供应商需对安装包内 EXE/DLL 使用受信任的 Windows 发布者证书签名；软件的内容签名不能替代 Windows 代码签名。企业策略还可能需要管理员批准该发布者。";

TEST(RaiseWindowsError, MessageCarriesNumberThenHintThenExplanation) {
  // Code 2 has no hint, so its message ends with the number. Large codes are printed as unsigned
  // decimals: 0xC0000135 appears as 3221225781.
  const struct {
    std::uint32_t code;
    std::string expected;
  } cases[] = {
      {2, "Create state file: Windows error 2"},
      {5, "Create state file: Windows error 5\n访问被拒绝。请确认当前用户可以写入安装目录、文件未设为只读，并检查安全软件是否阻止了访问。"},
      {112, "Create state file: Windows error 112\n磁盘空间不足。请在安装目录所在的磁盘上释放空间后重试。"},
      {39, "Create state file: Windows error 39\n磁盘空间不足。请在安装目录所在的磁盘上释放空间后重试。"},
      {32, "Create state file: Windows error 32\n文件正被其他程序占用（常见的是杀毒软件正在扫描）。请关闭占用该文件的程序或等待扫描结束后重试。"},
      {33, "Create state file: Windows error 33\n文件正被其他程序占用（常见的是杀毒软件正在扫描）。请关闭占用该文件的程序或等待扫描结束后重试。"},
      {1455, "Create state file: Windows error 1455\n内存不足。请关闭其他程序，或增大系统的虚拟内存后重试。"},
      {8, "Create state file: Windows error 8\n内存不足。请关闭其他程序，或增大系统的虚拟内存后重试。"},
      {12029, "Create state file: Windows error 12029\n无法连接服务器。请通过网络诊断分别检查域名解析、连接和代理配置。"},
      {11001, "Create state file: Windows error 11001\n域名解析失败。请检查当前网络的 DNS，并运行网络诊断；管理员运行无法修复 DNS。"},
      {12002, "Create state file: Windows error 12002\n网络请求超时。请检查网络、代理／防火墙和服务器可达性。"},
      {12038, "Create state file: Windows error 12038\n安全连接／证书校验失败。请检查计算机日期、证书及代理配置。"},
      {193, "Create state file: Windows error 193\n程序或依赖 DLL 的格式/位数不匹配，或文件已损坏。请使用完整的 Windows x64 安装包，解压到新目录并校验包内文件，不要混用不同版本的 DLL。"},
      {0xC0000135, "Create state file: Windows error 3221225781\n缺少程序依赖 DLL。请完整解压安装包并通过 Corvellium.exe 启动，保留 ffmpeg、gstreamer、hikvision 等运行目录。"},
      {0xC0E90002, "Create state file: Windows error 3236495362\n" + kSecurityPolicy},
      {1260, "Create state file: Windows error 1260\n" + kSecurityPolicy},
  };
  for (const auto& c : cases) EXPECT_EQ(message_for(c.code), c.expected) << c.code;
}

TEST(Errors, FixedTextsAndStatus) {
  EXPECT_STREQ(Cancelled().what(), "Operation paused or cancelled");
  const HttpError http(503);
  EXPECT_STREQ(http.what(), "Update server returned HTTP 503");
  EXPECT_EQ(http.status(), 503);
  EXPECT_FALSE(network_hint(404).has_value());
  EXPECT_FALSE(loader_failure_explanation(2).has_value());
  // 12029 does have a hint in the table above, but as a network error, so the system lookup must
  // leave it alone.
  EXPECT_FALSE(system_hint(12029).has_value());
}

// The need rounded up, the room rounded down: freeing the difference shown
// is always enough.
TEST(DiskSpaceHint, NamesTheNeedTheRoomAndThePlace) {
  // One byte over 1 MB is shown as 2 MB needed, and one byte under 1 MB as 0 MB available.
  EXPECT_EQ(disk_space_hint(1048577, 1048575, "D:\\Corvellium"),
            "磁盘空间不足：这一步需要 2 MB 可用空间（D:\\Corvellium），当前可用 0 MB。请释放空间后重试。");
  // Exact multiples stay as they are: 3 MB and 2 MB.
  EXPECT_EQ(disk_space_hint(3 * 1048576, 2 * 1048576, "/opt/c"),
            "磁盘空间不足：这一步需要 3 MB 可用空间（/opt/c），当前可用 2 MB。请释放空间后重试。");
}

}  // namespace
}  // namespace native_update
