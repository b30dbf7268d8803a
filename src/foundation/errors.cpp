/*
 * Turns Windows error numbers into message text with Chinese hints. windows_error_message writes
 * the operation and the number, then asks three lookups in a fixed order; each returns nothing for
 * a number it does not list. raise_windows_error throws that text for the thread's last error.
 */
#include "foundation/errors.h"

#include "foundation/text.h"
#include "platform/errors.h"

namespace native_update {

std::string windows_error_message(const std::string& operation, std::uint32_t code) {
  std::string message = operation + ": Windows error " + std::to_string(code);
  // The three lookups list different numbers, so a message gets at most one explanation: 5 adds
  // the access line, 126 the missing DLL line, and an unlisted number leaves the first line alone.
  if (const auto hint = network_hint(code)) message += "\n" + *hint;
  if (const auto hint = system_hint(code)) message += "\n" + *hint;
  if (const auto explanation = loader_failure_explanation(code)) {
    message += "\n" + to_utf8(*explanation);
  }
  return message;
}

void raise_windows_error(const std::string& operation) {
  // Call this right after the failed platform call, since another call in between may replace the
  // thread's last error.
  throw Error(windows_error_message(operation, platform::last_error()));
}

std::optional<std::string> network_hint(std::uint32_t code) {
  switch (code) {
    case 12007:
    case 11001:
      return "域名解析失败。请检查当前网络的 DNS，并运行网络诊断；管理员运行无法修复 DNS。";
    case 12002:
      return "网络请求超时。请检查网络、代理／防火墙和服务器可达性。";
    case 12175:
    case 12037:
    case 12038:
      return "安全连接／证书校验失败。请检查计算机日期、证书及代理配置。";
    case 12029:
    case 12030:
      return "无法连接服务器。请通过网络诊断分别检查域名解析、连接和代理配置。";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> system_hint(std::uint32_t code) {
  switch (code) {
    case 112:
    case 39:
      return "磁盘空间不足。请在安装目录所在的磁盘上释放空间后重试。";
    case 5:
      return "访问被拒绝。请确认当前用户可以写入安装目录、文件未设为只读，并检查安全软件是否阻止了访问。";
    case 32:
    case 33:
      return "文件正被其他程序占用（常见的是杀毒软件正在扫描）。请关闭占用该文件的程序或等待扫描结束后重试。";
    case 1455:
    case 8:
      return "内存不足。请关闭其他程序，或增大系统的虚拟内存后重试。";
    default:
      return std::nullopt;
  }
}

std::string disk_space_hint(std::uint64_t needed, std::uint64_t available, const std::string& where) {
  // The need rounded up and the room rounded down, so that freeing the
  // difference the line shows is always enough.
  constexpr std::uint64_t kMebibyte = 1048576;
  // Needing 1048577 bytes shows 2 MB, while 2097151 available bytes show 1 MB. Testing the
  // remainder, instead of adding kMebibyte - 1 before dividing, cannot overflow for a very large
  // need.
  const std::uint64_t needed_mb = needed / kMebibyte + (needed % kMebibyte != 0 ? 1 : 0);
  return "磁盘空间不足：这一步需要 " + std::to_string(needed_mb) + " MB 可用空间（" + where + "），当前可用 " +
         std::to_string(available / kMebibyte) + " MB。请释放空间后重试。";
}

std::optional<std::u16string> loader_failure_explanation(std::uint32_t code) {
  // Load errors and process exit codes share the cases: 126 from a failed load and 0xC0000135 from
  // a process that ended get the same explanation.
  switch (code) {
    case 126:
    case 0xC0000135:
      return u"缺少程序依赖 DLL。请完整解压安装包并通过 Corvellium.exe 启动，保留 ffmpeg、gstreamer、hikvision 等运行目录。";
    case 193:
    case 0xC000007B:
      return u"程序或依赖 DLL 的格式/位数不匹配，或文件已损坏。请使用完整的 Windows x64 安装包，解压到新目录并校验包内文件，不要混用不同版本的 DLL。";
    case 577:
    case 1260:
    case 4551:
    case 0xC0000428:
    case 0xC0E90002:
      return u"Windows 安全策略阻止了程序或依赖 DLL 的加载。\n"
             u"0xC0E90002 表示系统完整性策略违规，不等于文件损坏。\n"
             u"请将启动日志和事件查看器 → 应用程序和服务日志 → Microsoft → Windows → CodeIntegrity → Operational 中对应的阻止记录交给软件供应商或系统管理员。\n"
             u"供应商需对安装包内 EXE/DLL 使用受信任的 Windows 发布者证书签名；软件的内容签名不能替代 Windows 代码签名。企业策略还可能需要管理员批准该发布者。";
    default:
      return std::nullopt;
  }
}

}  // namespace native_update
