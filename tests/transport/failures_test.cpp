#include "transport/failures.h"

#include <gtest/gtest.h>

#include "foundation/errors.h"
#include "platform/errors.h"

namespace native_update {
namespace {

TEST(RaiseTransferFailure, TransientNumbersAreRetryableAndCarryNoHint) {
  const struct {
    std::uint32_t error;
    bool retryable;
  } cases[] = {{12002, true}, {12007, true}, {12029, true}, {12030, true}, {12032, true},
               {12175, false}, {12038, false}, {5, false}, {0x20000010, false}};
  for (const auto& c : cases) {
    try {
      raise_transfer_failure("Update request (check network and TLS certificates)", c.error);
    } catch (const Error& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "Update request (check network and TLS certificates): Windows error " + std::to_string(c.error));
      EXPECT_EQ(dynamic_cast<const RetryableTransfer*>(&failure) != nullptr, c.retryable) << c.error;
      EXPECT_EQ(is_retryable_download_failure(failure), c.retryable) << c.error;
    }
  }
}

TEST(IsRetryableDownloadFailure, ServerErrorsOnly) {
  for (const int status : {500, 503, 599}) EXPECT_TRUE(is_retryable_download_failure(HttpError(status))) << status;
  for (const int status : {304, 404, 499, 600}) EXPECT_FALSE(is_retryable_download_failure(HttpError(status))) << status;
  EXPECT_FALSE(is_retryable_download_failure(Error("x")));
  EXPECT_FALSE(is_retryable_download_failure(std::runtime_error("x")));
}

TEST(RaiseTransferFailure, TheGeneralRaiseAddsTheHintTheTransferPathLeavesOut) {
  platform::set_last_error(12007);
  try {
    raise_windows_error("WinHTTP");
  } catch (const Error& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "WinHTTP: Windows error 12007\n域名解析失败。请检查当前网络的 DNS，并运行网络诊断；管理员运行无法修复 DNS。");
  }
}

}  // namespace
}  // namespace native_update
