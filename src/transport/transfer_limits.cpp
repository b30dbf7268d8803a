/*
 * Keeps one set of transfer limits for the whole process, at the struct's defaults until a test
 * replaces it.
 */
#include "transport/transfer_limits.h"

namespace native_update {
namespace {

TransferLimits& limits() {
  static TransferLimits current;
  return current;
}

}  // namespace

const TransferLimits& transfer_limits() { return limits(); }

void set_transfer_limits_for_testing(const TransferLimits& replacement) { limits() = replacement; }

}  // namespace native_update
