// The one failure model: every operation reports failure by raising one of
// these. Messages are UTF-8, English, without a final full stop, optionally
// followed by Chinese hint lines.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace native_update {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
};

// Raised only by the control check when a pause or cancel was requested.
class Cancelled : public Error {
 public:
  Cancelled() : Error("Operation paused or cancelled") {}
};

class HttpError : public Error {
 public:
  explicit HttpError(std::int32_t status)
      : Error("Update server returned HTTP " + std::to_string(status)), status_(status) {}
  // A status whose cause the standard text would name wrongly.
  HttpError(std::int32_t status, const std::string& message) : Error(message), status_(status) {}
  std::int32_t status() const { return status_; }

 private:
  std::int32_t status_;
};

// A transient transfer failure; private to the update transport.
class RetryableTransfer : public Error {
 public:
  using Error::Error;
};

// operation + ": Windows error " + `code`, then the hint lines the number
// has: network, system, loader explanation. For sites that report a number
// kept from an earlier call.
std::string windows_error_message(const std::string& operation, std::uint32_t code);

// Always raises Error with windows_error_message for the thread's last error.
[[noreturn]] void raise_windows_error(const std::string& operation);

// The Chinese hint line for a network failure number, if any.
std::optional<std::string> network_hint(std::uint32_t code);

// The Chinese hint line for the local failures users meet most (disk full,
// access denied, a file held by another program, memory), if any.
std::optional<std::string> system_hint(std::uint32_t code);

// The hint line of a step that found too little free space: `needed` and
// `available` in bytes, `where` the directory (UTF-8).
std::string disk_space_hint(std::uint64_t needed, std::uint64_t available, const std::string& where);

// The explanation of a failed program or DLL load (Windows error or process
// exit code), if any.
std::optional<std::u16string> loader_failure_explanation(std::uint32_t code);

}  // namespace native_update
