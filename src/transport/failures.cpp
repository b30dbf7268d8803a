/*
 * Turns platform error numbers and HTTP statuses into exceptions whose type, not text, later
 * decides whether a download is tried again.
 */
#include "transport/failures.h"

#include "foundation/errors.h"

namespace native_update {

std::string naming_url(const std::string& message, const std::string& url) {
  return url.empty() ? message : message + "\nURL: " + url;
}

void raise_transfer_failure(const std::string& operation, std::uint32_t error, const std::string& url) {
  const std::string message = naming_url(operation + ": Windows error " + std::to_string(error), url);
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

void raise_http_status(std::int32_t status, const std::string& url) {
  // A proxy that wants credentials, or refused the ones it was given: the
  // server was never asked.
  if (status == 407) {
    throw HttpError(407, naming_url("Proxy authentication failed (HTTP 407); check the proxy settings, user name and "
                                    "password",
                                    url));
  }
  // Built only for its standard text; the error thrown carries the same status with the URL line
  // added.
  const HttpError standard(status);
  throw HttpError(status, naming_url(standard.what(), url));
}

bool is_retryable_download_failure(const std::exception& failure) {
  // The casts look at the object's dynamic type, so the failure must arrive by reference to the
  // original, not as a std::exception copy.
  if (dynamic_cast<const RetryableTransfer*>(&failure) != nullptr) return true;
  const auto* http = dynamic_cast<const HttpError*>(&failure);
  // Both ends count: 500 and 599 are retried, 499 and the proxy's 407 are not.
  return http != nullptr && http->status() >= 500 && http->status() <= 599;
}

}  // namespace native_update
