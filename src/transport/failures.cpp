#include "transport/failures.h"

#include "foundation/errors.h"

namespace native_update {

void raise_transfer_failure(const std::string& operation, std::uint32_t error, const std::string& url) {
  std::string message = operation + ": Windows error " + std::to_string(error);
  if (!url.empty()) message += "\nURL: " + url;
  switch (error) {
    case 12002:
    case 12007:
    case 12029:
    case 12030:
    case 12032:
      throw RetryableTransfer(message);
    default:
      throw Error(message);
  }
}

bool is_retryable_download_failure(const std::exception& failure) {
  if (dynamic_cast<const RetryableTransfer*>(&failure) != nullptr) return true;
  const auto* http = dynamic_cast<const HttpError*>(&failure);
  return http != nullptr && http->status() >= 500 && http->status() <= 599;
}

}  // namespace native_update
