// The classes of transport failure: transient (retried), HTTP status (server
// errors retried) and final.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace native_update {

// `message`, then, when `url` is not empty, a line naming it: "URL: " + url.
std::string naming_url(const std::string& message, const std::string& url);

// Raises RetryableTransfer for 12002, 12007, 12029, 12030 and 12032, Error
// otherwise: operation + ": Windows error " + number, without hint lines;
// then, when `url` is not empty, a line naming it.
[[noreturn]] void raise_transfer_failure(const std::string& operation, std::uint32_t error,
                                         const std::string& url = "");

// Raises HttpError for `status`, its standard text (407: the proxy refused
// its credentials, what to check) followed by the line naming `url`.
[[noreturn]] void raise_http_status(std::int32_t status, const std::string& url);

// RetryableTransfer, or HttpError with a status from 500 to 599.
bool is_retryable_download_failure(const std::exception& failure);

}  // namespace native_update
