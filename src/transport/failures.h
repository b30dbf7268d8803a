// The classes of transport failure: transient (retried), HTTP status (server
// errors retried) and final.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace native_update {

// Raises RetryableTransfer for 12002, 12007, 12029, 12030 and 12032, Error
// otherwise: operation + ": Windows error " + number, without hint lines;
// then, when `url` is not empty, a line naming it.
[[noreturn]] void raise_transfer_failure(const std::string& operation, std::uint32_t error,
                                         const std::string& url = "");

// RetryableTransfer, or HttpError with a status from 500 to 599.
bool is_retryable_download_failure(const std::exception& failure);

}  // namespace native_update
